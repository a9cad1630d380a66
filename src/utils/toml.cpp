#include "utils/toml.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <toml++/toml.h>

#include "utils/text.h"

namespace torvik::utils {

namespace {

constexpr const char* kTomlDateKey = "$__toml_private_datetime";

// A date or time, which JSON has no type for: an object holding its TOML
// text under a key of its own, so that a reader wanting text, a number or
// a boolean sees a value of another type.
nlohmann::json toml_date(std::string text) { return nlohmann::json{{kTomlDateKey, std::move(text)}}; }

nlohmann::json to_json(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return node.as_string()->get();
    case toml::node_type::integer:
      return node.as_integer()->get();
    case toml::node_type::floating_point:
      return node.as_floating_point()->get();
    case toml::node_type::boolean:
      return node.as_boolean()->get();
    case toml::node_type::date:
      return toml_date(fmt::format("{}", fmt::streamed(*node.as_date())));
    case toml::node_type::time:
      return toml_date(fmt::format("{}", fmt::streamed(*node.as_time())));
    case toml::node_type::date_time:
      return toml_date(fmt::format("{}", fmt::streamed(*node.as_date_time())));
    case toml::node_type::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const toml::node& item : *node.as_array()) out.push_back(to_json(item));
      return out;
    }
    case toml::node_type::table: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, v] : *node.as_table()) out[std::string(k.str())] = to_json(v);
      return out;
    }
    default:
      return nullptr;
  }
}

}  // namespace

std::unexpected<Error> toml_error_at(unsigned line, unsigned column, std::string_view cause) {
  return failf(ErrorCode::InvalidArgument, "TOML parse error at line {}, column {}: {}", line, column, cause);
}

Result<nlohmann::json> parse_toml_as_json(std::string_view text) {
  try {
    return to_json(toml::parse(text));
  } catch (const toml::parse_error& e) {
    return toml_error_at(e.source().begin.line, e.source().begin.column, e.description());
  }
}

void toml_dates_to_text(nlohmann::json& value) {
  if (value.is_object() && value.size() == 1 && value.contains(kTomlDateKey)) {
    nlohmann::json text = std::move(value[kTomlDateKey]);
    value = std::move(text);
    return;
  }
  if (value.is_structured()) {
    for (auto& item : value) toml_dates_to_text(item);
  }
}

Result<std::string> toml_basic_string(std::string_view s) {
  if (!text::is_valid_utf8(s)) return fail(ErrorCode::InvalidArgument, "a text value is not valid UTF-8");
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{:04X}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace torvik::utils
