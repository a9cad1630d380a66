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
  auto v = json::get_uint(obj, key, kU32Max);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

Result<OpenRouterUsage> read_usage(const Json& v) {
  if (auto s = expect_object(v, "field \"usage\""); !s) return std::unexpected(s.error());
  OpenRouterUsage usage;
  auto p = read_u32(v, "prompt_tokens");
  if (!p) return std::unexpected(p.error());
  auto c = read_u32(v, "completion_tokens");
  if (!c) return std::unexpected(c.error());
  auto t = read_u32(v, "total_tokens");
  if (!t) return std::unexpected(t.error());
  usage.prompt_tokens = *p;
  usage.completion_tokens = *c;
  usage.total_tokens = *t;
  return usage;
}

Result<std::optional<OpenRouterUsage>> read_optional_usage(const Json& obj) {
  const Json* v = optional(obj, "usage");
  if (!v) return std::optional<OpenRouterUsage>{};
  auto usage = read_usage(*v);
  if (!usage) return std::unexpected(usage.error());
  return std::optional<OpenRouterUsage>(*usage);
}

Result<OpenRouterToolCall> read_tool_call(const Json& v) {
  if (auto s = expect_object(v, "a tool call"); !s) return std::unexpected(s.error());
  OpenRouterToolCall call;
  auto id = json::get_string(v, "id");
  if (!id) return std::unexpected(id.error());
  auto type = json::get_string(v, "type");
  if (!type) return std::unexpected(type.error());
  auto fn = required(v, "function");
  if (!fn) return std::unexpected(fn.error());
  if (auto s = expect_object(**fn, "field \"function\""); !s) return std::unexpected(s.error());
  auto name = json::get_string(**fn, "name");
  if (!name) return std::unexpected(name.error());
  auto args = json::get_string(**fn, "arguments");
  if (!args) return std::unexpected(args.error());
  call.id = std::move(*id);
  call.call_type = std::move(*type);
  call.function = FunctionCall{std::move(*name), std::move(*args)};
  return call;
}

Result<OpenRouterChoice> read_choice(const Json& v) {
  if (auto s = expect_object(v, "a choice"); !s) return std::unexpected(s.error());
  OpenRouterChoice choice;
  auto msg = required(v, "message");
  if (!msg) return std::unexpected(msg.error());
  const Json& m = **msg;
  if (auto s = expect_object(m, "field \"message\""); !s) return std::unexpected(s.error());
  auto role = json::get_string(m, "role");
  if (!role) return std::unexpected(role.error());
  auto content = json::get_optional_string(m, "content");
  if (!content) return std::unexpected(content.error());
  choice.message.role = std::move(*role);
  choice.message.content = std::move(*content);
  if (const Json* calls = optional(m, "tool_calls")) {
    if (auto s = expect_array(*calls, "tool_calls"); !s) return std::unexpected(s.error());
    std::vector<OpenRouterToolCall> list;
    list.reserve(calls->size());
    for (const Json& c : *calls) {
      auto call = read_tool_call(c);
      if (!call) return std::unexpected(call.error());
      list.push_back(std::move(*call));
    }
    choice.message.tool_calls = std::move(list);
  }
  auto finish = json::get_string(v, "finish_reason");
  if (!finish) return std::unexpected(finish.error());
  choice.finish_reason = std::move(*finish);
  return choice;
}

Result<StreamToolCall> read_stream_tool_call(const Json& v) {
  if (auto s = expect_object(v, "a tool call fragment"); !s) return std::unexpected(s.error());
  StreamToolCall call;
  auto index = json::get_uint(v, "index");
  if (!index) return std::unexpected(index.error());
  call.index = *index;
  auto id = json::get_optional_string(v, "id");
  if (!id) return std::unexpected(id.error());
  call.id = std::move(*id);
  if (const Json* fn = optional(v, "function")) {
    if (auto s = expect_object(*fn, "field \"function\""); !s) return std::unexpected(s.error());
    auto name = json::get_optional_string(*fn, "name");
    if (!name) return std::unexpected(name.error());
    auto args = json::get_optional_string(*fn, "arguments");
    if (!args) return std::unexpected(args.error());
    call.function = StreamFunctionCall{std::move(*name), std::move(*args)};
  }
  return call;
}

Result<StreamChoice> read_stream_choice(const Json& v) {
  if (auto s = expect_object(v, "a choice"); !s) return std::unexpected(s.error());
  StreamChoice choice;
  auto delta = required(v, "delta");
  if (!delta) return std::unexpected(delta.error());
  const Json& d = **delta;
  if (auto s = expect_object(d, "field \"delta\""); !s) return std::unexpected(s.error());
  auto content = json::get_optional_string(d, "content");
  if (!content) return std::unexpected(content.error());
  choice.delta.content = std::move(*content);
  if (const Json* calls = optional(d, "tool_calls")) {
    if (auto s = expect_array(*calls, "tool_calls"); !s) return std::unexpected(s.error());
    std::vector<StreamToolCall> list;
    list.reserve(calls->size());
    for (const Json& c : *calls) {
      auto call = read_stream_tool_call(c);
      if (!call) return std::unexpected(call.error());
      list.push_back(std::move(*call));
    }
    choice.delta.tool_calls = std::move(list);
  }
  auto finish = json::get_optional_string(v, "finish_reason");
  if (!finish) return std::unexpected(finish.error());
  choice.finish_reason = std::move(*finish);
  return choice;
}

// Reads the "choices" array of `root` with `read_one` for each element.
template <class T, class F>
Result<std::vector<T>> read_choices(const Json& root, F read_one) {
  auto arr = required(root, "choices");
  if (!arr) return std::unexpected(arr.error());
  if (auto s = expect_array(**arr, "choices"); !s) return std::unexpected(s.error());
  std::vector<T> out;
  out.reserve((*arr)->size());
  for (const Json& c : **arr) {
    auto one = read_one(c);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace

Result<OpenRouterResponse> parse_chat_response(std::string_view text) {
  auto root = json::parse_strict(text);
  if (!root) return std::unexpected(root.error());
  if (auto s = expect_object(*root, "the reply"); !s) return std::unexpected(s.error());
  OpenRouterResponse reply;
  auto choices = read_choices<OpenRouterChoice>(*root, read_choice);
  if (!choices) return std::unexpected(choices.error());
  reply.choices = std::move(*choices);
  auto usage = read_optional_usage(*root);
  if (!usage) return std::unexpected(usage.error());
  reply.usage = *usage;
  return reply;
}

Result<OpenRouterStreamResponse> parse_stream_chunk(std::string_view text) {
  auto root = json::parse_strict(text);
  if (!root) return std::unexpected(root.error());
  if (auto s = expect_object(*root, "the chunk"); !s) return std::unexpected(s.error());
  OpenRouterStreamResponse chunk;
  auto choices = read_choices<StreamChoice>(*root, read_stream_choice);
  if (!choices) return std::unexpected(choices.error());
  chunk.choices = std::move(*choices);
  auto usage = read_optional_usage(*root);
  if (!usage) return std::unexpected(usage.error());
  chunk.usage = *usage;
  return chunk;
}

}  // namespace torvik::llm
