#include "voice/service_keys.h"

#include "platform/environment.h"
#include "utils/text.h"

namespace torvik::voice {

std::optional<std::string> first_present_env(std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    auto value = platform::env::get(name);
    if (value && text::is_valid_utf8(*value)) return value;
  }
  return std::nullopt;
}

std::string redact_service_keys(std::string text) {
  for (const std::string_view name : {"VOLCENGINE_APP_KEY", "VOLC_APP_KEY", "VOLCENGINE_ACCESS_KEY",
                                      "VOLC_ACCESS_KEY", "HUGGINGFACE_API_KEY", "HF_API_KEY", "HF_TOKEN"}) {
    const std::optional<std::string> key = platform::env::get_non_empty(name);
    if (!key) continue;
    for (std::size_t at = text.find(*key); at != std::string::npos; at = text.find(*key, at + 3)) {
      text.replace(at, key->size(), "***");
    }
  }
  return text;
}

}  // namespace torvik::voice
