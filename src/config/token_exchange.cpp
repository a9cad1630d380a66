#include "config/token_exchange.h"

#include <chrono>

#include <fmt/format.h>

#include "utils/http_client.h"
#include "utils/json.h"
#include "utils/text.h"

namespace torvik::config {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// `n` lower-case ASCII letters followed by '-'.
bool has_letter_prefix(std::string_view key, std::size_t n) {
  if (key.size() < n + 1 || key[n] != '-') return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_lower(key[i])) return false;
  }
  return true;
}

std::string_view json_kind(const json::Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "sequence";
  return "map";
}

// The kind of a refusing gateway status: the gateway turned the token down
// (401, 403: PermissionDenied; other 4xx: InvalidArgument) or could not serve
// the exchange (5xx and the rest: Unavailable).
ErrorCode status_error_code(int status) {
  if (status == 401 || status == 403) return ErrorCode::PermissionDenied;
  if (status >= 400 && status <= 499) return ErrorCode::InvalidArgument;
  return ErrorCode::Unavailable;
}

}  // namespace

bool is_uuid(std::string_view text) {
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::size_t pos = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (pos >= text.size() || text[pos] != '-') return false;
      ++pos;
    }
    for (std::size_t i = 0; i < kGroups[g]; ++i, ++pos) {
      if (pos >= text.size() || !is_hex(text[pos])) return false;
    }
  }
  return pos == text.size();
}

bool is_uuid_registration_token(std::string_view key) {
  return key.size() == 39 && has_letter_prefix(key, 2) && is_uuid(key.substr(3));
}

bool is_colon_registration_token(std::string_view key) {
  return has_letter_prefix(key, 4) && key.find(':') != std::string_view::npos;
}

bool is_registration_token(std::string_view key) {
  return is_uuid_registration_token(key) || is_colon_registration_token(key);
}

Result<std::string> exchange_registration_token(std::string_view registration_token,
                                                std::string_view base_url, const ExchangeTls& tls) {
  if (base_url.empty()) return fail(ErrorCode::InvalidArgument, "网关URL未设置");

  http::Request request;
  request.method = "POST";
  request.url = std::string(base_url) + "/token/exchange";
  request.headers = {{"Content-Type", "application/json"}};
  json::OrderedJson body;
  body["registration_token"] = std::string(registration_token);
  request.body = json::dump(body);
  request.timeout = std::chrono::seconds(30);
  request.follow_redirects = true;
  request.spki_sha256 = tls.spki_sha256;
  request.ca_file = tls.ca_file;

  auto response = http::perform(request);
  if (!response) return fail(response.error().to_error());

  if (response->status < 200 || response->status > 299) {
    std::string_view reason = http::reason_phrase(response->status);
    return failf(status_error_code(response->status), "注册token兑换失败 (状态码: {} {}): {}",
                 response->status, reason.empty() ? std::string_view("<unknown status code>") : reason,
                 text::utf8_lossy(response->body));
  }

  auto parsed = json::parse_strict(response->body);
  if (!parsed)
    return failf(ErrorCode::Protocol, "error decoding response body: {}", parsed.error().to_string());
  if (!parsed->is_object()) {
    return failf(ErrorCode::Protocol,
                 "error decoding response body: invalid type: {}, expected struct TokenExchangeResponse",
                 json_kind(*parsed));
  }
  auto it = parsed->find("token");
  if (it == parsed->end())
    return fail(ErrorCode::Protocol, "error decoding response body: missing field `token`");
  if (!it->is_string()) {
    return failf(ErrorCode::Protocol,
                 "error decoding response body: invalid type: {}, expected a string for field `token`",
                 json_kind(*it));
  }
  std::string token = it->get<std::string>();
  if (token.empty()) return fail(ErrorCode::Protocol, "注册token兑换失败: 网关返回的使用Token为空");
  return token;
}

Result<std::string> exchange_registration_token_blocking(std::string_view registration_token,
                                                         std::string_view base_url, const ExchangeTls& tls) {
  return exchange_registration_token(registration_token, base_url, tls);
}

}  // namespace torvik::config
