#pragma once

// What the code above the LLM library asks of a chat service: the plain chat
// call, the streamed chat call and embeddings. The program's implementation
// is RealLLMChatClient (llm_client.h); tests give scripted ones. Holders keep
// a std::shared_ptr<const ChatClient> or a reference.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "global_state/abort_flags.h"
#include "llm/chat_request.h"
#include "llm/chat_response.h"
#include "utils/result.h"

namespace torvik::llm {

// What both chat calls give: the first choice's text (absent when the
// service sent none, or for a stream when it is empty) and tool calls.
struct ChatCompletionReply {
  std::optional<std::string> content;
  std::vector<OpenRouterToolCall> tool_calls;
};

// Per-call inputs of the chat calls; every field is optional.
struct ChatCallOptions {
  std::optional<std::string> model;                  // else the client's model
  std::optional<std::vector<ToolDefinition>> tools;  // an empty list counts as none
  std::optional<std::string> tool_choice;            // see serialize_tool_choice
  std::optional<float> temperature;                  // else the client's temperature
  // When given, the call can be aborted (is_abort_requested with it and
  // session_id); when absent, nothing stops the call.
  std::optional<global_state::InterruptFlag> interrupt;
  std::optional<std::string> session_id;
  // The streamed call only: receives every piece of streamed text (and the
  // closing line feed) in place of the live echo; empty: the echo.
  std::function<void(std::string_view piece)> on_stream_content;
};

// True when `options` asks for abort handling and an abort is requested.
bool abort_requested(const ChatCallOptions& options);

// A chat service. Every call blocks until it ends; implementations are safe
// to call from several threads at once. An abort fails with
// ErrorCode::Aborted, a time limit with ErrorCode::Timeout; callers decide by
// the kind, and show the message.
class ChatClient {
 public:
  virtual ~ChatClient() = default;

  // The plain chat call (see chat_completion in llm_client.h).
  virtual Result<ChatCompletionReply> chat(std::vector<OpenRouterMessage> messages,
                                           const ChatCallOptions& options) const = 0;

  // The streamed chat call; text pieces are echoed under `display_session`
  // as they arrive (see stream_chat_completion in stream_chat.h).
  virtual Result<ChatCompletionReply> stream_chat(
      std::vector<OpenRouterMessage> messages, const ChatCallOptions& options,
      const std::optional<std::string>& display_session) const = 0;

  // The first embedding vector of `input` by `model` (see create_embeddings
  // in embeddings.h).
  virtual Result<std::vector<float>> embeddings(std::string_view model, std::string_view input) const = 0;

  // The model for requests that carry images, when the client has one.
  virtual std::optional<std::string> multimodal_model() const { return std::nullopt; }

 protected:
  ChatClient() = default;
  ChatClient(const ChatClient&) = default;
  ChatClient& operator=(const ChatClient&) = default;
};

}  // namespace torvik::llm
