#pragma once

// Strict JSON reading shared by every reader that must refuse what a lenient
// parser would accept: a key given twice in one object, nesting deeper than a
// limit, or trailing text. Writing uses nlohmann::json (keys sorted) for
// free-form values and nlohmann::ordered_json for records in field order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace torvik::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr int kDefaultMaxDepth = 128;

// Parses `text` as one JSON value. Fails on a syntax error, a duplicate key in
// any object, nesting deeper than `max_depth`, or anything after the value.
Result<Json> parse_strict(std::string_view text, int max_depth = kDefaultMaxDepth);

// The same, keeping object keys in document order.
Result<OrderedJson> parse_strict_ordered(std::string_view text, int max_depth = kDefaultMaxDepth);

// Lenient parse (duplicate keys: last wins); never throws. Nullopt on bad syntax.
std::optional<Json> parse_lenient(std::string_view text);

// Compact serialisation that never throws: invalid UTF-8 in strings is
// replaced by U+FFFD.
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);

// How a type error describes `value`: "null", "boolean `true`", "integer
// `3`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_value(const Json& value);

// Field readers for strict record decoding. Each fails (InvalidArgument, as
// do the parsers above) with a message naming the key when the key is missing (for the required forms) or has
// the wrong type; optional forms give nullopt for a missing key or null.
Result<std::string> get_string(const Json& obj, std::string_view key);
Result<std::optional<std::string>> get_optional_string(const Json& obj, std::string_view key);
Result<bool> get_bool(const Json& obj, std::string_view key);
Result<std::optional<bool>> get_optional_bool(const Json& obj, std::string_view key);
// Integers must be whole numbers within [min, max].
Result<std::int64_t> get_int(const Json& obj, std::string_view key, std::int64_t min, std::int64_t max);
Result<std::uint64_t> get_uint(const Json& obj, std::string_view key, std::uint64_t max = UINT64_MAX);
Result<double> get_number(const Json& obj, std::string_view key);

// True when `value` is an integer (signed or unsigned) within [min, max].
bool is_int_in_range(const Json& value, std::int64_t min, std::int64_t max);

}  // namespace torvik::json
