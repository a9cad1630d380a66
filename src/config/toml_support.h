#pragma once

// Internal TOML helpers beside the config.toml reader and writer, the one
// user of toml++: TOML text read into a JSON value (for readers that share one
// decoder between a JSON and a TOML form), and the quoting of one string.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace torvik::config {

// Tables become objects, arrays arrays, dates and times their TOML text.
// Fails (InvalidArgument) with "TOML parse error at line L, column C: <cause>"
// on invalid TOML (a key defined twice included).
Result<nlohmann::json> parse_toml_as_json(std::string_view text);

// `text` as a TOML basic string ("…" with escapes); fails (InvalidArgument)
// on invalid UTF-8.
Result<std::string> toml_basic_string(std::string_view text);

}  // namespace torvik::config
