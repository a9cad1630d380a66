#include "tools/params.h"

#include <limits>

namespace torvik::tools::params {

const json::Json* find(const json::Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

std::string missing_parameter_text(std::string_view key) {
  return "Missing required parameter '" + std::string(key) + "'";
}

namespace {

std::unexpected<Error> missing(std::string_view key, std::optional<std::string_view> message) {
  return fail(ErrorCode::InvalidArgument, message ? std::string(*message) : missing_parameter_text(key));
}

}  // namespace

Result<std::string> required_string(const json::Json& params, std::string_view key,
                                    std::optional<std::string_view> missing_message) {
  const json::Json* value = find(params, key);
  if (!value || !value->is_string()) return missing(key, missing_message);
  return value->get<std::string>();
}

Result<std::reference_wrapper<const json::Json>> required_array(
    const json::Json& params, std::string_view key, std::optional<std::string_view> missing_message) {
  const json::Json* value = find(params, key);
  if (!value || !value->is_array()) return missing(key, missing_message);
  return std::cref(*value);
}

std::optional<std::string> optional_string(const json::Json& params, std::string_view key) {
  const json::Json* value = find(params, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> optional_bool(const json::Json& params, std::string_view key) {
  const json::Json* value = find(params, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::uint64_t> optional_uint(const json::Json& params, std::string_view key) {
  const json::Json* value = find(params, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    auto v = value->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::int64_t> optional_int(const json::Json& params, std::string_view key) {
  const json::Json* value = find(params, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto v = value->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::vector<std::string>> string_list(const json::Json& params, std::string_view key) {
  const json::Json* value = find(params, key);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : *value) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace torvik::tools::params
