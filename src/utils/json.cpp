#include "utils/json.h"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

namespace torvik::json {
namespace {

// SAX handler that builds the DOM itself so it can refuse duplicate keys and
// deep nesting while parsing, before any value is replaced.
template <class J>
class StrictBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit StrictBuilder(int max_depth) : max_depth_(max_depth) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t&) { return fail_with("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(J::object()); }
  bool key(string_t& k) {
    auto& keys = frames_.back().keys;
    if (!keys.insert(k).second) return fail_with("duplicate key \"" + k + "\"");
    frames_.back().pending_key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = "invalid JSON at byte " + std::to_string(position) + ": " +
             without_text_read(strip_prefix(ex.what()));
    return false;
  }

  J take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    J* value;
    std::set<string_t> keys;
    string_t pending_key;
  };

  static std::string strip_prefix(const char* what) {
    std::string s(what);
    auto pos = s.find("] ");
    return pos == std::string::npos ? s : s.substr(pos + 2);
  }

  // The parser's message without the excerpt of the input it quotes ("last
  // read: '…'", "number overflow parsing '…'"): the input may be a secret
  // cut short (an API key, a token), and the byte offset already says where
  // the fault is. What follows the excerpt ("; expected …") is kept.
  static std::string without_text_read(std::string message) {
    static constexpr std::string_view kOverflow = "number overflow";
    if (auto at = message.find("number overflow parsing '"); at != std::string::npos)
      return message.substr(0, at + kOverflow.size());
    static constexpr std::string_view kLastRead = "; last read: '";
    const auto at = message.find(kLastRead);
    if (at == std::string::npos) return message;
    std::string expected;
    using Lexer = nlohmann::detail::lexer_base<J>;
    for (int t = 0; t <= static_cast<int>(Lexer::token_type::literal_or_value); ++t) {
      const std::string suffix =
          std::string("; expected ") + Lexer::token_type_name(static_cast<typename Lexer::token_type>(t));
      if (message.size() - at > kLastRead.size() + suffix.size() && message.ends_with(suffix))
        expected = suffix;
    }
    return message.substr(0, at) + expected;
  }

  bool fail_with(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // Places `v` where the parser currently is; returns its address.
  J* place(J v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = frames_.back();
    if (f.value->is_array()) {
      f.value->push_back(std::move(v));
      return &f.value->back();
    }
    J& slot = (*f.value)[f.pending_key];
    slot = std::move(v);
    return &slot;
  }

  bool put(J v) {
    place(std::move(v));
    return true;
  }

  bool open(J container) {
    if (static_cast<int>(frames_.size()) >= max_depth_) {
      return fail_with("nesting deeper than " + std::to_string(max_depth_) + " levels");
    }
    J* where = place(std::move(container));
    frames_.push_back(Frame{where, {}, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  int max_depth_;
  J root_;
  std::vector<Frame> frames_;
  std::string error_;
};

// The reader takes a NUL byte between two tokens for the end of the input,
// so a value followed by a NUL reads as complete whatever comes after it.
// Inside a string a NUL is refused as an unescaped control character, and
// before the value's end the value reads as cut short; a NUL the reader
// accepted therefore follows the value, where only white space may stand.
Error nul_after_value(std::string_view text) {
  const std::size_t at = text.find('\0');
  const std::size_t line_start = text.rfind('\n', at);
  const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
  const std::size_t column = at - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return Error(
      ErrorCode::InvalidArgument,
      fmt::format("invalid JSON at byte {}: parse error at line {}, column {}: syntax error while parsing "
                  "value - NUL byte after the value; expected end of input",
                  at + 1, line, column));
}

template <class J>
Result<J> parse_with(std::string_view text, int max_depth) {
  StrictBuilder<J> builder(max_depth);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(ErrorCode::InvalidArgument, std::string("invalid JSON: ") + e.what());
  }
  if (!ok)
    return fail(ErrorCode::InvalidArgument,
                builder.error().empty() ? std::string("invalid JSON") : builder.error());
  if (text.find('\0') != std::string_view::npos) return fail(nul_after_value(text));
  return builder.take();
}

std::string type_error(std::string_view key, std::string_view want) {
  return fmt::format("field \"{}\" must be {}", key, want);
}

const Json* find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

Result<Json> parse_strict(std::string_view text, int max_depth) { return parse_with<Json>(text, max_depth); }

Result<OrderedJson> parse_strict_ordered(std::string_view text, int max_depth) {
  return parse_with<OrderedJson>(text, max_depth);
}

std::optional<Json> parse_lenient(std::string_view text) {
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded() || text.find('\0') != std::string_view::npos) return std::nullopt;
  return v;
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::string:
      return fmt::format("string {}", dump(value));
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", dump(value));
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", dump(value));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Result<std::string> get_string(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return failf(ErrorCode::InvalidArgument, "missing field \"{}\"", key);
  if (!v->is_string()) return fail(ErrorCode::InvalidArgument, type_error(key, "a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> get_optional_string(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return fail(ErrorCode::InvalidArgument, type_error(key, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> get_bool(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return failf(ErrorCode::InvalidArgument, "missing field \"{}\"", key);
  if (!v->is_boolean()) return fail(ErrorCode::InvalidArgument, type_error(key, "a boolean"));
  return v->get<bool>();
}

Result<std::optional<bool>> get_optional_bool(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return fail(ErrorCode::InvalidArgument, type_error(key, "a boolean"));
  return std::optional<bool>(v->get<bool>());
}

bool is_int_in_range(const Json& value, std::int64_t min, std::int64_t max) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    return max >= 0 && u <= static_cast<std::uint64_t>(max) &&
           (min <= 0 || u >= static_cast<std::uint64_t>(min));
  }
  if (value.is_number_integer()) {
    auto i = value.get<std::int64_t>();
    return i >= min && i <= max;
  }
  return false;
}

Result<std::int64_t> get_int(const Json& obj, std::string_view key, std::int64_t min, std::int64_t max) {
  const Json* v = find(obj, key);
  if (!v) return failf(ErrorCode::InvalidArgument, "missing field \"{}\"", key);
  if (!is_int_in_range(*v, min, max)) {
    return fail(ErrorCode::InvalidArgument,
                type_error(key, fmt::format("an integer from {} to {}", min, max)));
  }
  return v->get<std::int64_t>();
}

Result<std::uint64_t> get_uint(const Json& obj, std::string_view key, std::uint64_t max) {
  const Json* v = find(obj, key);
  if (!v) return failf(ErrorCode::InvalidArgument, "missing field \"{}\"", key);
  bool ok = v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0);
  if (!ok || v->get<std::uint64_t>() > max) {
    return fail(ErrorCode::InvalidArgument, type_error(key, fmt::format("an integer from 0 to {}", max)));
  }
  return v->get<std::uint64_t>();
}

Result<double> get_number(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return failf(ErrorCode::InvalidArgument, "missing field \"{}\"", key);
  if (!v->is_number()) return fail(ErrorCode::InvalidArgument, type_error(key, "a number"));
  return v->get<double>();
}

}  // namespace torvik::json
