#include "mcp/log_redaction.h"

#include "utils/text.h"

namespace torvik::mcp {

using json::Json;

namespace {

constexpr std::size_t kAudioLogChars = 20;

}  // namespace

bool is_secret_key(std::string_view key) {
  const std::string lower = text::ascii_lower(key);
  for (std::string_view word : {"key", "token", "secret", "authorization"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

Json redact_for_log(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(redact_for_log(element));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, member] : value.items()) {
    if (is_secret_key(key)) {
      out[key] = kRedacted;
    } else if (key == "audio_data" && member.is_string()) {
      out[key] = text::truncate_chars(member.get_ref<const std::string&>(), kAudioLogChars);
    } else {
      out[key] = redact_for_log(member);
    }
  }
  return out;
}

std::string redacted_text(const Json& value) { return json::dump(redact_for_log(value)); }

std::string redacted_args(const std::vector<std::string>& args) {
  std::string out;
  bool hide_next = false;
  for (const std::string& arg : args) {
    if (!out.empty()) out += ' ';
    if (hide_next) {
      out += kRedacted;
      hide_next = false;
      continue;
    }
    const auto eq = arg.find('=');
    const std::string_view name = std::string_view(arg).substr(0, eq);
    if (!is_secret_key(name)) {
      out += arg;
    } else if (eq != std::string::npos) {
      out += std::string(name) + "=" + std::string(kRedacted);
    } else {
      out += arg;
      hide_next = name.starts_with("-");
    }
  }
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += json::dump(Json(items[i]));
  }
  return out + "]";
}

}  // namespace torvik::mcp
