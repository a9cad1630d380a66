#pragma once

// One text to one embedding vector through the service's embeddings
// endpoint. A single attempt: retries, fallbacks and normalisation are the
// caller's.

#include <string>
#include <string_view>
#include <vector>

#include "llm/llm_client.h"
#include "utils/result.h"

namespace torvik::llm {

// POSTs {"model":model,"input":input} to the base URL followed by
// "/embeddings" with the client's key and time limit (no provider headers)
// and returns the first vector of the reply, as received. Errors: the HTTP
// client's text for a transport failure, format_llm_http_error's text for a
// status outside 2xx, "Embeddings JSON响应解析失败: <description>" for an
// unreadable reply and "Embeddings 响应 data 为空" for an empty "data" list
// (both ErrorCode::Protocol; the others as in http_error.h).
// Blocking; callable from any thread, several at once.
Result<std::vector<float>> create_embeddings(const RealLLMChatClient& client, std::string_view model,
                                             std::string_view input);

}  // namespace torvik::llm
