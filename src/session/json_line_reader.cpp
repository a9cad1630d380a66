#include "session/json_line_reader.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "utils/json_escape.h"
#include "utils/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace torvik::session {
namespace {

// Deepest nesting a line may hold, its own object included: what the strict
// parser accepts by default.
constexpr int kMaxLineDepth = json::kDefaultMaxDepth;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::optional<json::Json> object_line() {
    skip_space();
    json::Json obj = json::Json::object();
    std::string key;
    const bool ok = members([&](std::string_view k) {
      key.assign(k);
      auto value = this->value();
      if (!value) return false;
      obj[key] = std::move(*value);
      return true;
    });
    if (!ok) return std::nullopt;
    skip_space();
    if (i_ != s_.size()) return std::nullopt;
    return obj;
  }

 protected:
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void skip_space() {
    while (i_ < s_.size() && is_json_space(s_[i_])) ++i_;
  }

  std::optional<json::Json> value() {
    if (peek('[') || peek('{')) {
      const std::size_t start = i_;
      if (!skip_nested()) return std::nullopt;
      return json::parse_lenient(s_.substr(start, i_ - start));
    }
    return scalar();
  }

  // A value other than an array or object at i_: strings, plain unsigned
  // integers and literals are read directly, other numbers by the general
  // parser.
  std::optional<json::Json> scalar() {
    if (i_ >= s_.size()) return std::nullopt;
    if (s_[i_] == '"') {
      std::string text;
      if (!string(text)) return std::nullopt;
      return json::Json(std::move(text));
    }
    if (auto n = plain_unsigned()) return json::Json(*n);
    if (literal("true")) return json::Json(true);
    if (literal("false")) return json::Json(false);
    if (literal("null")) return json::Json(nullptr);
    // A number or a literal: the run of characters either may contain.
    const std::size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-' ||
                              s_[i_] == '+' || s_[i_] == '.')) {
      ++i_;
    }
    if (i_ == start) return std::nullopt;
    return json::parse_lenient(s_.substr(start, i_ - start));
  }

  // Reads the members of an object at i_, handing each key (in key_) to
  // `member` with i_ at its value.
  template <class F>
  bool members(F&& member) {
    if (!peek('{')) return false;
    ++i_;
    skip_space();
    if (peek('}')) {
      ++i_;
      return true;
    }
    for (;;) {
      skip_space();
      key_.clear();
      if (!string(key_)) return false;
      skip_space();
      if (!peek(':')) return false;
      ++i_;
      skip_space();
      if (!member(std::string_view(key_))) return false;
      skip_space();
      if (peek(',')) {
        ++i_;
        continue;
      }
      if (!peek('}')) return false;
      ++i_;
      return true;
    }
  }

  // An unsigned integer without sign, fraction or exponent that fits 64
  // bits (what the general parser stores as unsigned); nullopt leaves i_.
  std::optional<std::uint64_t> plain_unsigned() {
    std::size_t k = i_;
    std::uint64_t v = 0;
    while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') {
      const auto digit = static_cast<std::uint64_t>(s_[k] - '0');
      if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
      v = v * 10 + digit;
      ++k;
    }
    if (k == i_ || (s_[i_] == '0' && k - i_ > 1)) return std::nullopt;
    if (k < s_.size() &&
        (s_[k] == '.' || s_[k] == 'e' || s_[k] == 'E' || std::isalnum(static_cast<unsigned char>(s_[k])))) {
      return std::nullopt;
    }
    i_ = k;
    return v;
  }

  // The literal `word` not followed by a letter or digit; advances past it.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    const std::size_t k = i_ + word.size();
    if (k < s_.size() && std::isalnum(static_cast<unsigned char>(s_[k]))) return false;
    i_ = k;
    return true;
  }

  // Moves past a bracketed value, matching brackets outside strings; the
  // general parser checks the text itself. Fails when the value would take
  // the line deeper than kMaxLineDepth, so nothing downstream (parsing,
  // copying, writing the value back) recurses without bound.
  bool skip_nested() {
    int depth = 0;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        if (!skip_string()) return false;
        continue;
      }
      ++i_;
      if (c == '[' || c == '{') {
        // The line's own object is the first level.
        if (++depth >= kMaxLineDepth) return false;
      } else if (c == ']' || c == '}') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  bool skip_string() {
    ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      i_ += c == '\\' ? 2 : 1;
    }
    return false;
  }

  // Reads a string at i_ into `out`, checking escapes, control characters
  // and UTF-8 as the general parser does.
  bool string(std::string& out) {
    if (!peek('"')) return false;
    const std::size_t start = i_ + 1;
    StringShape shape;
    const std::size_t end = closing_quote(start, shape);
    if (end == std::string_view::npos || shape.control) return false;
    const std::string_view raw = s_.substr(start, end - start);
    // Escapes are ASCII: the raw text is valid UTF-8 exactly when the text
    // between them is.
    if (shape.non_ascii && !text::is_valid_utf8(raw)) return false;
    // Decoding never makes a string longer than its JSON text less one byte
    // per escape (every escape is at least two bytes of text and decodes to
    // at most one byte less): room for that is made once, so the string
    // neither grows piece by piece nor keeps much more room than it holds.
    out.reserve(out.size() + (raw.size() - shape.escapes));
    // Runs of plain text are copied whole, each escape is decoded (a
    // surrogate pair's two escapes at once).
    std::size_t k = start;
    std::size_t left = shape.escapes;
    while (left > 0) {
      const void* backslash = std::memchr(s_.data() + k, '\\', end - k);
      if (backslash == nullptr) break;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(backslash) - s_.data());
      out.append(s_.substr(k, at - k));
      if (const char plain = json::simple_escape(s_[at + 1])) {
        out.push_back(plain);
        k = at + 2;
        --left;
        continue;
      }
      k = at;
      if (!json::decode_escape(s_, k, out)) return false;
      // A surrogate pair is two escapes.
      left -= std::min<std::size_t>(left, k - at > 6 ? 2 : 1);
    }
    out.append(s_.substr(k, end - k));
    i_ = end + 1;
    return true;
  }

  // What closing_quote saw before the quote: the backslashes that start an
  // escape, and whether a control character or a byte above 0x7F occurs
  // (other than right after a backslash, where it makes the escape fail).
  struct StringShape {
    std::size_t escapes = 0;
    bool control = false;
    bool non_ascii = false;
  };

  // Position of the '"' that ends a string whose text starts at `from`
  // (escaped characters skipped), or npos; one pass, 16 bytes at a time.
  std::size_t closing_quote(std::size_t from, StringShape& shape) const {
    std::size_t k = from;
    for (;;) {
#if defined(__SSE2__)
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i space = _mm_set1_epi8(0x20);
      while (k + 16 <= s_.size()) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + k));
        const auto stops = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
        // Bytes above 0x7F have their top bit set; a signed comparison flags
        // them together with the control characters.
        const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
        const auto control = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, space))) & ~high;
        const unsigned before = stops == 0 ? 0xFFFFu : (1u << __builtin_ctz(stops)) - 1;
        shape.control |= (control & before) != 0;
        shape.non_ascii |= (high & before) != 0;
        if (stops != 0) {
          k += static_cast<std::size_t>(__builtin_ctz(stops));
          break;
        }
        k += 16;
      }
#endif
      while (k < s_.size() && s_[k] != '"' && s_[k] != '\\') {
        const auto c = static_cast<unsigned char>(s_[k]);
        if (c < 0x20) shape.control = true;
        if (c >= 0x80) shape.non_ascii = true;
        ++k;
      }
      if (k >= s_.size()) return std::string_view::npos;
      if (s_[k] == '"') return k;
      ++shape.escapes;
      k += 2;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string key_;  // the key members() is reading, reused
};

// Reads a line of the shape message_line writes straight into a message.
// Whatever else it meets (a key it does not know, a repeated key, a field of
// an unexpected type, a malformed value) makes it give up, and the caller
// reads the line the general way; so wherever it answers, its answer is the
// general reading's.
class MessageReader : private Reader {
 public:
  explicit MessageReader(std::string_view s) : Reader(s) {}

  // Reads the line into `m`, a default-constructed message.
  bool message(HistoryMessage& m) {
    skip_space();
    unsigned seen = 0;
    std::uint64_t timestamp = 0;
    const bool ok = members([&](std::string_view key) {
      const Field field = field_of(key);
      if (field == Field::Unknown || (seen & bit(field)) != 0) return false;
      seen |= bit(field);
      return field_value(field, m, timestamp);
    });
    if (!ok) return false;
    skip_space();
    if (i_ != s_.size() || (seen & bit(Field::Role)) == 0) return false;
    m.timestamp = timestamp_from_ms(timestamp);
    return true;
  }

 private:
  enum class Field {
    Role,
    Content,
    DisplayContent,
    Importance,
    Success,
    TimestampMs,
    TokenCount,
    ToolCallId,
    ToolCalls,
    Unknown
  };
  static unsigned bit(Field f) { return 1u << static_cast<unsigned>(f); }

  static Field field_of(std::string_view key) {
    if (key == "role") return Field::Role;
    if (key == "content") return Field::Content;
    if (key == "display_content") return Field::DisplayContent;
    if (key == "importance") return Field::Importance;
    if (key == "success") return Field::Success;
    if (key == "timestamp_ms") return Field::TimestampMs;
    if (key == "token_count") return Field::TokenCount;
    if (key == "tool_call_id") return Field::ToolCallId;
    if (key == "tool_calls") return Field::ToolCalls;
    return Field::Unknown;
  }

  bool field_value(Field field, HistoryMessage& m, std::uint64_t& timestamp) {
    switch (field) {
      case Field::Role:
        return string(m.role);
      case Field::Content:
        return string(m.content);
      case Field::DisplayContent:
        return string(m.display_content.emplace());
      case Field::ToolCallId:
        return string(m.tool_call_id.emplace());
      case Field::Importance: {
        std::string name;
        if (!string(name)) return false;
        m.importance = parse_importance(name).value_or(MessageImportance::Low);
        return true;
      }
      case Field::Success:
        if (literal("true")) {
          m.success = true;
        } else if (literal("false")) {
          m.success = false;
        } else {
          return false;
        }
        return true;
      case Field::TimestampMs:
      case Field::TokenCount: {
        auto n = plain_unsigned();
        if (!n) return false;
        (field == Field::TimestampMs ? timestamp : m.token_count) = *n;
        return true;
      }
      case Field::ToolCalls:
        return tool_calls(m.tool_calls.emplace());
      case Field::Unknown:
        break;
    }
    return false;
  }

  // [ {"function":{"arguments":…,"name":"…"},"id":"…","type":"…"}, … ]
  // with the keys of each object in any order.
  bool tool_calls(std::vector<HistoryToolCall>& calls) {
    if (!peek('[')) return false;
    ++i_;
    skip_space();
    if (peek(']')) {
      ++i_;
      return true;
    }
    for (;;) {
      skip_space();
      if (!tool_call(calls.emplace_back())) return false;
      skip_space();
      if (peek(',')) {
        ++i_;
        continue;
      }
      if (!peek(']')) return false;
      ++i_;
      return true;
    }
  }

  bool tool_call(HistoryToolCall& call) {
    unsigned seen = 0;
    const bool ok = members([&](std::string_view key) {
      const auto once = [&](unsigned flag) {
        if ((seen & flag) != 0) return false;
        seen |= flag;
        return true;
      };
      if (key == "id") return once(1) && string(call.id);
      if (key == "type") return once(2) && string(call.type);
      if (key == "function") return once(4) && function(call.function);
      return false;
    });
    return ok && seen == 7;
  }

  bool function(HistoryFunctionCall& function) {
    unsigned seen = 0;
    const bool ok = members([&](std::string_view key) {
      if (key == "name" && (seen & 1) == 0) {
        seen |= 1;
        return string(function.name);
      }
      if (key == "arguments" && (seen & 2) == 0) {
        seen |= 2;
        auto value = this->value(kToolArgumentsDepth);
        if (!value) return false;
        function.arguments = std::move(*value);
        return true;
      }
      return false;
    });
    return ok && seen == 3;
  }

  // A JSON value `depth` levels deep (the line's own object is level 1),
  // built as the general lenient parse builds it: numbers other than plain
  // unsigned integers go through the general parser, later duplicate keys
  // win. Gives up on values nested deeper than kMaxLineDepth.
  std::optional<json::Json> value(int depth) {
    if (peek('[') || peek('{')) {
      if (depth > kMaxLineDepth) return std::nullopt;
      return peek('[') ? array(depth) : object(depth);
    }
    return scalar();
  }

  std::optional<json::Json> array(int depth) {
    ++i_;
    json::Json out = json::Json::array();
    skip_space();
    if (peek(']')) {
      ++i_;
      return out;
    }
    for (;;) {
      skip_space();
      auto element = value(depth + 1);
      if (!element) return std::nullopt;
      out.push_back(std::move(*element));
      skip_space();
      if (peek(',')) {
        ++i_;
        continue;
      }
      if (!peek(']')) return std::nullopt;
      ++i_;
      return out;
    }
  }

  std::optional<json::Json> object(int depth) {
    json::Json out = json::Json::object();
    std::string key;
    const bool ok = members([&](std::string_view k) {
      key.assign(k);
      auto element = value(depth + 1);
      if (!element) return false;
      out[key] = std::move(*element);
      return true;
    });
    if (!ok) return std::nullopt;
    return out;
  }

  // The arguments sit in the function object, in a call, in the tool_calls
  // array, in the line's object.
  static constexpr int kToolArgumentsDepth = 5;
};

}  // namespace

std::optional<HistoryMessage> read_message_line(std::string_view line) {
  std::optional<HistoryMessage> m(std::in_place);
  if (!MessageReader(line).message(*m)) m.reset();
  return m;
}

bool read_message_line_into(std::string_view line, HistoryMessage& out) {
  return MessageReader(line).message(out);
}

std::optional<json::Json> parse_object_line(std::string_view line) { return Reader(line).object_line(); }

}  // namespace torvik::session
