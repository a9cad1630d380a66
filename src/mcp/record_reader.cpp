#include "mcp/record_reader.h"

#include <limits>

#include <fmt/format.h>

namespace torvik::mcp::detail {

using json::Json;

Error invalid_type(const Json& value, std::string_view expected) {
  return Error(ErrorCode::Protocol,
               fmt::format("invalid type: {}, expected {}", json::describe_value(value), expected));
}

Result<RecordFields> RecordFields::read(const Json& value, std::string_view record,
                                        std::span<const std::string_view> keys) {
  RecordFields fields;
  fields.keys_ = keys;
  fields.values_.assign(keys.size(), nullptr);
  if (value.is_object()) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto it = value.find(keys[i]);
      if (it != value.end()) fields.values_[i] = &*it;
    }
    return fields;
  }
  if (value.is_array()) {
    if (value.size() != keys.size()) {
      return failf(ErrorCode::Protocol, "invalid length {}, expected struct {} with {} elements",
                   value.size(), record, keys.size());
    }
    for (std::size_t i = 0; i < keys.size(); ++i) fields.values_[i] = &value[i];
    return fields;
  }
  return fail(invalid_type(value, fmt::format("struct {}", record)));
}

Result<const Json*> RecordFields::required(std::size_t index) const {
  if (values_[index] == nullptr) return failf(ErrorCode::Protocol, "missing field `{}`", keys_[index]);
  return values_[index];
}

Result<std::string> RecordFields::string(std::size_t index) const {
  JUVO_ASSIGN_OR_RETURN(const Json* v, required(index));
  if (!v->is_string()) return fail(invalid_type(*v, "a string"));
  return v->get<std::string>();
}

Result<Json> RecordFields::any(std::size_t index) const {
  JUVO_ASSIGN_OR_RETURN(const Json* v, required(index));
  return *v;
}

Result<std::int32_t> RecordFields::int32(std::size_t index) const {
  JUVO_ASSIGN_OR_RETURN(const Json* v, required(index));
  if (!json::is_int_in_range(*v, std::numeric_limits<std::int32_t>::min(),
                             std::numeric_limits<std::int32_t>::max())) {
    return fail(invalid_type(*v, "i32"));
  }
  return static_cast<std::int32_t>(v->get<std::int64_t>());
}

Result<const Json*> RecordFields::array(std::size_t index) const {
  JUVO_ASSIGN_OR_RETURN(const Json* v, required(index));
  if (!v->is_array()) return fail(invalid_type(*v, "a sequence"));
  return v;
}

const Json* RecordFields::optional_value(std::size_t index) const {
  const Json* v = values_[index];
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

Result<std::optional<std::string>> RecordFields::optional_string(std::size_t index) const {
  const Json* v = optional_value(index);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return fail(invalid_type(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

std::optional<Json> RecordFields::optional_any(std::size_t index) const {
  const Json* v = optional_value(index);
  if (v == nullptr) return std::nullopt;
  return *v;
}

Result<std::optional<std::uint64_t>> RecordFields::optional_uint64(std::size_t index) const {
  const Json* v = optional_value(index);
  if (v == nullptr) return std::optional<std::uint64_t>();
  if (v->is_number_unsigned()) return std::optional<std::uint64_t>(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v->get<std::int64_t>()));
  }
  return fail(invalid_type(*v, "u64"));
}

}  // namespace torvik::mcp::detail
