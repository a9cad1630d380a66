#include "agents/agent_action.h"

#include <cstddef>
#include <functional>
#include <span>

#include <fmt/format.h>

namespace torvik::agents {
namespace {

using json::Json;

// What a JSON value is, in the words of a type error.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::string:
      return fmt::format("string {}", json::dump(value));
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", json::dump(value));
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", json::dump(value));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::unexpected<Error> type_error(const Json& value, std::string_view expected) {
  return failf(ErrorCode::InvalidArgument, "invalid type: {}, expected {}", describe(value), expected);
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

Result<ToolCall> read_tool_call(const Json& value) {
  ToolCall call;
  const Field fields[] = {
      {"tool_name", true, true,
       [&](const Json& v) -> Status {
         JUVO_ASSIGN_OR_RETURN(call.tool_name, read_text(v));
         return {};
       }},
      {"parameters", true, true,
       [&](const Json& v) -> Status {
         call.parameters = v;
         return {};
       }},
      {"expected_outcome", false, false,
       [&](const Json& v) -> Status {
         JUVO_ASSIGN_OR_RETURN(call.expected_outcome, read_text(v));
         return {};
       }},
      {"id", false, false,
       [&](const Json& v) -> Status {
         JUVO_ASSIGN_OR_RETURN(call.id, read_optional_text(v));
         return {};
       }},
  };
  JUVO_TRY(read_record(value, "ToolCall", fields));
  return call;
}

Result<ToolSequenceItem> read_sequence_item(const Json& value) {
  ToolSequenceItem item;
  const Field fields[] = {
      {"tool", true, true,
       [&](const Json& v) -> Status {
         JUVO_ASSIGN_OR_RETURN(item.tool, read_text(v));
         return {};
       }},
      {"params", true, true,
       [&](const Json& v) -> Status {
         item.params = v;
         return {};
       }},
      {"expect", false, false,
       [&](const Json& v) -> Status {
         JUVO_ASSIGN_OR_RETURN(item.expect, read_optional_text(v));
         return {};
       }},
      {"continue_on_error", false, false,
       [&](const Json& v) -> Status {
         JUVO_ASSIGN_OR_RETURN(item.continue_on_error, read_bool(v));
         return {};
       }},
  };
  JUVO_TRY(read_record(value, "ToolSequenceItem", fields));
  return item;
}

Result<AgentAction> read_action(const Json& value) {
  AgentAction action;
  const Field fields[] = {
      {"thought", true, true,
       [&](const Json& v) -> Status {
         JUVO_ASSIGN_OR_RETURN(action.thought, read_text(v));
         return {};
       }},
      {"role", false, false,
       [&](const Json& v) -> Status {
         JUVO_ASSIGN_OR_RETURN(action.role, read_optional_text(v));
         return {};
       }},
      {"needs_tool", true, true,
       [&](const Json& v) -> Status {
         JUVO_ASSIGN_OR_RETURN(action.needs_tool, read_bool(v));
         return {};
       }},
      {"tool_calls", false, false,
       [&](const Json& v) -> Status {
         JUVO_ASSIGN_OR_RETURN(action.tool_calls, read_list<ToolCall>(v, read_tool_call));
         return {};
       }},
      {"tool_sequence", false, false,
       [&](const Json& v) -> Status {
         JUVO_ASSIGN_OR_RETURN(action.tool_sequence, read_list<ToolSequenceItem>(v, read_sequence_item));
         return {};
       }},
      {"confidence", false, false,
       [&](const Json& v) -> Status {
         JUVO_ASSIGN_OR_RETURN(action.confidence, read_f32(v));
         return {};
       }},
      {"final_answer", false, true,
       [&](const Json& v) -> Status {
         JUVO_ASSIGN_OR_RETURN(action.final_answer, read_optional_text(v));
         return {};
       }},
      {"continue_conversation", false, false,
       [&](const Json& v) -> Status {
         JUVO_ASSIGN_OR_RETURN(action.continue_conversation, read_bool(v));
         return {};
       }},
      {"cheatsheet_keys", false, false,
       [&](const Json& v) -> Status {
         JUVO_ASSIGN_OR_RETURN(action.cheatsheet_keys, read_list<std::string>(v, read_text));
         return {};
       }},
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
