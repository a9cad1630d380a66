#include "mcp/message_parser.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include <simdjson.h>

namespace torvik::mcp::detail {

using json::Json;

namespace {

// Deeper values go to json::parse_strict, which applies the depth limit
// itself; this stays well below its limit so that both agree.
constexpr int kFastPathMaxDepth = json::kDefaultMaxDepth / 2;

// The reader's buffers grow to the longest line met and are kept for the
// next one, up to this length; a longer line's buffers are freed after use.
constexpr std::size_t kKeepBuffersUpTo = 64 << 20;

// Builds `out` from `element`; false when the value needs the general
// reader (a duplicate key, deep nesting).
bool convert(simdjson::dom::element element, Json& out, int depth) {
  using Type = simdjson::dom::element_type;
  switch (element.type()) {
    case Type::ARRAY: {
      if (depth >= kFastPathMaxDepth) return false;
      out = Json::array();
      auto& array = out.get_ref<Json::array_t&>();
      for (simdjson::dom::element child : simdjson::dom::array(element)) {
        array.emplace_back();
        if (!convert(child, array.back(), depth + 1)) return false;
      }
      return true;
    }
    case Type::OBJECT: {
      if (depth >= kFastPathMaxDepth) return false;
      out = Json::object();
      auto& object = out.get_ref<Json::object_t&>();
      for (simdjson::dom::key_value_pair field : simdjson::dom::object(element)) {
        auto [it, inserted] = object.emplace(std::string(field.key), nullptr);
        if (!inserted) return false;
        if (!convert(field.value, it->second, depth + 1)) return false;
      }
      return true;
    }
    case Type::INT64: {
      const std::int64_t v = std::int64_t(element);
      // The general reader keeps non-negative integers unsigned.
      out = v >= 0 ? Json(static_cast<std::uint64_t>(v)) : Json(v);
      return true;
    }
    case Type::UINT64:
      out = std::uint64_t(element);
      return true;
    case Type::DOUBLE:
      out = double(element);
      return true;
    case Type::STRING:
      out = std::string(std::string_view(element));
      return true;
    case Type::BOOL:
      out = bool(element);
      return true;
    case Type::NULL_VALUE:
      out = nullptr;
      return true;
  }
  return false;
}

// Whether convert() builds `element` without needing the general reader: no
// object holds a key twice and nothing nests deeper than the fast path's
// limit. Builds nothing but the key sets.
bool convertible(simdjson::dom::element element, int depth) {
  using Type = simdjson::dom::element_type;
  switch (element.type()) {
    case Type::ARRAY:
      if (depth >= kFastPathMaxDepth) return false;
      for (simdjson::dom::element child : simdjson::dom::array(element)) {
        if (!convertible(child, depth + 1)) return false;
      }
      return true;
    case Type::OBJECT: {
      if (depth >= kFastPathMaxDepth) return false;
      std::unordered_set<std::string_view> keys;
      for (simdjson::dom::key_value_pair field : simdjson::dom::object(element)) {
        if (!keys.insert(field.key).second || !convertible(field.value, depth + 1)) return false;
      }
      return true;
    }
    default:
      return true;
  }
}

// Reads the top level of an object without building it: the "id" value
// and whether "method" occurs. Nested values are only walked, so any depth
// is read; reading stops at the first fault.
class TopLevelScan {
 public:
  using string_t = Json::string_t;

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
  bool number_float(Json::number_float_t v, const string_t&) { return value(Json(v)); }
  bool string(string_t& v) { return value(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (depth_ == 0) is_object_ = true;
    return open();
  }
  bool key(string_t& k) {
    if (depth_ != 1) return true;
    pending_ = k;
    if (k == "id") ++ids_;
    if (k == "method") method_ = true;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<Json> reply_id() const {
    if (!is_object_ || method_ || ids_ != 1 || !id_) return std::nullopt;
    if (!id_->is_number() && !id_->is_string()) return std::nullopt;
    return id_;
  }

 private:
  bool value(Json v) {
    if (depth_ == 1 && pending_ == "id") id_ = std::move(v);
    return depth_ > 0;  // a bare value is no message
  }
  bool open() {
    if (depth_ == 1 && pending_ == "id") id_ = Json();  // a container: no usable id
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool is_object_ = false;
  bool method_ = false;
  int ids_ = 0;
  string_t pending_;
  std::optional<Json> id_;
};

}  // namespace

std::optional<Json> reply_id_of_unreadable(std::string_view line) {
  TopLevelScan scan;
  try {
    (void)Json::sax_parse(line.begin(), line.end(), &scan, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    // What was read before the fault still counts.
  }
  return scan.reply_id();
}

namespace {

// A byte-wise walk over one JSON text, keeping nothing but where it is.
class Walker {
 public:
  explicit Walker(std::string_view text) : text_(text) {}

  void blanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  bool done() {
    blanks();
    return at_ == text_.size();
  }
  bool take(char c) {
    blanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  char peek() {
    blanks();
    return at_ < text_.size() ? text_[at_] : '\0';
  }
  std::size_t at() const { return at_; }
  std::string_view from(std::size_t start) const { return text_.substr(start, at_ - start); }

  // A string, its quotes included; false at a fault.
  bool string() {
    if (!take('"')) return false;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (at_ >= text_.size()) return false;
        ++at_;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return false;
      }
    }
    return false;
  }

  // Any value, nested ones walked with a stack of what is open.
  bool value() {
    std::string open;  // '{' or '[' per level
    for (;;) {
      const char c = peek();
      if (c == '{' || c == '[') {
        ++at_;
        open.push_back(c);
        if (take(c == '{' ? '}' : ']')) {
          open.pop_back();
        } else {
          if (c == '{' && !(string() && take(':'))) return false;
          continue;
        }
      } else if (c == '"') {
        if (!string()) return false;
      } else if (!scalar()) {
        return false;
      }
      // After a value: a comma goes on, a close ends a level.
      for (;;) {
        if (open.empty()) return true;
        if (take(',')) {
          if (open.back() == '{' && !(string() && take(':'))) return false;
          break;
        }
        if (!take(open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

 private:
  bool scalar() {
    const std::size_t start = at_;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'E'))
        break;
      ++at_;
    }
    return at_ > start;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<TopLevel> scan_top_level(std::string_view line) {
  Walker walk(line);
  TopLevel out;
  if (!walk.take('{')) return std::nullopt;
  out.object = true;
  bool ids = false;
  if (!walk.take('}')) {
    do {
      const std::size_t key_start = walk.at();
      if (!walk.string()) return std::nullopt;
      const std::string_view key = walk.from(key_start);
      if (!walk.take(':')) return std::nullopt;
      const char first = walk.peek();
      const std::size_t value_start = walk.at();
      if (!walk.value()) return std::nullopt;
      const std::string_view value = walk.from(value_start);
      const bool short_text = first == '"' && value.size() <= kMaxScannedTextBytes + 2;
      if (key == "\"id\"") {
        if (ids) return std::nullopt;
        ids = true;
        if (short_text || first == '-' || (first >= '0' && first <= '9')) {
          auto parsed = json::parse_strict(value);
          if (parsed && (parsed->is_number() || parsed->is_string())) out.id = std::move(*parsed);
        }
      } else if (key == "\"method\"") {
        if (out.has_method) return std::nullopt;
        out.has_method = true;
        if (short_text) {
          auto parsed = json::parse_strict(value);
          if (parsed && parsed->is_string()) out.method = parsed->get<std::string>();
        }
      }
    } while (walk.take(','));
    if (!walk.take('}')) return std::nullopt;
  }
  if (!walk.done()) return std::nullopt;
  return out;
}

struct MessageParser::Impl {
  simdjson::dom::parser parser;
};

MessageParser::MessageParser() : impl_(std::make_unique<Impl>()) {}
MessageParser::~MessageParser() = default;

Result<Json> MessageParser::parse(std::string_view line) { return parse(line, false, {}); }

Result<Json> MessageParser::parse_padded(std::string_view line, const std::function<void()>& release) {
  return parse(line, true, release);
}

Result<Json> MessageParser::parse(std::string_view line, bool padded, const std::function<void()>& release) {
  static_assert(kPadding >= simdjson::SIMDJSON_PADDING);
  // The fast reader keeps a copy of every text it reads beside the value
  // built from it. Where the line cannot go before the value is built (an
  // unpadded line, copied by the reader, or no way to release it), a long
  // line goes to the general reader instead, which moves its texts into the
  // value.
  const bool can_release = padded && release;
  if (line.size() > kDirectParseBytes && !can_release) return json::parse_strict(line);
  simdjson::dom::element root;
  Json out;
  bool fast = false;
  bool released = false;
  try {
    if (impl_->parser.parse(line.data(), line.size(), !padded).get(root) == simdjson::SUCCESS &&
        convertible(root, 0)) {
      if (can_release) {
        release();
        released = true;
      }
      fast = convert(root, out, 0);
    }
  } catch (const simdjson::simdjson_error&) {
    fast = false;
  }
  if (line.size() > kKeepBuffersUpTo) impl_->parser = simdjson::dom::parser();
  if (fast) return out;
  // convertible() said convert() cannot refuse; should it all the same, the
  // line is gone and cannot be read again.
  if (released) return fail(ErrorCode::Protocol, "JSON 转换失败");
  return json::parse_strict(line);
}

}  // namespace torvik::mcp::detail
