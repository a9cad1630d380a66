#pragma once

// The user-facing texts for answers of the chat-completion and embedding
// service outside 200..299, and the error kinds of the service's failures.
// The texts reach the user unchanged; callers decide by the kind.

#include <string>
#include <string_view>

#include "utils/http_client.h"
#include "utils/result.h"

namespace torvik::llm {

// The error text for `status` with the answer body `body` (kept exactly).
std::string format_llm_http_error(int status, std::string_view body);

// The kind of a service answer with `status` outside 200..299: 401 and 403
// PermissionDenied, 429 and 5xx Unavailable, other 4xx InvalidArgument, and
// Protocol for any other status.
ErrorCode llm_http_status_code(int status);

// format_llm_http_error's text with the kind of `status`.
Error llm_http_error(int status, std::string_view body);

}  // namespace torvik::llm
