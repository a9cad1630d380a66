#pragma once

// The model's decision of one ReAct turn and the tool invocations it asks
// for. Every turn yields exactly one AgentAction, whatever form the reply took
// (a JSON object in the text, native function calls, tool-call markers or a
// fixed fallback). The records are only read from JSON, never written.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"
#include "utils/result.h"

namespace torvik::agents {

// One tool call the action asks for.
struct ToolCall {
  std::string tool_name;  // registered name (MCP tools with their full "mcp__" name)
  json::Json parameters;  // the tool's arguments, normally an object; null is kept
  std::string expected_outcome;
  std::optional<std::string> id;  // the call id of a native function call
  bool operator==(const ToolCall&) const = default;
};

// One item of an ordered tool sequence with its own error policy.
struct ToolSequenceItem {
  std::string tool;
  json::Json params;
  std::optional<std::string> expect;
  bool continue_on_error = false;
  bool operator==(const ToolSequenceItem&) const = default;
};

inline constexpr float kDefaultConfidence = 0.9f;

// Fields in declaration order, which is also the element order of the array
// form.
struct AgentAction {
  std::string thought;
  std::optional<std::string> role;
  bool needs_tool = false;
  std::vector<ToolCall> tool_calls;
  std::vector<ToolSequenceItem> tool_sequence;
  float confidence = kDefaultConfidence;
  std::optional<std::string> final_answer;
  bool continue_conversation = false;
  std::vector<std::string> cheatsheet_keys;
  bool operator==(const AgentAction&) const = default;
};

// Reads `text` as one JSON value holding an AgentAction; only white space may
// surround it. An object is read by key (exact case; unknown keys skipped; a
// key given twice refused; "thought" and "needs_tool" required, the others
// defaulted as declared above); an array is read by position in declaration
// order, where the defaulted fields may be left off the end but the array
// must reach "final_answer" (and ToolCall / ToolSequenceItem arrays their
// parameters). JSON null is a value only for the optional texts (none) and
// the parameters (null); anywhere else it is a type error. Errors
// (InvalidArgument) name the failing field or position: "missing field
// `needs_tool`", "invalid type: null, expected a sequence", "invalid length
// 3, expected struct AgentAction with 9 elements", or the JSON reader's own
// text for a syntax error.
Result<AgentAction> parse_agent_action(std::string_view text);

}  // namespace torvik::agents
