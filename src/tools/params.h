#pragma once

// Reading a tool's parameters (the JSON object the model sent).
//
// Optional values are read leniently: a key counts as present only when it
// holds a value of the right JSON type; anything else (no key, a value of
// another type, or parameters that are not an object) counts as absent and
// never fails the call. Required values fail with an error of kind
// InvalidArgument whose message is the tool's own text for the missing
// value (by default "Missing required parameter '<key>'").
//
//   JUVO_ASSIGN_OR_RETURN(std::string path, params::required_string(params, "path"));
//   bool recursive = params::optional_bool(params, "recursive").value_or(false);
//   std::uint64_t limit = params::optional_uint(params, "limit").value_or(100);
//
// Pure functions; thread-safe.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"
#include "utils/result.h"

namespace torvik::tools::params {

// The value under `key`, or null when `params` is not an object or has no
// such key (for checks of a value's type).
const json::Json* find(const json::Json& params, std::string_view key);

// "Missing required parameter '<key>'".
std::string missing_parameter_text(std::string_view key);

// The string under `key`; otherwise an InvalidArgument error with
// `missing_message` (default: missing_parameter_text(key)).
Result<std::string> required_string(const json::Json& params, std::string_view key,
                                    std::optional<std::string_view> missing_message = std::nullopt);

// The array under `key`; otherwise an InvalidArgument error with
// `missing_message` (default: missing_parameter_text(key)). The reference
// points into `params`.
Result<std::reference_wrapper<const json::Json>> required_array(
    const json::Json& params, std::string_view key,
    std::optional<std::string_view> missing_message = std::nullopt);

// A JSON string.
std::optional<std::string> optional_string(const json::Json& params, std::string_view key);

// A JSON boolean.
std::optional<bool> optional_bool(const json::Json& params, std::string_view key);

// A whole JSON number that is not negative (3.0, "3" and -1 are absent).
std::optional<std::uint64_t> optional_uint(const json::Json& params, std::string_view key);

// A whole JSON number within the range of std::int64_t (3.0 and "3" are
// absent).
std::optional<std::int64_t> optional_int(const json::Json& params, std::string_view key);

// The strings of the array under `key`, other elements skipped; nullopt when
// the value is not an array.
std::optional<std::vector<std::string>> string_list(const json::Json& params, std::string_view key);

}  // namespace torvik::tools::params
