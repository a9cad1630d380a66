#include "utils/toml.h"

#include <limits>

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

std::unexpected<Error> error_at(const toml::source_region& where, std::string_view cause) {
  return failf(ErrorCode::InvalidArgument, "TOML parse error at line {}, column {}: {}", where.begin.line,
               where.begin.column, cause);
}

std::string_view kind_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    default:
      return "value";
  }
}

// Errors name the key and the kind of value found, never the value itself
// (config.toml holds the API key).
std::unexpected<Error> wrong_type(const toml::node& node, std::string_view key, std::string_view expected) {
  return error_at(node.source(),
                  fmt::format("invalid type: {}, expected {} for key `{}`", kind_name(node), expected, key));
}

Result<toml::table> parse_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return error_at(e.source(), e.description());
  }
}

const toml::table& as_table(const void* table) { return *static_cast<const toml::table*>(table); }

}  // namespace

Status TomlTableReader::string(std::string_view key, std::optional<std::string>& out) const {
  const toml::node* n = as_table(table_).get(key);
  if (!n) return {};
  if (!n->is_string()) return wrong_type(*n, key, "a string");
  out = n->as_string()->get();
  return {};
}

Status TomlTableReader::boolean(std::string_view key, std::optional<bool>& out) const {
  const toml::node* n = as_table(table_).get(key);
  if (!n) return {};
  if (!n->is_boolean()) return wrong_type(*n, key, "a boolean");
  out = n->as_boolean()->get();
  return {};
}

Status TomlTableReader::unsigned_int(std::string_view key, std::optional<std::uint64_t>& out) const {
  const toml::node* n = as_table(table_).get(key);
  if (!n) return {};
  if (!n->is_integer()) return wrong_type(*n, key, "an unsigned integer");
  std::int64_t v = n->as_integer()->get();
  if (v < 0) {
    return error_at(
        n->source(),
        fmt::format("invalid value: integer `{}`, expected an unsigned integer for key `{}`", v, key));
  }
  out = static_cast<std::uint64_t>(v);
  return {};
}

Status TomlTableReader::int32(std::string_view key, std::optional<std::int32_t>& out) const {
  const toml::node* n = as_table(table_).get(key);
  if (!n) return {};
  if (!n->is_integer()) return wrong_type(*n, key, "a 32-bit integer");
  std::int64_t v = n->as_integer()->get();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return error_at(
        n->source(),
        fmt::format("invalid value: integer `{}`, expected a 32-bit integer for key `{}`", v, key));
  }
  out = static_cast<std::int32_t>(v);
  return {};
}

Status TomlTableReader::float32(std::string_view key, std::optional<float>& out) const {
  const toml::node* n = as_table(table_).get(key);
  if (!n) return {};
  if (n->is_floating_point()) {
    out = static_cast<float>(n->as_floating_point()->get());
  } else if (n->is_integer()) {
    out = static_cast<float>(n->as_integer()->get());
  } else {
    return wrong_type(*n, key, "a float");
  }
  return {};
}

Status TomlTableReader::strings(std::string_view key, std::optional<std::vector<std::string>>& out) const {
  const toml::node* n = as_table(table_).get(key);
  if (!n) return {};
  if (!n->is_array()) return wrong_type(*n, key, "an array of strings");
  std::vector<std::string> items;
  for (const toml::node& item : *n->as_array()) {
    if (!item.is_string()) return wrong_type(item, key, "a string");
    items.push_back(item.as_string()->get());
  }
  out = std::move(items);
  return {};
}

Status TomlTableReader::variant_text(std::string_view key, std::string_view spellings,
                                     const std::function<bool(std::string_view)>& accept) const {
  const toml::node* n = as_table(table_).get(key);
  if (!n) return {};
  if (!n->is_string()) return wrong_type(*n, key, fmt::format("one of {}", spellings));
  if (!accept(n->as_string()->get())) {
    return error_at(n->source(),
                    fmt::format("unknown variant, expected one of {} for key `{}`", spellings, key));
  }
  return {};
}

Result<std::optional<TomlTableReader>> TomlTableReader::table(std::string_view key,
                                                              std::string_view record) const {
  const toml::node* n = as_table(table_).get(key);
  if (!n) return std::optional<TomlTableReader>{};
  if (!n->is_table()) return wrong_type(*n, key, fmt::format("struct {}", record));
  return std::optional<TomlTableReader>(TomlTableReader(n->as_table()));
}

struct TomlDocument::Impl {
  toml::table root;
};

TomlDocument::TomlDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;
TomlDocument::~TomlDocument() = default;

Result<TomlDocument> TomlDocument::parse(std::string_view text) {
  JUVO_ASSIGN_OR_RETURN(toml::table root, parse_document(text));
  return TomlDocument(std::make_unique<Impl>(Impl{std::move(root)}));
}

TomlTableReader TomlDocument::root() const { return TomlTableReader(&impl_->root); }

Result<nlohmann::json> parse_toml_as_json(std::string_view text) {
  JUVO_ASSIGN_OR_RETURN(const toml::table doc, parse_document(text));
  return to_json(doc);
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
