#pragma once

// The program's client of the OpenAI-compatible chat-completion service: its
// settings, the plain chat call with retries, abort and error texts, and the
// pieces the streamed call and the embeddings call share (request set-up,
// provider headers). One client per process, shared read-only; every call
// builds its own request and connection, nothing is pooled. All log lines
// carry the target torvik::core::real_llm_client.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/unified_config.h"
#include "global_state/abort_flags.h"
#include "llm/chat_request.h"
#include "llm/chat_response.h"
#include "utils/http_client.h"
#include "utils/result.h"

namespace torvik::llm {

using config::RealLLMConfig;

inline constexpr std::string_view kClientLogTarget = "torvik::core::real_llm_client";

// The texts by which callers recognise a user's abort.
inline constexpr std::string_view kAbortText = "用户中止LLM请求";
inline constexpr std::string_view kAbortDuringRetryWaitText = "用户中止LLM请求（重试等待中）";

// The client's settings from the loaded configuration. A max_tokens beyond
// the 32-bit range is clamped to 4,294,967,295 and a timeout beyond what the
// duration holds to the longest whole-second duration it can hold.
RealLLMConfig real_llm_config_from(const config::Config& config);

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
};

class RealLLMChatClient {
 public:
  // Waits `delay` before a retry; `should_abort` is polled meanwhile and a
  // true answer ends the wait early. Returns true when the wait was aborted.
  using RetryWait =
      std::function<bool(std::chrono::seconds delay, const std::function<bool()>& should_abort)>;

  // Seams for tests; the defaults are the real behaviour.
  struct Hooks {
    RetryWait retry_wait;  // empty: sleep, testing should_abort every 50 ms
    // A CA bundle trusted besides the system's (loopback TLS tests only).
    std::optional<std::string> extra_ca_file;
  };

  // Fails with "API Key 未设置" when the key is empty (a key of blanks is
  // accepted).
  static Result<RealLLMChatClient> create(RealLLMConfig config, Hooks hooks = {});

  const RealLLMConfig& config() const { return config_; }
  const Hooks& hooks() const { return hooks_; }

 private:
  RealLLMChatClient(RealLLMConfig config, Hooks hooks)
      : config_(std::move(config)), hooks_(std::move(hooks)) {}

  RealLLMConfig config_;
  Hooks hooks_;
};

// A POST request to the client's base URL followed by `path` (plain
// concatenation), with the bearer token, "Content-Type: application/json",
// `body`, the client's time limit for the whole exchange and its key pin.
// Certificate and host-name checks stay on. The time limit is always a real
// one: a zero or negative timeout becomes the shortest limit the HTTP client
// takes (one millisecond), a sub-millisecond one is rounded up, and one longer
// than the clock can add to the current time becomes the longest it can.
http::Request build_service_request(const RealLLMChatClient& client, std::string_view path, std::string body);

// The request of one chat attempt: build_service_request for
// "/chat/completions", then "Accept: text/event-stream" when `streaming`,
// then the brackwell_headers for that provider (fresh ids every call).
http::Request build_chat_http_request(const RealLLMChatClient& client, std::string body, bool streaming);

// True exactly for "brackwell".
bool is_brackwell_provider(std::string_view provider);

// Four header pairs: X-Conversation-ID, X-Conversation-Request-ID and
// X-Conversation-Message-ID, each a fresh random version-4 UUID, and
// User-Agent "openapi".
http::Headers brackwell_headers();

// The request body of a chat call before its first attempt.
OpenRouterRequest build_chat_request(const RealLLMChatClient& client, std::vector<OpenRouterMessage> messages,
                                     const ChatCallOptions& options, std::optional<bool> stream);

// True when `options` asks for abort handling and an abort is requested.
bool abort_requested(const ChatCallOptions& options);

// Takes a chat answer that was read whole, as the plain call takes a
// successful one: fails with "响应中没有选择项" when it has no choice (and
// then shows and records nothing); otherwise, when it carries a usage, shows
// "   📊 Token使用: …" with display_print_line and records the usage in the
// token ledger, and gives the first choice's content as received and its
// tool calls in the service's order (empty when it has none).
Result<ChatCompletionReply> accept_chat_response(OpenRouterResponse response);

// The plain (non-streamed) chat call: up to three attempts, waiting 1 s and
// 2 s between them. 4xx answers, aborts and client set-up failures end the
// call at once; other failures are retried and the call fails with the last
// attempt's error. Blocking; callable from any thread.
Result<ChatCompletionReply> chat_completion(const RealLLMChatClient& client,
                                            std::vector<OpenRouterMessage> messages,
                                            const ChatCallOptions& options = {});

}  // namespace torvik::llm
