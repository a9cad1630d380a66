#pragma once

// The streamed chat call: the same request as the plain call with streaming
// switched on; text pieces are shown the moment they arrive and the tool-call
// fragments merged. One attempt; retrying is the caller's business.

#include <optional>
#include <string>
#include <vector>

#include "llm/chat_request.h"
#include "llm/llm_client.h"
#include "utils/result.h"

namespace torvik::llm {

// Sends `messages` with "stream" true and reads the event stream until the
// body ends. Every text piece is echoed under `display_session` (and a final
// line feed when the text does not end with one) by a StreamedReplyEcho,
// which a failed call abandons, or handed to options.on_stream_content when
// it is set (the handler then shows the text, and marks a failed call's
// text itself). After a successful read the
// renderer of `display_session` receives the end of the streamed text
// (end_stream_display); a failed call sends no such message. The reply's content is all
// text pieces joined (absent when empty); its tool calls are in the model's
// order. When the service ignores streaming and answers with one plain chat
// answer, that answer is taken as chat_completion takes it (see
// accept_chat_response: token line, usage, content kept as received, and
// "响应中没有选择项" without a choice) and its text is echoed.
// Errors: "用户中止LLM请求" on an abort (before sending, or at any
// time while the answer is awaited or read when options.interrupt is given;
// an abort requested by the time a read fails wins over the failure),
// the HTTP client's own text for a failure before the answer's head,
// format_llm_http_error's text for a status outside 2xx or an error object
// from the service, "\n[流式请求超时]\n" when the time limit ends the stream
// and "\n[流式读取错误: <description>]\n" for other read failures. Kinds:
// Aborted for the abort, Timeout for a time limit, the kind of
// llm_http_status_code for a status or an error object, the kind of
// http::error_code for other transport failures. Blocking; callable from
// any thread.
Result<ChatCompletionReply> stream_chat_completion(
    const RealLLMChatClient& client, std::vector<OpenRouterMessage> messages,
    const ChatCallOptions& options = {}, const std::optional<std::string>& display_session = std::nullopt);

}  // namespace torvik::llm
