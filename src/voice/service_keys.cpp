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

}  // namespace torvik::voice
