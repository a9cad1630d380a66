#include "voice/volcengine_flash.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "utils/base64.h"
#include "utils/http_client.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/uuid.h"
#include "voice/service_keys.h"
#include "voice/simplified.h"

namespace torvik::voice {

namespace {

constexpr std::size_t kMaxFlashBytes = 100 * 1048576;
constexpr double kBytesPerMb = 1048576.0;

constexpr std::string_view kBodyUserStart = R"({"user":{"uid":)";
constexpr std::string_view kBodyAudioStart = R"(},"audio":{"data":")";
constexpr std::string_view kBodyEnd =
    R"("},"request":{"model_name":"bigmodel","language":"zh-CN","enable_itn":true,"enable_punc":true,"enable_ddc":false}})";

bool is_visible_ascii(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 || b > 0x7E) && b != '\t') return false;
  }
  return true;
}

// A reply header as text; "unknown" when missing or not visible ASCII.
std::string reply_header(const http::Headers& headers, std::string_view name) {
  auto value = http::find_header(headers, name);
  if (!value || !is_visible_ascii(*value)) return "unknown";
  return *value;
}

std::string_view code_description(std::string_view code, std::string_view message) {
  if (code == "20000003") return "静音音频";
  if (code == "45000001") return "请求参数无效";
  if (code == "45000002") return "空音频";
  if (code == "45000151") return "音频格式不正确";
  if (code == "55000031") return "服务器繁忙";
  return message;
}

struct FlashReply {
  std::optional<std::int64_t> duration_ms;
  std::string text;
};

Result<FlashReply> decode_reply(std::string_view body) {
  JUVO_ASSIGN_OR_RETURN(auto doc, json::parse_strict(body));
  if (!doc.is_object()) return fail(ErrorCode::Protocol, "the reply is not a JSON object");
  FlashReply reply;
  if (auto it = doc.find("audio_info"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return fail(ErrorCode::Protocol, "\"audio_info\" is not an object");
    if (auto d = it->find("duration"); d != it->end() && !d->is_null()) {
      if (!json::is_int_in_range(*d, INT64_MIN, INT64_MAX)) {
        return fail(ErrorCode::Protocol, "\"duration\" is not an integer");
      }
      reply.duration_ms = d->get<std::int64_t>();
    }
  }
  if (auto it = doc.find("result"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return fail(ErrorCode::Protocol, "\"result\" is not an object");
    JUVO_ASSIGN_OR_RETURN(auto text, json::get_optional_string(*it, "text"));
    reply.text = text.value_or("");
  }
  return reply;
}

}  // namespace

bool flash_audio_too_large(std::size_t bytes) { return static_cast<double>(bytes) / kBytesPerMb > 100.0; }

std::string flash_request_body(std::string_view wav, std::string_view app_key) {
  const std::string uid = json::dump(json::Json(std::string(app_key)));
  std::string body;
  body.reserve(kBodyUserStart.size() + uid.size() + kBodyAudioStart.size() +
               utils::base64_encoded_size(wav.size()) + kBodyEnd.size());
  body += kBodyUserStart;
  body += uid;
  body += kBodyAudioStart;
  utils::base64_encode_append(wav, body);
  body += kBodyEnd;
  return body;
}

VolcengineFlashClient::VolcengineFlashClient(std::string app_key, std::string access_key,
                                             std::string endpoint, std::chrono::milliseconds timeout)
    : app_key_(std::move(app_key)),
      access_key_(std::move(access_key)),
      resource_id_(kVolcengineResourceId),
      endpoint_(std::move(endpoint)),
      timeout_(timeout) {}

Result<std::string> VolcengineFlashClient::recognize_flash(std::string_view wav) const {
  log::info(kVolcengineLogTarget, "🌋 使用火山引擎豆包语音大模型（文件极速版）识别中文...");
  const double size_mb = static_cast<double>(wav.size()) / kBytesPerMb;
  if (flash_audio_too_large(wav.size())) {
    return failf(ErrorCode::InvalidArgument, "音频文件过大: {:.2f}MB，最大支持100MB", size_mb);
  }
  log::debug(kVolcengineLogTarget, "📊 音频大小: {:.2f}MB", size_mb);

  http::Request request;
  request.method = "POST";
  request.url = endpoint_;
  request.timeout = timeout_;
  request.body = flash_request_body(wav, app_key_);
  request.headers = {
      {"Content-Type", "application/json"},
      {"X-Api-App-Key", app_key_},
      {"X-Api-Access-Key", access_key_},
      {"X-Api-Resource-Id", resource_id_},
      {"X-Api-Request-Id", utils::random_uuid_v4()},
      {"X-Api-Sequence", "-1"},
  };
  const auto started = std::chrono::steady_clock::now();

  auto response = http::perform(request);
  request.body.clear();
  request.body.shrink_to_fit();
  if (!response) return fail(response.error().to_error("发送请求失败: " + response.error().description));

  const std::string code = reply_header(response->headers, "X-Api-Status-Code");
  const std::string message = reply_header(response->headers, "X-Api-Message");
  const std::string log_id = reply_header(response->headers, "X-Tt-Logid");
  log::debug(kVolcengineLogTarget, "📝 响应状态码: {}, 消息: {}, LogID: {}", code, message, log_id);
  if (code != "20000000") {
    return failf(ErrorCode::Protocol, "识别失败 ({}): {}", code, code_description(code, message));
  }

  auto reply = decode_reply(response->body);
  if (!reply) return failf(ErrorCode::Protocol, "解析响应失败: {}", reply.error().message());

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  if (reply->duration_ms) {
    // In floating point: a reply within the same millisecond gives inf, not a trap.
    const double rtf = static_cast<double>(*reply->duration_ms) / static_cast<double>(elapsed);
    log::info(kVolcengineLogTarget, "✅ 识别完成: 音频时长 {}ms, 处理耗时 {}ms, RTF: {:.2f}x",
              *reply->duration_ms, elapsed, rtf);
  } else {
    log::info(kVolcengineLogTarget, "✅ 识别完成: 处理耗时 {}ms", elapsed);
  }

  std::string text = std::move(reply->text);
  if (text.empty()) return fail(ErrorCode::Protocol, "识别结果为空");
  if (contains_traditional_chinese(text)) {
    log::debug(kVolcengineLogTarget, "🔄 检测到 {} 个繁体字，自动转换为简体...",
               count_traditional_chinese(text));
    text = to_simplified_chinese(text);
    log::info(kVolcengineLogTarget, "📝 识别结果【已转简体】: {}", text);
  } else {
    log::info(kVolcengineLogTarget, "📝 识别结果: {}", text);
  }
  return text;
}

Result<VolcengineFlashClient> volcengine_client_from_env(std::string endpoint,
                                                         std::chrono::milliseconds timeout) {
  auto app_key = first_present_env({"VOLCENGINE_APP_KEY", "VOLC_APP_KEY"});
  if (!app_key) return fail(ErrorCode::NotFound, "Missing VOLCENGINE_APP_KEY environment variable");
  auto access_key = first_present_env({"VOLCENGINE_ACCESS_KEY", "VOLC_ACCESS_KEY"});
  if (!access_key) return fail(ErrorCode::NotFound, "Missing VOLCENGINE_ACCESS_KEY environment variable");
  if (app_key->empty() || access_key->empty()) {
    return fail(ErrorCode::InvalidArgument, "Volcengine API keys are empty");
  }
  VolcengineFlashClient client(std::move(*app_key), std::move(*access_key), std::move(endpoint), timeout);
  log::info(kVolcengineLogTarget, "✅ 火山引擎豆包语音识别客户端（文件极速版）创建成功");
  log::info(kVolcengineLogTarget, "🚀 特点: 一次请求即返回结果，无需轮询");
  return client;
}

}  // namespace torvik::voice
