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
#include "llm/chat_client.h"
#include "llm/chat_request.h"
#include "llm/chat_response.h"
#include "utils/http_client.h"
#include "utils/result.h"

namespace torvik::llm {

using config::RealLLMConfig;

inline constexpr std::string_view kClientLogTarget = "torvik::core::real_llm_client";

// The messages of a user's abort (ErrorCode::Aborted); callers recognise an
// abort by its kind and show these texts.
inline constexpr std::string_view kAbortText = "用户中止LLM请求";
inline constexpr std::string_view kAbortDuringRetryWaitText = "用户中止LLM请求（重试等待中）";

// The client's settings from the loaded configuration. A max_tokens beyond
// the 32-bit range is clamped to 4,294,967,295 and a timeout beyond what the
// duration holds to the longest whole-second duration it can hold.
RealLLMConfig real_llm_config_from(const config::Config& config);

// The client of the configured service: its settings and the three calls
// over HTTP (chat_completion, stream_chat_completion, create_embeddings).
// Copies share nothing; every call builds its own request and connection.
class RealLLMChatClient final : public ChatClient {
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

  Result<ChatCompletionReply> chat(std::vector<OpenRouterMessage> messages,
                                   const ChatCallOptions& options) const override;
  Result<ChatCompletionReply> stream_chat(std::vector<OpenRouterMessage> messages,
                                          const ChatCallOptions& options,
                                          const std::optional<std::string>& display_session) const override;
  Result<std::vector<float>> embeddings(std::string_view model, std::string_view input) const override;
  std::optional<std::string> multimodal_model() const override { return config_.multimodal_model; }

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

// Takes a chat answer that was read whole, as the plain call takes a
// successful one: fails with "响应中没有选择项" (ErrorCode::Protocol) when it
// has no choice, and then shows and records nothing; otherwise, when it
// carries a usage, shows "   📊 Token使用: …" with display_print_line and
// records the usage in the token ledger, and gives the first choice's content
// as received and its tool calls in the service's order (empty when it has
// none).
Result<ChatCompletionReply> accept_chat_response(OpenRouterResponse response);

// The plain (non-streamed) chat call: up to three attempts, waiting 1 s and
// 2 s between them. 4xx answers, aborts and client set-up failures end the
// call at once; other failures are retried and the call fails with the last
// attempt's error. Kinds: Aborted for "用户中止LLM请求" and
// "用户中止LLM请求（重试等待中）"; a status outside 2xx has the kind of
// llm_http_status_code; a transport failure ("HTTP请求失败: ...") the kind of
// http::error_code (Timeout for a time limit); an unreadable answer or
// one without a choice Protocol. Blocking; callable from any thread.
Result<ChatCompletionReply> chat_completion(const RealLLMChatClient& client,
                                            std::vector<OpenRouterMessage> messages,
                                            const ChatCallOptions& options = {});

}  // namespace torvik::llm
