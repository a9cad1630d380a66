#include "llm/chat_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "llm/http_error.h"
#include "utils/encoding.h"
#include "utils/json.h"
#include "utils/json_escape.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::llm {

void ToolCallMerger::merge(const StreamToolCall& fragment) {
  PartialToolCall& entry = partial_[fragment.index];
  if (fragment.id) entry.id = *fragment.id;
  if (fragment.function) {
    if (fragment.function->name && !fragment.function->name->empty()) entry.name = *fragment.function->name;
    if (fragment.function->arguments) entry.arguments += *fragment.function->arguments;
  }
}

void ToolCallMerger::merge(std::uint64_t index, std::optional<std::string_view> id, bool has_function,
                           std::optional<std::string_view> name, std::optional<std::string_view> arguments) {
  PartialToolCall& entry = partial_[index];
  if (id) entry.id.assign(*id);
  if (has_function) {
    if (name && !name->empty()) entry.name.assign(*name);
    if (arguments) entry.arguments.append(*arguments);
  }
}

std::vector<OpenRouterToolCall> ToolCallMerger::calls() const {
  std::vector<OpenRouterToolCall> out;
  out.reserve(partial_.size());
  for (const auto& [index, p] : partial_) {
    out.push_back(OpenRouterToolCall{p.id, "function", FunctionCall{p.name, p.arguments}});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reading a chunk in place.

namespace {

// Nesting the fast reader follows before leaving a text to the general
// reader (whose limit is 128 levels).
constexpr int kScanMaxDepth = 64;
// Keys of one object checked against each other for repeats; larger objects
// go to the general reader.
constexpr std::size_t kScanMaxKeys = 64;
// Numbers longer than this go to the general reader.
constexpr std::size_t kScanMaxNumber = 64;

// A recursive-descent reader of one chunk text. Every method returns false
// as soon as the text leaves the forms it reads, without saying why.
class ChunkScanner {
 public:
  ChunkScanner(std::string_view text, ChunkView& out, std::string& scratch)
      : p_(text.data()),
        end_(text.data() + text.size()),
        out_(out),
        scratch_(scratch),
        keys_(out.open_keys) {}

  bool scan() {
    out_.choices.clear();
    out_.fragments.clear();
    out_.usage.reset();
    keys_.clear();
    scratch_.clear();
    // Decoded strings are never longer than their text, so this capacity
    // keeps every view into scratch_ valid.
    scratch_.reserve(static_cast<std::size_t>(end_ - p_));
    scratch_data_ = scratch_.data();
    skip_space();
    bool have_choices = false;
    bool ok = object([&](std::string_view key) {
      if (key == "choices") {
        have_choices = true;
        return array([&] { return choice(); });
      }
      if (key == "usage") return null() || usage();
      return skip_value();
    });
    skip_space();
    return ok && have_choices && p_ == end_ && scratch_.data() == scratch_data_;
  }

 private:
  bool choice() {
    ChunkView::Choice entry;
    bool have_delta = false;
    bool ok = object([&](std::string_view key) {
      if (key == "delta") {
        have_delta = true;
        return delta(entry);
      }
      if (key == "finish_reason") {
        std::string_view ignored;
        return null() || string(ignored);
      }
      return skip_value();
    });
    if (!ok || !have_delta) return false;
    out_.choices.push_back(entry);
    return true;
  }

  bool delta(ChunkView::Choice& entry) {
    return object([&](std::string_view key) {
      if (key == "content") return optional_string(entry.content);
      if (key == "tool_calls") {
        if (null()) return true;
        entry.has_tool_calls = true;
        entry.first_fragment = out_.fragments.size();
        bool ok = array([&] { return fragment(); });
        entry.end_fragment = out_.fragments.size();
        return ok;
      }
      return skip_value();
    });
  }

  bool fragment() {
    ChunkView::Fragment entry;
    bool have_index = false;
    bool ok = object([&](std::string_view key) {
      if (key == "index") {
        have_index = true;
        return unsigned_number(UINT64_MAX, entry.index);
      }
      if (key == "id") return optional_string(entry.id);
      if (key == "function") {
        if (null()) return true;
        entry.has_function = true;
        return object([&](std::string_view fkey) {
          if (fkey == "name") return optional_string(entry.name);
          if (fkey == "arguments") return optional_string(entry.arguments);
          return skip_value();
        });
      }
      return skip_value();
    });
    if (!ok || !have_index) return false;
    out_.fragments.push_back(entry);
    return true;
  }

  bool usage() {
    OpenRouterUsage usage;
    int have = 0;
    bool ok = object([&](std::string_view key) {
      std::uint32_t* field = key == "prompt_tokens"       ? &usage.prompt_tokens
                             : key == "completion_tokens" ? &usage.completion_tokens
                             : key == "total_tokens"      ? &usage.total_tokens
                                                          : nullptr;
      if (!field) return skip_value();
      std::uint64_t value = 0;
      if (!unsigned_number(UINT32_MAX, value)) return false;
      *field = static_cast<std::uint32_t>(value);
      ++have;
      return true;
    });
    if (!ok || have != 3) return false;
    out_.usage = usage;
    return true;
  }

  // ----- the general grammar

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // An object; `on_key(key)` reads the value that follows the key. Keys
  // given twice refuse the object.
  template <class OnKey>
  bool object(OnKey&& on_key) {
    if (p_ == end_ || *p_ != '{' || ++depth_ > kScanMaxDepth) return false;
    ++p_;
    const std::size_t base = keys_.size();
    // One bit per key shape (length and end bytes) seen in this object: a
    // key whose bit is clear cannot repeat an earlier one.
    std::uint64_t shapes = 0;
    bool ok = false;
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      ok = true;
    } else {
      while (true) {
        std::string_view key;
        if (p_ == end_ || *p_ != '"' || !string(key)) break;
        if (keys_.size() - base >= kScanMaxKeys) break;
        const std::uint64_t shape = std::uint64_t{1}
                                    << ((key.size() * 7 +
                                         (key.empty() ? 0u : static_cast<unsigned char>(key.back()))) &
                                        63);
        if ((shapes & shape) != 0 &&
            std::find(keys_.begin() + static_cast<std::ptrdiff_t>(base), keys_.end(), key) != keys_.end())
          break;
        shapes |= shape;
        keys_.push_back(key);
        skip_space();
        if (p_ == end_ || *p_ != ':') break;
        ++p_;
        skip_space();
        if (!on_key(key)) break;
        skip_space();
        if (p_ == end_) break;
        if (*p_ == '}') {
          ++p_;
          ok = true;
          break;
        }
        if (*p_ != ',') break;
        ++p_;
        skip_space();
      }
    }
    keys_.resize(base);
    --depth_;
    return ok;
  }

  // An array; `on_element()` reads each element.
  template <class OnElement>
  bool array(OnElement&& on_element) {
    if (p_ == end_ || *p_ != '[' || ++depth_ > kScanMaxDepth) return false;
    ++p_;
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    while (true) {
      if (!on_element()) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        --depth_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
  }

  bool null() {
    if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
      p_ += 4;
      return true;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool optional_string(std::optional<std::string_view>& out) {
    if (null()) {
      out.reset();
      return true;
    }
    std::string_view text;
    if (!string(text)) return false;
    out = text;
    return true;
  }

  // A string; `out` views the text in place when it has no escape, else its
  // decoded form in scratch_. Runs of plain text are found sixteen bytes at
  // a time and copied whole; each escape is decoded where it stands.
  bool string(std::string_view& out) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    p_ = json::find_string_stop(p_, end_);
    if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
    if (*p_ == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    const std::size_t from = scratch_.size();
    scratch_.append(start, static_cast<std::size_t>(p_ - start));
    while (true) {
      if (!escape()) return false;
      const char* run = p_;
      p_ = json::find_string_stop(p_, end_);
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      scratch_.append(run, static_cast<std::size_t>(p_ - run));
      if (*p_ == '"') break;
    }
    ++p_;
    out = std::string_view(scratch_).substr(from);
    return true;
  }

  // The escape at p_ (a backslash), decoded onto scratch_.
  bool escape() {
    if (end_ - p_ >= 2) {
      if (const char plain = json::simple_escape(p_[1])) {
        scratch_.push_back(plain);
        p_ += 2;
        return true;
      }
    }
    const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
    std::size_t pos = 0;
    if (!json::decode_escape(rest, pos, scratch_)) return false;
    p_ += pos;
    return true;
  }

  // A number: '-'? int frac?; exponents are left to the general reader.
  // `digits_only` tells whether it was a plain unsigned integer.
  bool number(bool& digits_only) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    digits_only = *start != '-';
    if (p_ < end_ && *p_ == '.') {
      digits_only = false;
      ++p_;
      const char* frac = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == frac) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) return false;
    return static_cast<std::size_t>(p_ - start) <= kScanMaxNumber;
  }

  // A whole number from 0 to `max` written as plain digits.
  bool unsigned_number(std::uint64_t max, std::uint64_t& value) {
    const char* start = p_;
    bool digits_only = false;
    if (!number(digits_only) || !digits_only || p_ - start > 19) return false;
    value = 0;
    for (const char* d = start; d < p_; ++d) value = value * 10 + static_cast<std::uint64_t>(*d - '0');
    return value <= max;
  }

  bool skip_value() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object([&](std::string_view) { return skip_value(); });
      case '[':
        return array([&] { return skip_value(); });
      case '"': {
        std::string_view ignored;
        return string(ignored);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return null();
      default: {
        bool digits_only = false;
        return number(digits_only);
      }
    }
  }

  const char* p_;
  const char* const end_;
  ChunkView& out_;
  std::string& scratch_;
  const char* scratch_data_ = nullptr;
  int depth_ = 0;
  std::vector<std::string_view>& keys_;  // keys of the open objects, innermost last
};

}  // namespace

bool scan_stream_chunk(std::string_view text, ChunkView& out, std::string& scratch) {
  return ChunkScanner(text, out, scratch).scan();
}

// ---------------------------------------------------------------------------

Error service_error(const nlohmann::json& error_value, int status, std::string_view body) {
  int code = status;
  if (error_value.is_object()) {
    auto it = error_value.find("code");
    if (it != error_value.end() && json::is_int_in_range(*it, 100, 599)) code = it->get<int>();
  }
  return llm_http_error(code, body);
}

namespace {

// The replacement character, for half a character that stays alone.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

namespace {

// The "error" value of a JSON object text, when it has a non-null one.
std::optional<nlohmann::json> error_object(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("error");
  if (it == value.end() || it->is_null()) return std::nullopt;
  return *it;
}

}  // namespace

ChatStreamReader::ChatStreamReader(int status, ContentHandler on_content, std::string_view log_target)
    : status_(status),
      on_content_(std::move(on_content)),
      log_target_(log_target),
      decoder_([this](std::string_view data) { return on_data(data); }) {}

Status ChatStreamReader::feed(std::string_view bytes) {
  if (error_) return std::unexpected(*error_);
  if (keep_raw_) raw_.append(bytes);
  decoder_.feed(bytes);
  if (keep_raw_ && decoder_.data_lines() > 0) {
    keep_raw_ = false;
    raw_.clear();
    raw_.shrink_to_fit();
  }
  if (error_) return std::unexpected(*error_);
  return {};
}

bool ChatStreamReader::read_chunk(std::string_view data) {
  if (scan_stream_chunk(data, chunk_, scratch_)) {
    apply(chunk_);
    return true;
  }
  auto chunk = parse_stream_chunk(data);
  if (!chunk) return false;
  apply(*chunk);
  return true;
}

void ChatStreamReader::show_text(std::string_view piece) {
  reply_.content.append(piece);
  if (on_content_) on_content_(piece);
}

void ChatStreamReader::release_held_half() {
  if (!held_half_) return;
  held_half_.reset();
  show_text(kReplacement);
}

bool ChatStreamReader::on_data(std::string_view data) {
  if (data == "[DONE]") return true;
  log::trace(log_target_, "LLM 流式响应数据: {}", data);
  if (read_chunk(data)) return true;
  // A service that cuts its text by UTF-16 units sends the two halves of a
  // character in two chunks, each a surrogate escape that JSON readers
  // refuse alone: the first half is held and joined with the second.
  if (auto mend = mend_split_surrogates(data, held_half_)) {
    if (mend->joined) held_half_.reset();
    release_held_half();
    if (read_chunk(mend->text)) {
      held_half_ = mend->held;
      return true;
    }
  }
  // Not a chunk: a service error object ends the stream, anything else is
  // dropped.
  if (auto value = json::parse_strict(data)) {
    if (auto err = error_object(*value)) {
      error_ = service_error(*err, status_, data);
      return false;
    }
  }
  return true;
}

void ChatStreamReader::apply(const OpenRouterStreamResponse& chunk) {
  for (const StreamChoice& choice : chunk.choices) {
    if (choice.delta.content) {
      if (!choice.delta.content->empty()) release_held_half();
      show_text(*choice.delta.content);
    }
    if (choice.delta.tool_calls) {
      for (const StreamToolCall& fragment : *choice.delta.tool_calls) merger_.merge(fragment);
    }
  }
  if (chunk.usage) reply_.usage = chunk.usage;
}

void ChatStreamReader::apply(const ChunkView& chunk) {
  for (const ChunkView::Choice& choice : chunk.choices) {
    if (choice.content) {
      if (!choice.content->empty()) release_held_half();
      show_text(*choice.content);
    }
    if (choice.has_tool_calls) {
      for (std::size_t i = choice.first_fragment; i < choice.end_fragment; ++i) {
        const ChunkView::Fragment& f = chunk.fragments[i];
        merger_.merge(f.index, f.id, f.has_function, f.name, f.arguments);
      }
    }
  }
  if (chunk.usage) reply_.usage = chunk.usage;
}

Result<StreamedReply> ChatStreamReader::finish() {
  if (error_) return std::unexpected(*error_);
  release_held_half();
  if (keep_raw_ && decoder_.data_lines() == 0) {
    // The service answered with one JSON value instead of events, read as a
    // plain answer is (bytes that are not UTF-8, and half a character
    // alone, are U+FFFD).
    const std::string whole = text::utf8_lossy(raw_);
    const std::optional<std::string> mended = mend_lone_surrogates(whole);
    const std::string_view body = mended ? std::string_view(*mended) : std::string_view(whole);
    if (auto value = json::parse_strict(body)) {
      if (auto err = error_object(*value)) return std::unexpected(service_error(*err, status_, raw_));
      if (auto plain = parse_chat_response(body)) {
        StreamedReply reply;
        reply.plain = std::move(*plain);
        return reply;
      }
    }
  }
  reply_.tool_calls = merger_.calls();
  return std::move(reply_);
}

}  // namespace torvik::llm
