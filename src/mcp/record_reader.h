#pragma once

// Strict reading of a protocol record from a JSON value. A record is read
// from an object (its listed keys picked out, other keys ignored) or from an
// array holding exactly one element per field in declared order. Failures
// are Protocol errors worded the way JSON readers word them: "missing field
// `name`", "invalid type: integer `3`, expected a string", "invalid length 2,
// expected struct McpToolInfo with 3 elements". Internal to the MCP library.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"
#include "utils/result.h"

namespace torvik::mcp::detail {

// The fields of one record as found in `value`: one pointer per key of
// `keys`, in the same order, null where the key is absent. `record` is the
// record's name ("McpToolInfo"). An object key listed twice cannot occur: the
// strict parser refuses duplicate keys before a record is read.
class RecordFields {
 public:
  static Result<RecordFields> read(const json::Json& value, std::string_view record,
                                   std::span<const std::string_view> keys);

  // Required fields: a missing key fails with "missing field `key`".
  Result<std::string> string(std::size_t index) const;
  Result<json::Json> any(std::size_t index) const;
  Result<std::int32_t> int32(std::size_t index) const;
  Result<const json::Json*> array(std::size_t index) const;

  // Optional fields: absent or null give nullopt (or nullptr); another type fails.
  Result<std::optional<std::string>> optional_string(std::size_t index) const;
  std::optional<json::Json> optional_any(std::size_t index) const;
  Result<std::optional<std::uint64_t>> optional_uint64(std::size_t index) const;
  // The field's value when it is present and not null.
  const json::Json* optional_value(std::size_t index) const;

 private:
  Result<const json::Json*> required(std::size_t index) const;

  std::span<const std::string_view> keys_;
  std::vector<const json::Json*> values_;
};

// An invalid-type failure for `value` where `expected` was wanted.
Error invalid_type(const json::Json& value, std::string_view expected);

}  // namespace torvik::mcp::detail
