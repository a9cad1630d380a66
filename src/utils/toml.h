#pragma once

// TOML reading and string quoting shared by the readers and writers of TOML
// files (config.toml, unified settings, sandbox policies). This file and its
// .cpp are the only users of toml++ besides the typed config.toml reader.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace torvik::utils {

// The InvalidArgument error "TOML parse error at line L, column C: <cause>",
// the form of every TOML reading error.
std::unexpected<Error> toml_error_at(unsigned line, unsigned column, std::string_view cause);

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

}  // namespace torvik::utils
