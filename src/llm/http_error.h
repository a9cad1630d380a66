#pragma once

// The user-facing texts for answers of the chat-completion and embedding
// service outside 200..299. Callers recognise authorisation and rate-limit
// refusals by these texts, so they must reach the user unchanged.

#include <string>
#include <string_view>

namespace torvik::llm {

// The error text for `status` with the answer body `body` (kept exactly).
std::string format_llm_http_error(int status, std::string_view body);

}  // namespace torvik::llm
