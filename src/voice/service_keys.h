#pragma once

// Reading the recognition services' keys from the environment.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace torvik::voice {

// The value of the first of `names` that is set with a valid UTF-8 value, or
// nullopt. An empty value counts as set and ends the look-up.
std::optional<std::string> first_present_env(std::initializer_list<std::string_view> names);

// `text` with the value of every recognition-service key set in the
// environment replaced by "***", for log lines.
std::string redact_service_keys(std::string text);

}  // namespace torvik::voice
