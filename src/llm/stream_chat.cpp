#include "llm/stream_chat.h"

#include <functional>

#include <fmt/format.h>

#include "global_state/token_ledger.h"
#include "llm/chat_stream.h"
#include "llm/http_error.h"
#include "llm/stream_echo.h"
#include "utils/log.h"

namespace torvik::llm {
namespace {

using ShowPiece = std::function<void(std::string_view)>;

void finish_echo(const ShowPiece& show, std::string_view text) {
  if (!text.empty() && !text.ends_with('\n')) show("\n");
}

void log_streamed_reply(std::size_t content_len, std::size_t tool_calls) {
  log::debug(kClientLogTarget, "📤 LLM流式响应: content_len={}, tool_calls={}", content_len, tool_calls);
}

// A service that ignored streaming answered with one plain chat answer: it
// is taken as the plain call takes it (no choice fails, the token line is
// shown and the usage recorded, the content kept as received), and its text
// is echoed like streamed text.
Result<ChatCompletionReply> accept_plain_answer(OpenRouterResponse answer, const ShowPiece& show) {
  auto reply = accept_chat_response(std::move(answer));
  if (!reply) return reply;
  std::string_view text = reply->content ? std::string_view(*reply->content) : std::string_view();
  show(text);
  finish_echo(show, text);
  log_streamed_reply(text.size(), reply->tool_calls.size());
  return reply;
}

}  // namespace

Result<ChatCompletionReply> stream_chat_completion(const RealLLMChatClient& client,
                                                   std::vector<OpenRouterMessage> messages,
                                                   const ChatCallOptions& options,
                                                   const std::optional<std::string>& display_session) {
  if (abort_requested(options)) return fail(ErrorCode::Aborted, std::string(kAbortText));

  OpenRouterRequest body = build_chat_request(client, std::move(messages), options, true);
  log::debug(kClientLogTarget, "🤖 发送流式请求");
  log::debug(kClientLogTarget, "   模型: {}", body.model);
  log::debug(kClientLogTarget, "   消息数量: {}", body.messages.size());
  log::debug(kClientLogTarget, "   工具数量: {}", body.tools ? body.tools->size() : 0);

  http::Request request = build_chat_http_request(client, serialize_chat_request(body), true);

  bool head_seen = false;
  int status = 0;
  bool aborted = false;
  std::string error_body;  // the body of a status outside 2xx
  std::optional<ChatStreamReader> reader;
  std::optional<Error> stream_error;

  // Without a handler of its own the caller gets the echo, which marks the
  // text of an attempt that breaks off (on every failure return below).
  std::optional<StreamedReplyEcho> echo;
  if (!options.on_stream_content) echo.emplace(display_session);
  const ShowPiece show = [&](std::string_view piece) {
    if (options.on_stream_content) {
      options.on_stream_content(piece);
    } else {
      echo->show(piece);
    }
  };
  request.on_head = [&](int s, const http::Headers&) {
    head_seen = true;
    status = s;
    if (status >= 200 && status <= 299) reader.emplace(status, show, kClientLogTarget);
    return true;
  };
  if (options.interrupt) {
    // A stalled server is given up within one abort tick.
    request.abort_check = [&] {
      aborted = abort_requested(options);
      return aborted;
    };
  }
  request.on_body = [&](std::string_view chunk) {
    if (abort_requested(options)) {
      aborted = true;
      return false;
    }
    if (!reader) {
      error_body.append(chunk);
      return true;
    }
    if (auto fed = reader->feed(chunk); !fed) {
      stream_error = fed.error();
      return false;
    }
    return true;
  };

  http::HttpResult result = http::perform(request);
  if (!result) {
    const http::HttpError& e = result.error();
    // An error object from the service was read before the failure.
    if (stream_error) return fail(std::move(*stream_error));
    // The abort is tested before the failure is looked at: a time limit or
    // a cut that ends the request in the same tick as an abort is an abort.
    if (aborted || abort_requested(options)) return fail(ErrorCode::Aborted, std::string(kAbortText));
    if (!head_seen) return fail(e.to_error(e.description));
    if (!reader) return fail(llm_http_error(status, ""));
    if (e.kind == http::ErrorKind::Timeout) return fail(ErrorCode::Timeout, "\n[流式请求超时]\n");
    return fail(e.to_error(fmt::format("\n[流式读取错误: {}]\n", e.description)));
  }
  if (!reader) return fail(llm_http_error(result->status, error_body));

  auto streamed = reader->finish();
  if (!streamed) return fail(std::move(streamed).error());
  if (streamed->plain) {
    auto reply = accept_plain_answer(std::move(*streamed->plain), show);
    if (reply) {
      if (echo) echo->finish();
      end_stream_display(display_session);
    }
    return reply;
  }
  if (streamed->usage) {
    global_state::record_token_usage(streamed->usage->prompt_tokens, streamed->usage->completion_tokens);
  }
  finish_echo(show, streamed->content);
  if (echo) echo->finish();
  log_streamed_reply(streamed->content.size(), streamed->tool_calls.size());
  end_stream_display(display_session);

  ChatCompletionReply reply;
  if (!streamed->content.empty()) reply.content = std::move(streamed->content);
  reply.tool_calls = std::move(streamed->tool_calls);
  return reply;
}

Result<ChatCompletionReply> RealLLMChatClient::stream_chat(
    std::vector<OpenRouterMessage> messages, const ChatCallOptions& options,
    const std::optional<std::string>& display_session) const {
  return stream_chat_completion(*this, std::move(messages), options, display_session);
}

}  // namespace torvik::llm
