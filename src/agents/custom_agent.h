#pragma once

// The agent built from one Markdown definition: its body becomes the system
// prompt (time and profile folder filled in, tool list, sandbox and
// application-limit sections), and tools are offered either as native
// function definitions or listed in the prompt and called through
// <TOOL_CALL> markers, which parse_tool_call_markers reads.

#include <memory>
#include <string>
#include <string_view>

#include "agents/agent_action.h"
#include "agents/agent_definitions.h"
#include "agents/builtin_agents.h"
#include "agents/run_records.h"

namespace torvik::agents {

// The instructions for <TOOL_CALL> markers appended to a marker-mode prompt
// (after a line feed).
extern const std::string_view kToolCallMarkerInstructions;
// The response requirements of every custom agent run.
extern const std::string_view kCustomResponseRules;

// Escapes stray backslashes inside JSON strings and blanks control
// characters other than tab, line feed and carriage return.
std::string repair_tool_call_json(std::string_view text);

// The turn's action from a marker-mode reply: the calls and cheat-sheet keys
// of its <TOOL_CALL> blocks (the rest of the reply as the thought), else the
// reply as the final answer. A block that stays unreadable after repair gives
// a retry action; a reply with neither is the error
// "没有可用的工具调用或最终答案".
Result<AgentAction> parse_tool_call_markers(std::string_view content);

class ToolCallMarkerParser final : public ReplyParser {
 public:
  Result<AgentAction> parse(std::string_view content, std::uint32_t iteration) const override;
};

// The agent of one definition. Its prompt is the definition's whatever the
// deps' multimodal model; its turns send the newest tool image to the
// client's multimodal model like every other kind's.
std::shared_ptr<AgentPattern> new_custom_agent(CustomAgentConfig config, AgentDeps deps);

}  // namespace torvik::agents
