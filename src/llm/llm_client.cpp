#include "llm/llm_client.h"

#include <array>
#include <cstdint>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "display/registry.h"
#include "global_state/token_ledger.h"
#include "llm/http_error.h"
#include "platform/environment.h"
#include "utils/log.h"
#include "utils/uuid.h"

namespace torvik::llm {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMaxAttempts = 3;
constexpr auto kAbortTick = 50ms;

// Sleeps `delay` in ticks, testing `should_abort` before each; true when
// aborted.
bool sleep_polling(std::chrono::seconds delay, const std::function<bool()>& should_abort) {
  auto deadline = std::chrono::steady_clock::now() + delay;
  while (true) {
    if (should_abort && should_abort()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kAbortTick, deadline - now));
  }
}

void log_request(const OpenRouterRequest& request) {
  if (!log::enabled(log::Level::Debug)) return;
  log::debug(kClientLogTarget, "🔍 [RealLLM] 请求详细信息:");
  log::debug(kClientLogTarget, "   模型: {}", request.model);
  log::debug(kClientLogTarget, "   温度: {}", request.temperature);
  log::debug(kClientLogTarget, "   最大Token: {}", request.max_tokens);
  log::debug(kClientLogTarget, "   工具数量: {}", request.tools ? request.tools->size() : 0);
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    const auto& m = request.messages[i];
    log::debug(kClientLogTarget, "   消息[{}] 角色: {}, 内容长度: {} 字符", i, m.role,
               message_content_length(m));
  }
}

// The notice for a transport failure, shown as a warning (and on the
// display when the log goes to a file only).
void report_transport_failure(const RealLLMChatClient& client, const http::HttpError& error) {
  std::string notice;
  if (error.kind == http::ErrorKind::Timeout) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(client.config().timeout).count();
    notice = fmt::format("⏱️ LLM请求超时 ({}s)", secs);
  } else if (error.kind == http::ErrorKind::Connect) {
    notice = fmt::format("🔌 LLM连接失败: {}", error.description);
  } else {
    notice = fmt::format("❌ LLM请求错误: {}", error.description);
  }
  log::warn(kClientLogTarget, "{}", notice);
  auto target = platform::env::get("TORVIK_EFFECTIVE_LOG_TARGET").value_or("console");
  if (target == "file") display::display_print_line(notice);
}

// What one attempt came to.
struct Attempt {
  enum class Outcome { Success, Retry, Fail } outcome;
  std::optional<ChatCompletionReply> reply;
  Error error;
};

Attempt failed(Attempt::Outcome outcome, Error error) { return {outcome, std::nullopt, std::move(error)}; }

// A status outside 2xx: 4xx answers end the call, the others are retried.
Attempt status_failure(int status, std::string_view body) {
  return failed(status >= 400 && status <= 499 ? Attempt::Outcome::Fail : Attempt::Outcome::Retry,
                llm_http_error(status, body));
}

Attempt attempt_once(const RealLLMChatClient& client, const ChatCallOptions& options,
                     const std::string& body) {
  http::Request request = build_chat_http_request(client, body, false);
  // The abort races every stage: the sending, the wait for the answer's
  // head and the reading of its body, so a service that stalls after the
  // head cannot hold the call until its time limit.
  bool head_seen = false;
  int status = 0;
  bool aborted = false;
  request.on_head = [&](int s, const http::Headers&) {
    head_seen = true;
    status = s;
    return true;
  };
  if (options.interrupt) {
    request.abort_check = [&] {
      aborted = abort_requested(options);
      return aborted;
    };
  }

  http::HttpResult result = http::perform(request);
  if (!result) {
    const http::HttpError& e = result.error();
    if (aborted) return failed(Attempt::Outcome::Fail, Error(ErrorCode::Aborted, std::string(kAbortText)));
    if (!head_seen) {
      if (e.kind == http::ErrorKind::Aborted)
        return failed(Attempt::Outcome::Fail, e.to_error(e.description));
      report_transport_failure(client, e);
      return failed(Attempt::Outcome::Retry, e.to_error("HTTP请求失败: " + e.description));
    }
    // The head arrived but the body could not be read.
    if (status >= 200 && status <= 299) {
      return failed(Attempt::Outcome::Retry, e.to_error("JSON响应解析失败: " + e.description));
    }
    return status_failure(status, "");
  }

  status = result->status;
  if (status < 200 || status > 299) return status_failure(status, result->body);
  auto parsed = parse_chat_response(result->body);
  if (!parsed) {
    return failed(Attempt::Outcome::Retry,
                  Error(ErrorCode::Protocol, "JSON响应解析失败: " + parsed.error().to_string()));
  }
  auto reply = accept_chat_response(std::move(*parsed));
  if (!reply) return failed(Attempt::Outcome::Retry, std::move(reply).error());
  return {Attempt::Outcome::Success, std::move(*reply), {}};
}

// The longest time limit handed to the HTTP client: half the steady clock's
// range, so adding it to the current time cannot overflow.
constexpr auto kLongestRequestLimit =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max() / 2);

}  // namespace

RealLLMConfig real_llm_config_from(const config::Config& c) {
  RealLLMConfig out;
  out.provider = c.model_provider;
  out.api_key = c.api_key;
  out.base_url = c.base_url;
  out.model = c.model_name;
  out.temperature = c.temperature;
  out.max_tokens = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(c.max_tokens, std::numeric_limits<std::uint32_t>::max()));
  // Config::timeout is unbounded; the duration holds about 292 years.
  constexpr auto kLongest =
      std::chrono::duration_cast<std::chrono::seconds>(decltype(RealLLMConfig::timeout)::max());
  out.timeout =
      std::chrono::seconds(std::min<std::uint64_t>(c.timeout, static_cast<std::uint64_t>(kLongest.count())));
  out.multimodal_model = c.multimodal_name;
  out.spki_sha256 = c.tls_spki_sha256;
  return out;
}

Result<RealLLMChatClient> RealLLMChatClient::create(RealLLMConfig config, Hooks hooks) {
  if (config.api_key.empty()) return fail(ErrorCode::InvalidArgument, "API Key 未设置");
  return RealLLMChatClient(std::move(config), std::move(hooks));
}

http::Request build_service_request(const RealLLMChatClient& client, std::string_view path,
                                    std::string body) {
  const RealLLMConfig& c = client.config();
  http::Request r;
  r.method = "POST";
  r.url = c.base_url + std::string(path);
  r.headers = {{"Authorization", "Bearer " + c.api_key}, {"Content-Type", "application/json"}};
  r.body = std::move(body);
  // A zero limit means "none" to the HTTP client; the client's limit is
  // never none.
  auto limit = std::chrono::ceil<std::chrono::milliseconds>(
      std::min<std::chrono::nanoseconds>(c.timeout, kLongestRequestLimit));
  r.timeout = std::max(limit, std::chrono::milliseconds(1));
  r.spki_sha256 = c.spki_sha256;
  r.ca_file = client.hooks().extra_ca_file;
  return r;
}

http::Request build_chat_http_request(const RealLLMChatClient& client, std::string body, bool streaming) {
  http::Request request = build_service_request(client, "/chat/completions", std::move(body));
  if (streaming) request.headers.emplace_back("Accept", "text/event-stream");
  if (is_brackwell_provider(client.config().provider)) {
    for (auto& h : brackwell_headers()) request.headers.push_back(std::move(h));
    log::debug(kClientLogTarget, "🔧 Brackwell headers added to {} request",
               streaming ? "streaming" : "non-streaming");
  }
  return request;
}

bool is_brackwell_provider(std::string_view provider) { return provider == "brackwell"; }

http::Headers brackwell_headers() {
  return {{"X-Conversation-ID", utils::random_uuid_v4()},
          {"X-Conversation-Request-ID", utils::random_uuid_v4()},
          {"X-Conversation-Message-ID", utils::random_uuid_v4()},
          {"User-Agent", "openapi"}};
}

OpenRouterRequest build_chat_request(const RealLLMChatClient& client, std::vector<OpenRouterMessage> messages,
                                     const ChatCallOptions& options, std::optional<bool> stream) {
  const RealLLMConfig& c = client.config();
  OpenRouterRequest r;
  r.model = options.model.value_or(c.model);
  r.messages = std::move(messages);
  r.temperature = options.temperature.value_or(c.temperature);
  r.max_tokens = c.max_tokens;
  r.stream = stream;
  if (options.tools && !options.tools->empty()) r.tools = options.tools;
  r.tool_choice = serialize_tool_choice(options.tool_choice);
  r.thinking = default_thinking();
  return r;
}

bool abort_requested(const ChatCallOptions& options) {
  if (!options.interrupt) return false;
  std::optional<std::string_view> session;
  if (options.session_id) session = *options.session_id;
  return global_state::is_abort_requested(*options.interrupt, session);
}

Result<ChatCompletionReply> accept_chat_response(OpenRouterResponse response) {
  if (response.choices.empty()) return fail(ErrorCode::Protocol, "响应中没有选择项");
  if (const auto& usage = response.usage) {
    display::display_print_line(fmt::format("   📊 Token使用: {} (提示) + {} (完成) = {} (总计)",
                                            usage->prompt_tokens, usage->completion_tokens,
                                            usage->total_tokens));
    global_state::record_token_usage(usage->prompt_tokens, usage->completion_tokens);
  }
  auto& message = response.choices.front().message;
  return ChatCompletionReply{std::move(message.content),
                             std::move(message.tool_calls).value_or(std::vector<OpenRouterToolCall>{})};
}

Result<ChatCompletionReply> chat_completion(const RealLLMChatClient& client,
                                            std::vector<OpenRouterMessage> messages,
                                            const ChatCallOptions& options) {
  OpenRouterRequest request = build_chat_request(client, std::move(messages), options, std::nullopt);
  log_request(request);

  Error last_error;
  for (std::uint32_t n = 0;; ++n) {
    if (n >= kMaxAttempts) return fail(std::move(last_error));
    if (abort_requested(options)) return fail(ErrorCode::Aborted, std::string(kAbortText));
    if (n > 0) {
      auto wait = std::chrono::seconds(1u << (n - 1));
      log::warn(kClientLogTarget, "🔄 LLM请求重试 {}/{}, 等待 {}s...", n, kMaxAttempts - 1, wait.count());
      std::function<bool()> should_abort;
      if (options.interrupt) should_abort = [&] { return abort_requested(options); };
      bool aborted = client.hooks().retry_wait ? client.hooks().retry_wait(wait, should_abort)
                                               : sleep_polling(wait, should_abort);
      if (aborted) return fail(ErrorCode::Aborted, std::string(kAbortDuringRetryWaitText));
    }

    Attempt a = attempt_once(client, options, serialize_chat_request(request));
    if (a.outcome == Attempt::Outcome::Fail) return fail(std::move(a.error));
    if (a.outcome == Attempt::Outcome::Retry) {
      last_error = std::move(a.error);
      continue;
    }

    if (n > 0) log::info(kClientLogTarget, "✅ LLM请求重试成功，第 {} 次重试", n);
    ChatCompletionReply reply = std::move(*a.reply);
    log::debug(kClientLogTarget, "📤 LLM响应: content={}, tool_calls={}",
               reply.content ? fmt::format("Some({})", reply.content->size()) : std::string("None"),
               reply.tool_calls.size());
    return reply;
  }
}

Result<ChatCompletionReply> RealLLMChatClient::chat(std::vector<OpenRouterMessage> messages,
                                                    const ChatCallOptions& options) const {
  return chat_completion(*this, std::move(messages), options);
}

}  // namespace torvik::llm
