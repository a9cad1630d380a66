#include "llm/chat_response.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "utils/json.h"
#include "utils/text.h"

namespace torvik::llm {
namespace {

using json::Json;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

const Json* find(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The value of a required key; it must be present and not null.
Result<const Json*> required(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return failf("missing field \"{}\"", key);
  if (v->is_null()) return failf("field \"{}\" must not be null", key);
  return v;
}

// The value of an optional key, or nullptr when missing or null.
const Json* optional(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  return (v && !v->is_null()) ? v : nullptr;
}

Status expect_object(const Json& v, std::string_view what) {
  if (!v.is_object()) return failf("{} must be an object", what);
  return {};
}

Status expect_array(const Json& v, std::string_view key) {
  if (!v.is_array()) return failf("field \"{}\" must be an array", key);
  return {};
}

Result<std::uint32_t> read_u32(const Json& obj, std::string_view key) {
  JUVO_ASSIGN_OR_RETURN(auto v, json::get_uint(obj, key, kU32Max));
  return static_cast<std::uint32_t>(v);
}

Result<OpenRouterUsage> read_usage(const Json& v) {
  JUVO_TRY(expect_object(v, "field \"usage\""));
  OpenRouterUsage usage;
  JUVO_ASSIGN_OR_RETURN(usage.prompt_tokens, read_u32(v, "prompt_tokens"));
  JUVO_ASSIGN_OR_RETURN(usage.completion_tokens, read_u32(v, "completion_tokens"));
  JUVO_ASSIGN_OR_RETURN(usage.total_tokens, read_u32(v, "total_tokens"));
  return usage;
}

Result<std::optional<OpenRouterUsage>> read_optional_usage(const Json& obj) {
  const Json* v = optional(obj, "usage");
  if (!v) return std::optional<OpenRouterUsage>{};
  JUVO_ASSIGN_OR_RETURN(auto usage, read_usage(*v));
  return std::optional<OpenRouterUsage>(usage);
}

Result<OpenRouterToolCall> read_tool_call(const Json& v) {
  JUVO_TRY(expect_object(v, "a tool call"));
  OpenRouterToolCall call;
  JUVO_ASSIGN_OR_RETURN(call.id, json::get_string(v, "id"));
  JUVO_ASSIGN_OR_RETURN(call.call_type, json::get_string(v, "type"));
  JUVO_ASSIGN_OR_RETURN(const Json* fn, required(v, "function"));
  JUVO_TRY(expect_object(*fn, "field \"function\""));
  JUVO_ASSIGN_OR_RETURN(call.function.name, json::get_string(*fn, "name"));
  JUVO_ASSIGN_OR_RETURN(call.function.arguments, json::get_string(*fn, "arguments"));
  return call;
}

Result<OpenRouterChoice> read_choice(const Json& v) {
  JUVO_TRY(expect_object(v, "a choice"));
  OpenRouterChoice choice;
  JUVO_ASSIGN_OR_RETURN(const Json* msg, required(v, "message"));
  const Json& m = *msg;
  JUVO_TRY(expect_object(m, "field \"message\""));
  JUVO_ASSIGN_OR_RETURN(choice.message.role, json::get_string(m, "role"));
  JUVO_ASSIGN_OR_RETURN(choice.message.content, json::get_optional_string(m, "content"));
  if (const Json* calls = optional(m, "tool_calls")) {
    JUVO_TRY(expect_array(*calls, "tool_calls"));
    std::vector<OpenRouterToolCall> list;
    list.reserve(calls->size());
    for (const Json& c : *calls) {
      JUVO_ASSIGN_OR_RETURN(auto call, read_tool_call(c));
      list.push_back(std::move(call));
    }
    choice.message.tool_calls = std::move(list);
  }
  JUVO_ASSIGN_OR_RETURN(choice.finish_reason, json::get_string(v, "finish_reason"));
  return choice;
}

Result<StreamToolCall> read_stream_tool_call(const Json& v) {
  JUVO_TRY(expect_object(v, "a tool call fragment"));
  StreamToolCall call;
  JUVO_ASSIGN_OR_RETURN(call.index, json::get_uint(v, "index"));
  JUVO_ASSIGN_OR_RETURN(call.id, json::get_optional_string(v, "id"));
  if (const Json* fn = optional(v, "function")) {
    JUVO_TRY(expect_object(*fn, "field \"function\""));
    StreamFunctionCall function;
    JUVO_ASSIGN_OR_RETURN(function.name, json::get_optional_string(*fn, "name"));
    JUVO_ASSIGN_OR_RETURN(function.arguments, json::get_optional_string(*fn, "arguments"));
    call.function = std::move(function);
  }
  return call;
}

Result<StreamChoice> read_stream_choice(const Json& v) {
  JUVO_TRY(expect_object(v, "a choice"));
  StreamChoice choice;
  JUVO_ASSIGN_OR_RETURN(const Json* delta, required(v, "delta"));
  const Json& d = *delta;
  JUVO_TRY(expect_object(d, "field \"delta\""));
  JUVO_ASSIGN_OR_RETURN(choice.delta.content, json::get_optional_string(d, "content"));
  if (const Json* calls = optional(d, "tool_calls")) {
    JUVO_TRY(expect_array(*calls, "tool_calls"));
    std::vector<StreamToolCall> list;
    list.reserve(calls->size());
    for (const Json& c : *calls) {
      JUVO_ASSIGN_OR_RETURN(auto call, read_stream_tool_call(c));
      list.push_back(std::move(call));
    }
    choice.delta.tool_calls = std::move(list);
  }
  JUVO_ASSIGN_OR_RETURN(choice.finish_reason, json::get_optional_string(v, "finish_reason"));
  return choice;
}

// Reads the "choices" array of `root` with `read_one` for each element.
template <class T, class F>
Result<std::vector<T>> read_choices(const Json& root, F read_one) {
  JUVO_ASSIGN_OR_RETURN(const Json* arr, required(root, "choices"));
  JUVO_TRY(expect_array(*arr, "choices"));
  std::vector<T> out;
  out.reserve(arr->size());
  for (const Json& c : *arr) {
    JUVO_ASSIGN_OR_RETURN(auto one, read_one(c));
    out.push_back(std::move(one));
  }
  return out;
}

// `error` as a Protocol error: whatever the reader's kind, an answer we
// cannot read is the peer's fault. Message and context lines are kept.
Error as_protocol_error(const Error& error) { return error.with_code(ErrorCode::Protocol); }

// Reads a whole reply or one stream chunk (`what` names it in errors): an
// object with "choices" read by `read_one` and an optional "usage".
template <class Reply, class Choice, class F>
Result<Reply> read_reply(std::string_view text, std::string_view what, F read_one) {
  JUVO_ASSIGN_OR_RETURN(auto root, json::parse_strict(text));
  JUVO_TRY(expect_object(root, what));
  Reply reply;
  JUVO_ASSIGN_OR_RETURN(reply.choices, read_choices<Choice>(root, read_one));
  JUVO_ASSIGN_OR_RETURN(reply.usage, read_optional_usage(root));
  return reply;
}

}  // namespace

Result<OpenRouterResponse> parse_chat_response(std::string_view text) {
  auto reply = read_reply<OpenRouterResponse, OpenRouterChoice>(text, "the reply", read_choice);
  if (!reply) {
    // Bytes that are not UTF-8, and half a character alone, read as U+FFFD,
    // as in a streamed reply.
    std::optional<std::string> lossy;
    if (!text::is_valid_utf8(text)) lossy = text::utf8_lossy(text);
    const std::string_view whole = lossy ? std::string_view(*lossy) : text;
    std::optional<std::string> mended = mend_lone_surrogates(whole);
    if (mended || lossy) {
      const std::string_view again_text = mended ? std::string_view(*mended) : whole;
      if (auto again = read_reply<OpenRouterResponse, OpenRouterChoice>(again_text, "the reply", read_choice))
        return again;
    }
    return fail(as_protocol_error(reply.error()));
  }
  return reply;
}

Result<OpenRouterStreamResponse> parse_stream_chunk(std::string_view text) {
  auto chunk = read_reply<OpenRouterStreamResponse, StreamChoice>(text, "the chunk", read_stream_choice);
  if (!chunk) return fail(as_protocol_error(chunk.error()));
  return chunk;
}

namespace {

// The code unit of the escape "\\uXXXX" at `p` (end `end`), or nullopt.
std::optional<char32_t> unicode_escape(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return std::nullopt;
  char32_t unit = 0;
  for (int k = 2; k < 6; ++k) {
    const int d = text::hex_digit(p[k]);
    if (d < 0) return std::nullopt;
    unit = unit * 16 + static_cast<char32_t>(d);
  }
  return unit;
}

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// mend_split_surrogates, where `may_hold` tells whether a first half that
// ends a string may be held for the next text, and mend_lone_surrogates
// (never held).
std::optional<SurrogateMend> mend_surrogates(std::string_view data, std::optional<char32_t> held,
                                             bool may_hold) {
  // Only a text that holds a surrogate escape can need mending.
  bool any = false;
  for (std::size_t at = data.find("\\u"); at != std::string_view::npos; at = data.find("\\u", at + 2)) {
    if (auto unit = unicode_escape(data.data() + at, data.data() + data.size());
        unit && (is_high_surrogate(*unit) || is_low_surrogate(*unit))) {
      any = true;
      break;
    }
  }
  if (!any) return std::nullopt;

  SurrogateMend mend;
  std::string& out = mend.text;
  out.reserve(data.size() + 16);
  std::size_t held_at = std::string::npos;  // where the half now held was taken out
  bool changed = false;
  bool in_string = false;
  const char* const end = data.data() + data.size();
  const char* string_start = nullptr;  // the first byte inside the open string
  for (const char* p = data.data(); p < end;) {
    const char c = *p;
    if (!in_string) {
      if (c == '"') {
        in_string = true;
        string_start = p + 1;
      }
      out.push_back(c);
      ++p;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++p;
      continue;
    }
    if (c != '\\' || end - p < 2) {
      out.push_back(c);
      ++p;
      continue;
    }
    const auto unit = unicode_escape(p, end);
    if (!unit || !(is_high_surrogate(*unit) || is_low_surrogate(*unit))) {
      // Any other escape is copied whole, so that an escaped quote does not
      // end the string.
      const std::size_t n = unit ? 6 : 2;
      out.append(p, n);
      p += n;
      continue;
    }
    if (is_high_surrogate(*unit)) {
      if (auto low = unicode_escape(p + 6, end); low && is_low_surrogate(*low)) {
        out.append(p, 12);  // a whole pair
        p += 12;
        continue;
      }
      changed = true;
      if (may_hold && p + 6 < end && p[6] == '"') {
        // The first half of a character that the next piece completes.
        if (held_at != std::string::npos) out.insert(held_at, "\\ufffd");
        held_at = out.size();
        mend.held = *unit;
      } else {
        out += "\\ufffd";
      }
      p += 6;
      continue;
    }
    // A second half alone: it completes the half held from the last piece
    // when it begins this piece's string.
    changed = true;
    if (p == string_start && held && !mend.joined) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(*held));
      out.append(p, 6);
      mend.joined = true;
    } else {
      out += "\\ufffd";
    }
    p += 6;
  }
  if (!changed) return std::nullopt;
  return mend;
}

}  // namespace

std::optional<SurrogateMend> mend_split_surrogates(std::string_view data, std::optional<char32_t> held) {
  return mend_surrogates(data, held, true);
}

std::optional<std::string> mend_lone_surrogates(std::string_view data) {
  auto mend = mend_surrogates(data, std::nullopt, false);
  if (!mend) return std::nullopt;
  return std::move(mend->text);
}

}  // namespace torvik::llm
