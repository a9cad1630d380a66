#include "mcp/message_parser.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "platform/files.h"
#include "platform/process.h"
#include "utils/text.h"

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
        std::sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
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

  // Escaped as the general writer escapes valid UTF-8 (the fast reader has
  // checked it): quote, backslash and control characters only.
  void string(std::string_view text) {
    out_.append("\"");
    string_piece(text);
    out_.append("\"");
  }

  // A piece of a text's inside: a text may be written piece by piece.
  void string_piece(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(text.substr(plain, i - plain));
      plain = i + 1;
      switch (c) {
        case '"':
          out_.append("\\\"");
          break;
        case '\\':
          out_.append("\\\\");
          break;
        case '\b':
          out_.append("\\b");
          break;
        case '\f':
          out_.append("\\f");
          break;
        case '\n':
          out_.append("\\n");
          break;
        case '\r':
          out_.append("\\r");
          break;
        case '\t':
          out_.append("\\t");
          break;
        default: {
          const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out_.append(std::string_view(escaped, sizeof escaped));
        }
      }
    }
    out_.append(text.substr(plain));
  }

  void spaces(std::size_t n) { out_.append(n, ' '); }

 private:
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
    out.is_error = simdjson::dom::object(result)["isError"].get(flag) == simdjson::SUCCESS &&
                   flag.is_bool() && bool(flag);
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

namespace {

// The top level of `text`; with `prefix`, `text` is the start of a line and
// what its members read whole (each followed by "," or "}") say is given,
// nullopt only when it does not start an object.
std::optional<TopLevel> scan_members(std::string_view text, bool prefix) {
  Walker walk(text);
  TopLevel out;
  if (!walk.take('{')) return std::nullopt;
  out.object = true;
  bool ids = false;
  auto stop = [&]() -> std::optional<TopLevel> {
    if (prefix) return out;
    return std::nullopt;
  };
  if (!walk.take('}')) {
    do {
      const std::size_t key_start = walk.at();
      if (!walk.string()) return stop();
      const std::string_view key = walk.from(key_start);
      if (!walk.take(':')) return stop();
      const char first = walk.peek();
      const std::size_t value_start = walk.at();
      if (!walk.value()) return stop();
      const std::string_view value = walk.from(value_start);
      // A value the prefix may have cut short (a number) counts once what
      // follows it is read.
      if (prefix && walk.peek() != ',' && walk.peek() != '}') return out;
      const bool short_text = first == '"' && value.size() <= kMaxScannedTextBytes + 2;
      if (key == "\"id\"") {
        if (ids) {
          out.id.reset();  // no usable id
          return stop();
        }
        ids = true;
        if (short_text || first == '-' || (first >= '0' && first <= '9')) {
          auto parsed = json::parse_strict(value);
          if (parsed && (parsed->is_number() || parsed->is_string())) out.id = std::move(*parsed);
        }
      } else if (key == "\"method\"") {
        if (out.has_method) return stop();
        out.has_method = true;
        if (short_text) {
          auto parsed = json::parse_strict(value);
          if (parsed && parsed->is_string()) out.method = parsed->get<std::string>();
        }
      }
    } while (walk.take(','));
    if (!walk.take('}')) return stop();
  }
  if (!prefix && !walk.done()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<TopLevel> scan_top_level(std::string_view line) { return scan_members(line, false); }

std::optional<TopLevel> scan_leading_members(std::string_view start) { return scan_members(start, true); }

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

Result<Json> MessageParser::parse(std::string_view line) {
  return value_of(parse(line, false, {}, std::nullopt));
}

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

// ---------------------------------------------------------------------------
// Spooled lines

Result<std::unique_ptr<SpooledLine>> SpooledLine::create(const std::filesystem::path& folder) {
  auto file = platform::open_unnamed_temp_file(folder);
  if (!file) return fail(Error(file.error()).context("创建临时文件失败"));
  return std::unique_ptr<SpooledLine>(new SpooledLine(*file));
}

Result<std::unique_ptr<SpooledLine>> SpooledLine::create() {
  return create(platform::system_temp_directory());
}

SpooledLine::~SpooledLine() { std::fclose(file_); }

Status SpooledLine::append(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (ends_in_cr_) {
    // The carriage return held back is part of the line after all.
    JUVO_TRY(write("\r"));
    ends_in_cr_ = false;
  }
  // Held back: a carriage return that ends the line is not part of it.
  const bool cr = bytes.back() == '\r';
  if (cr) bytes.remove_suffix(1);
  JUVO_TRY(write(bytes));
  ends_in_cr_ = cr;
  return {};
}

Status SpooledLine::write(std::string_view bytes) {
  if (bytes.empty()) return {};
  // Flushed at once: the bytes counted are those the file holds.
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size() || std::fflush(file_) != 0) {
    const int err = errno;
    std::clearerr(file_);
    return fail(Error::from_errno(err, "写入临时文件失败"));
  }
  size_ += bytes.size();
  if (!valid_) return {};
  std::string_view rest = bytes;
  if (!pending_.empty()) {
    // The cut sequence and what completes it are checked together; the rest
    // of the piece after them on its own.
    const std::size_t need =
        static_cast<std::size_t>(text::utf8_lead(static_cast<unsigned char>(pending_[0])).continuation) + 1;
    const std::size_t more = std::min(need - pending_.size(), bytes.size());
    pending_.append(bytes.substr(0, more));
    rest = bytes.substr(more);
    if (pending_.size() < need) return {};
    valid_ = text::is_valid_utf8(pending_);
    pending_.clear();
  }
  const std::size_t cut = text::utf8_cut_point(rest);
  valid_ = valid_ && text::is_valid_utf8(rest.substr(0, cut));
  pending_.assign(rest.substr(cut));
  return {};
}

void SpooledLine::finish() {
  finished_ = true;
  ends_in_cr_ = false;
}

Result<std::string> SpooledLine::text_so_far(std::size_t reserve) {
  std::string out;
  out.reserve(size_ + 1 + reserve);
  if (size_ > 0) {
    out.resize(size_);
    if (std::fseek(file_, 0, SEEK_SET) != 0 || std::fread(out.data(), 1, size_, file_) != size_)
      return fail(Error::from_errno(errno, "读取临时文件失败"));
  }
  if (ends_in_cr_) out.push_back('\r');
  return out;
}

Result<std::string> SpooledLine::load(std::size_t padding) {
  std::string out;
  Status read_all = {};
  out.resize_and_overwrite(size_ + padding, [&](char* data, std::size_t n) {
    std::memset(data + size_, 0, padding);
    if (std::fseek(file_, 0, SEEK_SET) != 0 || std::fread(data, 1, size_, file_) != size_) {
      read_all = fail(Error::from_errno(errno, "读取临时文件失败"));
      return std::size_t{0};
    }
    return n;
  });
  JUVO_TRY(std::move(read_all));
  out.resize(size_);
  return out;
}

namespace {

// What the streaming reader holds of an object's keys: over this many keys
// in one long object, or this many key bytes held at once, or a key longer
// than kMaxHeldKeyBytes, the line goes to the in-memory route.
constexpr std::size_t kMaxLongObjectKeys = 1 << 16;
constexpr std::size_t kMaxHeldKeyBytes = 16 << 20;
constexpr std::size_t kMaxKeyBytes = 64 << 10;
// Longer numbers go to the in-memory route.
constexpr std::size_t kMaxNumberBytes = 1024;
// The longest text written out from a spooled line: this many bytes per
// byte of the line, plus kMaxTextFloorBytes.
constexpr std::size_t kMaxTextPerLineByte = 4;
constexpr std::size_t kMaxTextFloorBytes = 1 << 20;

// Reads a span of the file in 64 KiB pieces; each cursor has its own
// buffer and position.
class SpoolCursor {
 public:
  SpoolCursor(std::FILE* file, std::size_t begin, std::size_t end) : file_(file), pos_(begin), end_(end) {}

  std::size_t pos() const { return pos_; }
  bool failed() const { return failed_; }

  // The next byte, or -1 at the end (or after a read error).
  int peek() {
    if (at_ == buffered_.size() && !refill()) return -1;
    return static_cast<unsigned char>(buffered_[at_]);
  }
  int get() {
    const int c = peek();
    if (c >= 0) {
      ++at_;
      ++pos_;
    }
    return c;
  }
  // The bytes read next that are already in the buffer (empty at the end).
  std::string_view available() {
    if (at_ == buffered_.size()) refill();
    return std::string_view(buffered_).substr(at_);
  }
  void skip(std::size_t n) {
    at_ += n;
    pos_ += n;
  }
  // The bytes from `begin` up to the cursor when they are all still in its
  // buffer.
  std::optional<std::string_view> recent(std::size_t begin) const {
    const std::size_t buffer_start = pos_ - at_;
    if (begin < buffer_start) return std::nullopt;
    return std::string_view(buffered_).substr(begin - buffer_start, pos_ - begin);
  }
  void blanks() {
    for (int c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek()) skip(1);
  }

 private:
  bool refill() {
    buffered_.clear();
    at_ = 0;
    if (failed_ || pos_ >= end_) return false;
    const std::size_t want = std::min<std::size_t>(end_ - pos_, 64 << 10);
    buffered_.resize(want);
    if (std::fseek(file_, static_cast<long>(pos_), SEEK_SET) != 0 ||
        std::fread(buffered_.data(), 1, want, file_) != want) {
      failed_ = true;
      buffered_.clear();
      return false;
    }
    return true;
  }

  std::FILE* file_;
  std::size_t pos_;
  std::size_t end_;
  std::string buffered_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits after "\u"; -1 at a fault.
long read_hex4(SpoolCursor& cursor) {
  long value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit(cursor.get());
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Reads a JSON text (the cursor at its opening quote), handing its decoded
// content to `sink` piece by piece. False at any fault: a control
// character, an unknown escape, a surrogate not in a pair, the end.
template <class Sink>
bool read_text(SpoolCursor& cursor, Sink&& sink) {
  if (cursor.get() != '"') return false;
  std::string decoded;
  for (;;) {
    std::string_view piece = cursor.available();
    if (piece.empty()) return false;
    std::size_t plain = 0;
    while (plain < piece.size()) {
      const auto c = static_cast<unsigned char>(piece[plain]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++plain;
    }
    if (plain > 0) {
      sink(piece.substr(0, plain));
      cursor.skip(plain);
      if (plain == piece.size()) continue;
    }
    const int c = cursor.get();
    if (c == '"') return true;
    if (c != '\\') return false;  // a control character
    decoded.clear();
    switch (cursor.get()) {
      case '"':
        decoded = "\"";
        break;
      case '\\':
        decoded = "\\";
        break;
      case '/':
        decoded = "/";
        break;
      case 'b':
        decoded = "\b";
        break;
      case 'f':
        decoded = "\f";
        break;
      case 'n':
        decoded = "\n";
        break;
      case 'r':
        decoded = "\r";
        break;
      case 't':
        decoded = "\t";
        break;
      case 'u': {
        long cp = read_hex4(cursor);
        if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (cursor.get() != '\\' || cursor.get() != 'u') return false;
          const long low = read_hex4(cursor);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_utf8(static_cast<char32_t>(cp), decoded);
        break;
      }
      default:
        return false;
    }
    sink(std::string_view(decoded));
  }
}

// Reads a JSON number; false at a fault or past kMaxNumberBytes.
bool read_number(SpoolCursor& cursor) {
  const std::size_t start = cursor.pos();
  auto digits = [&] {
    std::size_t n = 0;
    for (int c = cursor.peek(); c >= '0' && c <= '9'; c = cursor.peek()) {
      cursor.skip(1);
      ++n;
      if (cursor.pos() - start > kMaxNumberBytes) return std::size_t{0};
    }
    return n;
  };
  if (cursor.peek() == '-') cursor.skip(1);
  if (cursor.peek() == '0') {
    cursor.skip(1);
  } else if (digits() == 0) {
    return false;
  }
  if (cursor.peek() == '.') {
    cursor.skip(1);
    if (digits() == 0) return false;
  }
  if (cursor.peek() == 'e' || cursor.peek() == 'E') {
    cursor.skip(1);
    if (cursor.peek() == '+' || cursor.peek() == '-') cursor.skip(1);
    if (digits() == 0) return false;
  }
  return true;
}

bool read_word(SpoolCursor& cursor, std::string_view word) {
  for (char c : word) {
    if (cursor.get() != static_cast<unsigned char>(c)) return false;
  }
  return true;
}

// Walks one JSON value strictly, keeping nothing but the keys of the
// objects open around it (to refuse a key twice). False at any fault or
// whatever the streaming reader leaves to the in-memory route.
class SpoolChecker {
 public:
  explicit SpoolChecker(SpoolCursor& cursor) : cursor_(cursor) {}

  // A value whose containers open at `depth` (the line's object: 0).
  bool value(int depth) {
    cursor_.blanks();
    switch (cursor_.peek()) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return read_text(cursor_, [](std::string_view) {});
      case 't':
        return read_word(cursor_, "true");
      case 'f':
        return read_word(cursor_, "false");
      case 'n':
        return read_word(cursor_, "null");
      default:
        return read_number(cursor_);
    }
  }

  // An object's key (the cursor at its quote), decoded into `key`.
  bool key(std::string& key) {
    key.clear();
    bool short_enough = true;
    const bool read = read_text(cursor_, [&](std::string_view piece) {
      if (key.size() + piece.size() > kMaxKeyBytes) short_enough = false;
      if (short_enough) key.append(piece);
    });
    return read && short_enough;
  }

  // Calls `member(key, depth)` for each member of the object at the cursor,
  // the cursor at the member's value (after its blanks); `member` reads the
  // value. Refuses a key twice.
  template <class Member>
  bool members(int depth, Member&& member) {
    if (depth >= kFastPathMaxDepth) return false;
    if (cursor_.get() != '{') return false;
    cursor_.blanks();
    if (cursor_.peek() == '}') {
      cursor_.skip(1);
      return true;
    }
    std::unordered_set<std::string> keys;
    std::size_t key_bytes = 0;
    std::string name;
    for (;;) {
      cursor_.blanks();
      if (!key(name)) return false;
      key_bytes += name.size() + sizeof(std::string);
      held_key_bytes_ += name.size() + sizeof(std::string);
      if (held_key_bytes_ > kMaxHeldKeyBytes || !keys.insert(name).second) return false;
      cursor_.blanks();
      if (cursor_.get() != ':') return false;
      cursor_.blanks();
      if (!member(name, depth)) return false;
      cursor_.blanks();
      const int c = cursor_.get();
      if (c == '}') break;
      if (c != ',') return false;
    }
    held_key_bytes_ -= key_bytes;
    return true;
  }

  // Calls `element(depth)` for each element of the array at the cursor,
  // the cursor at the element (after its blanks).
  template <class Element>
  bool elements(int depth, Element&& element) {
    if (depth >= kFastPathMaxDepth) return false;
    if (cursor_.get() != '[') return false;
    cursor_.blanks();
    if (cursor_.peek() == ']') {
      cursor_.skip(1);
      return true;
    }
    for (;;) {
      cursor_.blanks();
      if (!element(depth)) return false;
      cursor_.blanks();
      const int c = cursor_.get();
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  SpoolCursor& cursor() { return cursor_; }

 private:
  bool object(int depth) {
    return members(depth, [&](const std::string&, int d) { return value(d + 1); });
  }
  bool array(int depth) {
    return elements(depth, [&](int d) { return value(d + 1); });
  }

  SpoolCursor& cursor_;
  std::size_t held_key_bytes_ = 0;
};

// A value's place in the line.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
};

}  // namespace

std::optional<SpooledTopLevel> scan_spooled(SpooledLine& line) {
  SpoolCursor cursor(line.file(), 0, line.size());
  SpoolChecker check(cursor);
  std::map<std::string, Span, std::less<>> members;
  cursor.blanks();
  if (cursor.peek() != '{') return std::nullopt;
  const bool read = check.members(0, [&](const std::string& key, int depth) {
    const std::size_t begin = cursor.pos();
    if (!check.value(depth + 1)) return false;
    members.emplace(key, Span{begin, cursor.pos()});
    return true;
  });
  cursor.blanks();
  if (!read || cursor.failed() || cursor.pos() != line.size()) return std::nullopt;

  // What a span starts with, and whether it is exactly `word`.
  auto first = [&](const Span& span) {
    SpoolCursor at(line.file(), span.begin, span.end);
    return at.peek();
  };
  auto is_word = [&](const Span& span, std::string_view word) {
    if (span.size() != word.size()) return false;
    SpoolCursor at(line.file(), span.begin, span.end);
    return read_word(at, word);
  };
  SpooledTopLevel top;
  top.has_method = members.contains("method");
  if (auto id = members.find("id"); id != members.end() && id->second.size() <= 20) {
    SpoolCursor at(line.file(), id->second.begin, id->second.end);
    std::uint64_t value = 0;
    bool digits = id->second.size() > 0 && (id->second.size() == 1 || at.peek() != '0');
    for (int c = at.get(); digits && c >= 0; c = at.get()) {
      if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) {
        digits = false;
      } else {
        value = value * 10 + static_cast<unsigned>(c - '0');
      }
    }
    if (digits && !at.failed()) top.id = value;
  }
  auto jsonrpc = members.find("jsonrpc");
  auto error = members.find("error");
  auto result = members.find("result");
  top.result_reply = !top.has_method && top.id && jsonrpc != members.end() && first(jsonrpc->second) == '"' &&
                     (error == members.end() || is_word(error->second, "null")) && result != members.end() &&
                     !is_word(result->second, "null");
  if (result != members.end()) {
    top.result_begin = result->second.begin;
    top.result_end = result->second.end;
  }
  return top;
}

namespace {

// Writes a spooled line's result as PrettyWriter writes it from the whole
// line's value: short values (and every scalar) are read whole with the
// fast reader and written by PrettyWriter itself; long objects, arrays and
// texts are walked in the file. False when a value needs the in-memory
// route or the file cannot be read.
template <class Out>
class SpooledWriter {
 public:
  SpooledWriter(std::FILE* file, simdjson::dom::parser& parser, Out& out, std::size_t in_memory_bytes)
      : file_(file), parser_(parser), out_(out), writer_(out), in_memory_bytes_(in_memory_bytes) {}

  // Whether the result (the value written at depth 1) is an object whose
  // "isError" is true.
  bool is_error = false;

  // `bytes`: the span's bytes when the caller has them at hand.
  bool value(Span span, std::size_t indent, int depth, std::optional<std::string_view> bytes = std::nullopt) {
    if (span.size() <= in_memory_bytes_) return whole(span, bytes, indent, depth);
    SpoolCursor cursor(file_, span.begin, span.end);
    SpoolChecker check(cursor);
    switch (cursor.peek()) {
      case '"': {
        out_.append("\"");
        const bool read = read_text(cursor, [&](std::string_view piece) { writer_.string_piece(piece); });
        out_.append("\"");
        return read && !cursor.failed();
      }
      case '[': {
        bool any = false;
        const bool read = check.elements(depth, [&](int d) {
          const std::size_t begin = cursor.pos();
          if (!check.value(d + 1)) return false;
          out_.append(any ? ",\n" : "[\n");
          any = true;
          writer_.spaces(indent + 2);
          return value(Span{begin, cursor.pos()}, indent + 2, d + 1, cursor.recent(begin));
        });
        if (!read || cursor.failed()) return false;
        close(any, indent, "[]", "]");
        return true;
      }
      case '{': {
        struct Field {
          std::string key;
          Span span;
        };
        std::vector<Field> fields;
        const bool read = check.members(depth, [&](const std::string& key, int d) {
          const std::size_t begin = cursor.pos();
          if (!check.value(d + 1) || fields.size() >= kMaxLongObjectKeys) return false;
          fields.push_back({key, Span{begin, cursor.pos()}});
          if (d == 1 && key == "isError" && cursor.recent(begin) == std::optional<std::string_view>("true")) {
            is_error = true;
          }
          return true;
        });
        if (!read || cursor.failed()) return false;
        // A JSON object's keys are kept in byte order, as std::map orders them.
        std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.key < b.key; });
        for (std::size_t i = 0; i < fields.size(); ++i) {
          out_.append(i > 0 ? ",\n" : "{\n");
          writer_.spaces(indent + 2);
          writer_.string(fields[i].key);
          out_.append(": ");
          if (!value(fields[i].span, indent + 2, depth + 1)) return false;
        }
        close(!fields.empty(), indent, "{}", "}");
        return true;
      }
      default:
        return whole(span, std::nullopt, indent,
                     depth);  // a number (the checker bounds its length) or a word
    }
  }

 private:
  void close(bool any, std::size_t indent, std::string_view empty, std::string_view end) {
    if (!any) {
      out_.append(empty);
      return;
    }
    out_.append("\n");
    writer_.spaces(indent);
    out_.append(end);
  }

  bool whole(Span span, std::optional<std::string_view> bytes, std::size_t indent, int depth) {
    buffer_.resize(span.size() + simdjson::SIMDJSON_PADDING);
    if (bytes && bytes->size() == span.size()) {
      std::memcpy(buffer_.data(), bytes->data(), span.size());
    } else if (std::fseek(file_, static_cast<long>(span.begin), SEEK_SET) != 0 ||
               std::fread(buffer_.data(), 1, span.size(), file_) != span.size()) {
      return false;
    }
    simdjson::dom::element element;
    if (parser_.parse(buffer_.data(), span.size(), false).get(element) != simdjson::SUCCESS) return false;
    if (depth == 1 && element.is_object()) {
      simdjson::dom::element flag;
      is_error = simdjson::dom::object(element)["isError"].get(flag) == simdjson::SUCCESS && flag.is_bool() &&
                 bool(flag);
    }
    writer_.value(element, indent);
    return true;
  }

  std::FILE* file_;
  simdjson::dom::parser& parser_;
  Out& out_;
  PrettyWriter<Out> writer_;
  std::size_t in_memory_bytes_;
  std::string buffer_;
};

// Whether every member of the line but "result" reads with the fast reader
// (the in-memory route reads the whole line with it).
bool others_read_fast(SpooledLine& line, const SpooledTopLevel& top, simdjson::dom::parser& parser) {
  SpoolCursor cursor(line.file(), 0, line.size());
  SpoolChecker check(cursor);
  cursor.blanks();
  std::string buffer;
  return check.members(0, [&](const std::string&, int depth) {
    const std::size_t begin = cursor.pos();
    if (!check.value(depth + 1)) return false;
    const std::size_t end = cursor.pos();
    if (begin == top.result_begin) return true;
    if (end - begin > MessageParser::kSpooledInMemoryBytes) return false;
    buffer.resize(end - begin + simdjson::SIMDJSON_PADDING);
    if (std::fseek(line.file(), static_cast<long>(begin), SEEK_SET) != 0 ||
        std::fread(buffer.data(), 1, end - begin, line.file()) != end - begin) {
      return false;
    }
    simdjson::dom::element element;
    return parser.parse(buffer.data(), end - begin, false).get(element) == simdjson::SUCCESS;
  });
}

}  // namespace

std::optional<tools::ToolCallText> MessageParser::spooled_result_text(SpooledLine& line,
                                                                      const SpooledTopLevel& top,
                                                                      std::size_t in_memory_bytes) {
  if (!top.result_reply) return std::nullopt;
  simdjson::dom::parser& parser = impl_->parser;
  std::optional<tools::ToolCallText> out;
  try {
    if (!others_read_fast(line, top, parser)) return std::nullopt;
    const Span result{top.result_begin, top.result_end};
    // Sized first, so that a long text is never grown by copying.
    CountingOut count;
    if (!SpooledWriter<CountingOut>(line.file(), parser, count, in_memory_bytes).value(result, 0, 1))
      return std::nullopt;
    // Indents can make a text many times its line (short values nested
    // deep): such a text is left to the in-memory route and its limit.
    if (count.size > kMaxTextPerLineByte * line.size() + kMaxTextFloorBytes) return std::nullopt;
    out.emplace();
    out->text.reserve(count.size);
    StringOut append{out->text};
    SpooledWriter<StringOut> writer(line.file(), parser, append, in_memory_bytes);
    if (!writer.value(result, 0, 1) || out->text.size() != count.size) return std::nullopt;
    out->is_error = writer.is_error;
  } catch (const simdjson::simdjson_error&) {
    out.reset();
  } catch (const std::bad_alloc&) {
    out.reset();
  }
  if (line.size() > kKeepBuffersUpTo) impl_->parser = simdjson::dom::parser();
  return out;
}

}  // namespace torvik::mcp::detail
