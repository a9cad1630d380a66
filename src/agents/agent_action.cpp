#include "agents/agent_action.h"

#include <cstddef>
#include <functional>
#include <span>

#include <fmt/format.h>

namespace torvik::agents {
namespace {

using json::Json;

std::unexpected<Error> type_error(const Json& value, std::string_view expected) {
  return failf(ErrorCode::InvalidArgument, "invalid type: {}, expected {}", json::describe_value(value),
               expected);
}

Result<std::string> read_text(const Json& v) {
  if (!v.is_string()) return type_error(v, "a string");
  return v.get<std::string>();
}

Result<std::optional<std::string>> read_optional_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  JUVO_ASSIGN_OR_RETURN(auto text, read_text(v));
  return std::optional<std::string>(std::move(text));
}

Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return type_error(v, "a boolean");
  return v.get<bool>();
}

Result<float> read_f32(const Json& v) {
  if (!v.is_number()) return type_error(v, "f32");
  return static_cast<float>(v.get<double>());
}

template <class T, class F>
Result<std::vector<T>> read_list(const Json& v, F&& read_item) {
  if (!v.is_array()) return type_error(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    JUVO_ASSIGN_OR_RETURN(auto value, read_item(item));
    out.push_back(std::move(value));
  }
  return out;
}

// One field of a record: its key, whether the object form requires it,
// whether the array form must reach it, and how its value is stored.
struct Field {
  std::string_view key;
  bool required_in_object;
  bool required_in_array;
  std::function<Status(const Json&)> read;
};

// Reads a record given as an object (by key) or as an array (by position).
Status read_record(const Json& value, std::string_view name, std::span<const Field> fields) {
  const std::string expected = fmt::format("struct {}", name);
  if (value.is_object()) {
    for (const auto& field : fields) {
      auto it = value.find(field.key);
      if (it == value.end()) {
        if (field.required_in_object)
          return failf(ErrorCode::InvalidArgument, "missing field `{}`", field.key);
        continue;
      }
      JUVO_TRY(field.read(*it));
    }
    return {};
  }
  if (value.is_array()) {
    const auto invalid_length = [&] {
      return failf(ErrorCode::InvalidArgument, "invalid length {}, expected {} with {} elements",
                   value.size(), expected, fields.size());
    };
    if (value.size() > fields.size()) return invalid_length();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= value.size()) {
        if (fields[i].required_in_array) return invalid_length();
        continue;
      }
      JUVO_TRY(fields[i].read(value[i]));
    }
    return {};
  }
  return type_error(value, expected);
}

// A field stored into `target` by `read` (a function from the JSON value to
// a Result of the field's type).
template <class T, class Read>
Field field(std::string_view key, bool required_in_object, bool required_in_array, T& target, Read read) {
  return Field{key, required_in_object, required_in_array, [&target, read](const Json& v) -> Status {
                 JUVO_ASSIGN_OR_RETURN(target, read(v));
                 return {};
               }};
}

// Any JSON value, null included.
Result<Json> read_any(const Json& v) { return v; }

Result<ToolCall> read_tool_call(const Json& value) {
  ToolCall call;
  const Field fields[] = {
      field("tool_name", true, true, call.tool_name, read_text),
      field("parameters", true, true, call.parameters, read_any),
      field("expected_outcome", false, false, call.expected_outcome, read_text),
      field("id", false, false, call.id, read_optional_text),
  };
  JUVO_TRY(read_record(value, "ToolCall", fields));
  return call;
}

Result<ToolSequenceItem> read_sequence_item(const Json& value) {
  ToolSequenceItem item;
  const Field fields[] = {
      field("tool", true, true, item.tool, read_text),
      field("params", true, true, item.params, read_any),
      field("expect", false, false, item.expect, read_optional_text),
      field("continue_on_error", false, false, item.continue_on_error, read_bool),
  };
  JUVO_TRY(read_record(value, "ToolSequenceItem", fields));
  return item;
}

Result<AgentAction> read_action(const Json& value) {
  AgentAction action;
  // Only "final_answer" differs between the forms: an object may leave it
  // out, an array must reach it.
  const Field fields[] = {
      field("thought", true, true, action.thought, read_text),
      field("role", false, false, action.role, read_optional_text),
      field("needs_tool", true, true, action.needs_tool, read_bool),
      field("tool_calls", false, false, action.tool_calls,
            [](const Json& v) { return read_list<ToolCall>(v, read_tool_call); }),
      field("tool_sequence", false, false, action.tool_sequence,
            [](const Json& v) { return read_list<ToolSequenceItem>(v, read_sequence_item); }),
      field("confidence", false, false, action.confidence, read_f32),
      field("final_answer", false, true, action.final_answer, read_optional_text),
      field("continue_conversation", false, false, action.continue_conversation, read_bool),
      field("cheatsheet_keys", false, false, action.cheatsheet_keys,
            [](const Json& v) { return read_list<std::string>(v, read_text); }),
  };
  JUVO_TRY(read_record(value, "AgentAction", fields));
  return action;
}

}  // namespace

Result<AgentAction> parse_agent_action(std::string_view text) {
  JUVO_ASSIGN_OR_RETURN(auto value, json::parse_strict(text));
  return read_action(value);
}

}  // namespace torvik::agents
