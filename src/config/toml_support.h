#pragma once

// Internal TOML helpers beside the config.toml reader and writer, the one
// user of toml++: TOML text read into a JSON value (for readers that share one
// decoder between a JSON and a TOML form), and the quoting of one string.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace torvik::config {

// Tables become objects, arrays arrays; a date or time, which JSON has no
// type for, becomes an object holding its TOML text under one reserved key,
// so a reader that wants text refuses it as a value of another type.
// Fails (InvalidArgument) with "TOML parse error at line L, column C: <cause>"
// on invalid TOML (a key defined twice included).
Result<nlohmann::json> parse_toml_as_json(std::string_view text);

// Turns every date or time that parse_toml_as_json() left in `value` into
// its TOML text ("1979-05-27"), for values kept as free-form JSON.
void toml_dates_to_text(nlohmann::json& value);

// `text` as a TOML basic string ("…" with escapes); fails (InvalidArgument)
// on invalid UTF-8.
Result<std::string> toml_basic_string(std::string_view text);

}  // namespace torvik::config
