#pragma once

// The tool execution stage: the one road from a tool call the model asked
// for to its ToolExecutionRecord. In order: name mapping and registry
// lookup, parameter validation with a small repair, the hooks' pre_execute,
// the security verdict and its confirmation, the tool's own confirmation,
// the hooks' before_tool, local execution raced against the user's
// interrupt, then the hooks' after_tool (in reverse) and post_execute. Every
// failure becomes a record; the stage itself never fails. Log target:
// torvik::core::agents::react_loop.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_action.h"
#include "agents/run_records.h"
#include "tools/security/command_filter.h"
#include "tools/tool.h"
#include "tools/tool_registry.h"
#include "utils/json.h"

namespace torvik::agents {

// The names tried for `written`, in order: "mcp__" + a Windows-MCP tool name
// (Click-Tool, ...) gets "mcp__windows_mcp__" first and a whisper tool name
// "mcp__whisper_mcp_enhanced__" first (only when "__" occurs once); the
// shell words (shell, execute, run, cmd, powershell) get the two MCP shell
// tools and then "shell"; every list ends with, or is, the name as written.
std::vector<std::string> tool_name_candidates(std::string_view written);

// The first candidate the registry holds, else the name as written.
std::string resolve_tool_name(const tools::ToolRegistry& registry, std::string_view written);

// Adds keys a tool's parameters commonly miss, by the name as written:
// find: "name" from "pattern" or "query" (strings only; else "*"); grep and
// grep_advanced: "pattern" from "query" or "name" (strings only); write_file:
// "path" from "filename" or "file", "content" from "text" or "data" (any
// value). Present keys are never changed; non-objects are returned as given.
json::Json repair_tool_parameters(std::string_view written, json::Json parameters);

// The title of a security confirmation for `level`: 0 "ℹ️ 安全提示",
// 1 "⚠️ 安全提示", 2 "⚠️ 高风险安全提示", 3 and above "⛔ 严重安全提示".
std::string_view security_confirmation_title(tools::security::RiskLevel level);

// Runs `tool` with `parameters` on the calling thread and converts the
// outcome: an Error gives tool_error_result(call's name, `parameters`, its
// text); a result gives a record with its texts and medium, the call's name
// and parameters, success as the result says, and on failure the error
// content, else display_content, else "Tool <name> execution failed".
ToolExecutionRecord execute_tool_checked(const tools::Tool& tool, const ToolCall& call,
                                         const json::Json& parameters, const tools::ToolCallContext& context);

// The hooks' post_execute in list order: Continue replaces the record and
// goes on, Stop replaces it and ends the chain (first = true).
std::pair<bool, ToolExecutionRecord> run_post_execute_hooks(const std::vector<SharedToolHook>& hooks,
                                                            const ReactRunContext& context,
                                                            const ToolCall& call,
                                                            std::string_view resolved_name,
                                                            ToolExecutionRecord record);

// What one stage run decided. `preempted` is true when the stage decided
// around the tool: unknown tool, a hook's Block, a security block, a refused
// confirmation, an interrupt, a post_execute Stop.
struct ToolStageOutcome {
  bool preempted = false;
  ToolExecutionRecord record;
};

// Runs one call through the stage. Blocks until the tool ends or the user
// interrupts it (the Escape key in the console, the session's or the
// window's stop flag in GUI mode); an interrupted tool is asked to stop
// through its stop token and left to end on its own worker thread, which
// keeps what it uses alive. A call written as "shell" runs on the calling
// thread without the race; its stop token is requested on an interrupt.
ToolStageOutcome execute_tool_stage(const ReactRunParams& params, const ReactRunContext& context,
                                    const ToolCall& call, const tools::ToolRegistry& registry,
                                    const std::optional<std::string>& session_id);

}  // namespace torvik::agents
