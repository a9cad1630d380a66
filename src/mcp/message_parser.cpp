#include "mcp/message_parser.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>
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

// Writes values as Json::dump(2, ' ', false) writes the value convert()
// builds from them: keys in order, two-space indents. `Out` counts (a first
// pass, for the size) or appends.
template <class Out>
class PrettyWriter {
 public:
  explicit PrettyWriter(Out& out) : out_(out) {}

  void value(simdjson::dom::element element, std::size_t indent) {
    using Type = simdjson::dom::element_type;
    switch (element.type()) {
      case Type::ARRAY: {
        simdjson::dom::array array(element);
        if (array.begin() == array.end()) {
          out_.append("[]");
          return;
        }
        out_.append("[\n");
        bool first = true;
        for (simdjson::dom::element child : array) {
          if (!first) out_.append(",\n");
          first = false;
          spaces(indent + 2);
          value(child, indent + 2);
        }
        out_.append("\n");
        spaces(indent);
        out_.append("]");
        return;
      }
      case Type::OBJECT: {
        std::vector<simdjson::dom::key_value_pair> fields;
        for (simdjson::dom::key_value_pair field : simdjson::dom::object(element)) fields.push_back(field);
        if (fields.empty()) {
          out_.append("{}");
          return;
        }
        // A JSON object's keys are kept in byte order, as std::map orders them.
        std::sort(fields.begin(), fields.end(),
                  [](const auto& a, const auto& b) { return a.key < b.key; });
        out_.append("{\n");
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (i > 0) out_.append(",\n");
          spaces(indent + 2);
          string(fields[i].key);
          out_.append(": ");
          value(fields[i].value, indent + 2);
        }
        out_.append("\n");
        spaces(indent);
        out_.append("}");
        return;
      }
      case Type::STRING:
        string(std::string_view(element));
        return;
      default: {
        Json scalar;
        convert(element, scalar, 0);
        out_.append(scalar.dump());
        return;
      }
    }
  }

 private:
  void spaces(std::size_t n) { out_.append(n, ' '); }

  // Escaped as the general writer escapes valid UTF-8 (the fast reader has
  // checked it): quote, backslash and control characters only.
  void string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_.append("\"");
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(text.substr(plain, i - plain));
      plain = i + 1;
      switch (c) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '\b': out_.append("\\b"); break;
        case '\f': out_.append("\\f"); break;
        case '\n': out_.append("\\n"); break;
        case '\r': out_.append("\\r"); break;
        case '\t': out_.append("\\t"); break;
        default: {
          const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out_.append(std::string_view(escaped, sizeof escaped));
        }
      }
    }
    out_.append(text.substr(plain));
    out_.append("\"");
  }

  Out& out_;
};

struct CountingOut {
  std::size_t size = 0;
  void append(std::string_view text) { size += text.size(); }
  void append(std::size_t n, char) { size += n; }
};

struct StringOut {
  std::string& text;
  void append(std::string_view more) { text.append(more); }
  void append(std::size_t n, char c) { text.append(n, c); }
};

// The result of `root` when it is a reply to the request `id` with a
// "result" and no "error" (what a JSON-RPC reply reader takes as success).
std::optional<simdjson::dom::element> result_of_reply(simdjson::dom::element root, std::uint64_t id) {
  if (!root.is_object()) return std::nullopt;
  simdjson::dom::object object(root);
  simdjson::dom::element jsonrpc, reply_id, error, result;
  if (object["jsonrpc"].get(jsonrpc) != simdjson::SUCCESS || !jsonrpc.is_string()) return std::nullopt;
  if (object["id"].get(reply_id) != simdjson::SUCCESS) return std::nullopt;
  std::uint64_t number = 0;
  if (reply_id.get_uint64().get(number) != simdjson::SUCCESS || number != id) return std::nullopt;
  if (object["method"].get(error) == simdjson::SUCCESS) return std::nullopt;
  if (object["error"].get(error) == simdjson::SUCCESS && !error.is_null()) return std::nullopt;
  if (object["result"].get(result) != simdjson::SUCCESS || result.is_null()) return std::nullopt;
  return result;
}

tools::ToolCallText result_text(simdjson::dom::element result) {
  tools::ToolCallText out;
  if (result.is_object()) {
    simdjson::dom::element flag;
    out.is_error = simdjson::dom::object(result)["isError"].get(flag) == simdjson::SUCCESS && flag.is_bool() &&
                   bool(flag);
  }
  // Sized first, so that a long text is never grown by copying.
  CountingOut count;
  PrettyWriter<CountingOut>(count).value(result, 0);
  out.text.reserve(count.size);
  StringOut append{out.text};
  PrettyWriter<StringOut>(append).value(result, 0);
  return out;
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

namespace {

Result<Json> value_of(Result<std::variant<Json, tools::ToolCallText>> read) {
  if (!read) return std::unexpected(std::move(read).error());
  return std::get<Json>(std::move(*read));
}

}  // namespace

Result<Json> MessageParser::parse(std::string_view line) { return value_of(parse(line, false, {}, std::nullopt)); }

Result<Json> MessageParser::parse_padded(std::string_view line, const std::function<void()>& release) {
  return value_of(parse(line, true, release, std::nullopt));
}

Result<std::variant<Json, tools::ToolCallText>> MessageParser::parse_padded_result_text(
    std::string_view line, std::uint64_t id, const std::function<void()>& release) {
  return parse(line, true, release, id);
}

Result<std::variant<Json, tools::ToolCallText>> MessageParser::parse(std::string_view line, bool padded,
                                                                     const std::function<void()>& release,
                                                                     std::optional<std::uint64_t> text_of) {
  static_assert(kPadding >= simdjson::SIMDJSON_PADDING);
  // The fast reader keeps a copy of every text it reads beside the value
  // built from it. Where the line cannot go before the value is built (an
  // unpadded line, copied by the reader, or no way to release it), a long
  // line goes to the general reader instead, which moves its texts into the
  // value.
  const bool can_release = padded && release;
  if (line.size() > kDirectParseBytes && !can_release) return json::parse_strict(line);
  simdjson::dom::element root;
  std::variant<Json, tools::ToolCallText> out;
  bool fast = false;
  bool released = false;
  try {
    if (impl_->parser.parse(line.data(), line.size(), !padded).get(root) == simdjson::SUCCESS &&
        convertible(root, 0)) {
      if (can_release) {
        release();
        released = true;
      }
      std::optional<simdjson::dom::element> result;
      if (text_of) result = result_of_reply(root, *text_of);
      if (result) {
        out = result_text(*result);
        fast = true;
      } else {
        fast = convert(root, std::get<Json>(out), 0);
      }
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
