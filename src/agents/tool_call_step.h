#pragma once

// The tool calls of one action, run one after another through the tool
// execution stage: a stop request is checked before each call, the call's
// parameters are echoed to the user, the "cheatsheet" pseudo-tool is
// answered here, every record gets its call's id, and a call that fails by
// itself (or a user's quit) ends the list: the calls after it get a record
// saying they were not run. Log target: torvik::core::agents::react_loop.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_action.h"
#include "agents/run_records.h"
#include "utils/json.h"

namespace torvik::agents {

// The record text of calls skipped after a failed call.
inline constexpr std::string_view kSkippedCallText = "前序工具调用失败，本工具未执行";

// False without a session id, else the session's abort flag.
bool is_session_aborted(const std::optional<std::string>& session_id);

// The echo lines of a parameter object, one per key in key order:
// "  - key: " + null / true / false / the number's JSON text / the string
// unquoted / "[...]" / "{...}". Nothing for a value that is not an object.
std::vector<std::string> parameter_echo_lines(const json::Json& parameters);

// Runs `calls` in order and returns exactly one record per call, in call
// order, each with its call's id as call_id. Never fails.
std::vector<ToolExecutionRecord> execute_tool_call(const ReactRunParams& params,
                                                   const std::vector<ToolCall>& calls,
                                                   ReactRunContext& context,
                                                   const std::optional<std::string>& session_id);

}  // namespace torvik::agents
