#include "llm/chat_response.h"

#include <limits>

#include "utils/json.h"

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
  if (!reply) return fail(as_protocol_error(reply.error()));
  return reply;
}

Result<OpenRouterStreamResponse> parse_stream_chunk(std::string_view text) {
  auto chunk = read_reply<OpenRouterStreamResponse, StreamChoice>(text, "the chunk", read_stream_choice);
  if (!chunk) return fail(as_protocol_error(chunk.error()));
  return chunk;
}

}  // namespace torvik::llm
