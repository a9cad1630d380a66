#include "voice/whisper_client.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "utils/http_client.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/text.h"
#include "voice/service_keys.h"
#include "voice/simplified.h"

namespace torvik::voice {

namespace {

constexpr double kMaxLoadingWaitSecs = 30.0;

struct ModelName {
  std::string_view contains;
  std::string_view display_name;
};

// First matching row wins.
constexpr ModelName kModelNames[] = {
    {"whisper-large-v3-turbo", "Whisper Large v3 Turbo 【中文优化】"},
    {"whisper-large-v3", "Whisper Large v3 【中文模式】"},
    {"whisper-large", "Whisper Large 【标准版】"},
};

struct ServiceError {
  std::string error;
  std::optional<double> estimated_time;
};

std::optional<ServiceError> decode_service_error(std::string_view body) {
  auto doc = json::parse_strict(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto error = json::get_string(*doc, "error");
  if (!error) return std::nullopt;
  ServiceError out{std::move(*error), std::nullopt};
  if (auto it = doc->find("estimated_time"); it != doc->end() && !it->is_null()) {
    if (!it->is_number()) return std::nullopt;
    out.estimated_time = it->get<double>();
  }
  return out;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace

void sleep_seconds(std::chrono::duration<double> seconds) { std::this_thread::sleep_for(seconds); }

std::string whisper_display_name(std::string_view model) {
  for (const auto& row : kModelNames) {
    if (model.find(row.contains) != std::string_view::npos) return std::string(row.display_name);
  }
  return std::string(model);
}

std::string whisper_model_label(std::string_view model) {
  for (const auto& row : kModelNames) {
    if (model.find(row.contains) != std::string_view::npos) return "OpenAI " + std::string(row.display_name);
  }
  return std::string(model);
}

std::string status_with_reason(int status) {
  const std::string_view phrase = http::reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

WhisperClient::WhisperClient(WhisperConfig config, SleepFunction sleep)
    : config_(std::move(config)), sleep_(std::move(sleep)) {
  config_.language = "zh-CN";
  config_.task = "transcribe";
  if (config_.model.find("whisper-large") == std::string::npos)
    config_.model = std::string(kDefaultWhisperModel);
}

std::string WhisperClient::model_url() const { return config_.base_url + "/models/" + config_.model; }

std::chrono::milliseconds WhisperClient::timeout() const {
  return std::chrono::seconds(static_cast<std::int64_t>(config_.timeout_secs));
}

Result<std::string> WhisperClient::transcribe_whisper(std::string_view audio, std::string_view format) const {
  log::info(kWhisperLogTarget, "🌐 使用HuggingFace API转录音频【中文专用】: {} bytes, 格式: {}", audio.size(),
            format);
  const auto started = std::chrono::steady_clock::now();
  const std::string url = model_url();

  http::Request request;
  request.method = "POST";
  request.url = url;
  request.timeout = timeout();
  request.headers = {
      {"Authorization", "Bearer " + config_.api_key},
      {"Content-Type", "audio/" + std::string(format)},
      {"X-Language", config_.language},
      {"X-Task", config_.task},
      {"X-Temperature", "0"},
      {"Accept-Language", "zh-CN,zh;q=0.9"},
      {"User-Agent", std::string(kWhisperUserAgent)},
  };
  request.body = std::string(audio);

  std::optional<Error> last_error;
  for (int attempt = 1; attempt <= kWhisperAttempts; ++attempt) {
    if (attempt > 1) {
      log::info(kWhisperLogTarget, "🔄 重试第 {}/{} 次...", attempt, kWhisperAttempts);
      sleep_(std::chrono::duration<double>(2.0 * (attempt - 1)));
    }
    log::debug(kWhisperLogTarget, "🚀 发送HuggingFace API请求【中文强化】: {} (直接音频数据)", url);
    auto response = http::perform(request);
    if (!response) {
      last_error = response.error().to_error("HTTP request failed: " + response.error().description);
      continue;
    }
    const int status = response->status;
    const std::string& body = response->body;
    log::debug(kWhisperLogTarget, "📥 HuggingFace API响应: {} - {}", status_with_reason(status), body);

    if (!is_success(status)) {
      const auto service_error = decode_service_error(body);
      if (service_error && service_error->estimated_time && attempt < kWhisperAttempts) {
        const double t = *service_error->estimated_time;
        log::warn(kWhisperLogTarget, "⏳ 模型加载中，预计 {:.1f}s，等待后重试...", t);
        // A negative estimate waits nothing.
        sleep_(std::chrono::duration<double>(std::clamp(t, 0.0, kMaxLoadingWaitSecs)));
        continue;
      }
      if (service_error && service_error->estimated_time) {
        last_error =
            Error(ErrorCode::Unavailable, fmt::format("Model is loading, estimated time: {:.1f}s. Error: {}",
                                                      *service_error->estimated_time, service_error->error));
      } else if (service_error) {
        last_error = Error(ErrorCode::Protocol, "HuggingFace API error: " + service_error->error);
      } else {
        last_error = Error(ErrorCode::Protocol,
                           fmt::format("HuggingFace API error {}: {}", status_with_reason(status), body));
      }
      if (status >= 400 && status <= 499 && status != 429) return fail(std::move(*last_error));
      continue;
    }

    auto doc = json::parse_strict(body);
    Result<std::string> text_field =
        doc ? json::get_string(*doc, "text") : Result<std::string>(fail(doc.error()));
    if (doc && !doc->is_object()) text_field = fail(ErrorCode::Protocol, "the reply is not a JSON object");
    if (!text_field) {
      last_error = Error(ErrorCode::Protocol, fmt::format("Failed to parse response JSON: {}. Response: {}",
                                                          text_field.error().message(), body));
      continue;
    }
    std::string text(text::trim_white_space(*text_field));
    if (text.empty()) {
      log::warn(kWhisperLogTarget, "⚠️ HuggingFace API返回空文本");
      last_error = Error(ErrorCode::Protocol, "Empty transcription result");
      continue;
    }
    const float elapsed = std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count();
    if (contains_traditional_chinese(text)) {
      log::debug(kWhisperLogTarget, "🔄 检测到 {} 个繁体字，自动转换为简体...",
                 count_traditional_chinese(text));
      text = to_simplified_chinese(text);
      log::info(kWhisperLogTarget, "✅ HuggingFace中文转录完成【已转简体】: {} 字符, 耗时: {:.2f}s",
                text::count_code_points(text), elapsed);
    } else {
      log::info(kWhisperLogTarget, "✅ HuggingFace中文转录完成: {} 字符, 耗时: {:.2f}s",
                text::count_code_points(text), elapsed);
    }
    log::debug(kWhisperLogTarget, "📝 中文识别结果: '{}'", text);
    return text;
  }
  if (last_error) return fail(std::move(*last_error));
  return fail(ErrorCode::Other, "All retries failed");
}

Result<bool> check_whisper_availability(const WhisperClient& client) {
  const std::string url = client.model_url();
  log::debug(kWhisperLogTarget, "🔍 检查HuggingFace模型可用性: {}", url);
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.timeout = client.timeout();
  request.headers = {
      {"Authorization", "Bearer " + client.config().api_key},
      {"User-Agent", std::string(kWhisperUserAgent)},
  };
  auto response = http::perform(request);
  if (!response) {
    return fail(
        response.error().to_error("Failed to check model availability: " + response.error().description));
  }
  if (is_success(response->status)) {
    log::info(kWhisperLogTarget, "✅ HuggingFace Whisper API可用");
    return true;
  }
  log::warn(kWhisperLogTarget, "❌ HuggingFace Whisper API不可用: {}", status_with_reason(response->status));
  return false;
}

Result<WhisperClient> whisper_client_from_env(std::string base_url, SleepFunction sleep) {
  auto token = first_present_env({"HUGGINGFACE_API_KEY", "HF_API_KEY", "HF_TOKEN"});
  if (!token) {
    return fail(
        ErrorCode::NotFound,
        "Missing HuggingFace API key. Please set HUGGINGFACE_API_KEY, HF_API_KEY, or HF_TOKEN environment "
        "variable");
  }
  WhisperConfig config;
  config.api_key = std::move(*token);
  config.base_url = std::move(base_url);
  if (config.api_key.empty()) return fail(ErrorCode::InvalidArgument, "HuggingFace API key is empty");
  WhisperClient client(std::move(config), std::move(sleep));
  log::info(kWhisperLogTarget, "✅ HuggingFace Whisper客户端创建成功【中文专用】，模型: {}",
            whisper_model_label(client.config().model));
  return client;
}

}  // namespace torvik::voice
