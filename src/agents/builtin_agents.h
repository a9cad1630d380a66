#pragma once

// The five built-in agent kinds: simple, memory, iterative, hierarchical and
// collaborative. All run the ReAct loop with a prompt built from the base and
// compact prompts; they differ in their feature text, the live context they
// show the model, their iteration limit and how they read the loop's
// outcome.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_pattern.h"
#include "agents/react_turn.h"
#include "agents/run_records.h"
#include "llm/chat_client.h"
#include "tools/tool_registry.h"
#include "utils/text.h"

namespace torvik::session {
class SessionManager;
}

namespace torvik::agents {

// What every built-in kind is made from.
struct AgentDeps {
  std::shared_ptr<const llm::ChatClient> llm_client;
  std::shared_ptr<tools::ToolRegistry> tool_registry;  // may be null
  // The client's multimodal model (the task executor fills it in from the
  // client); present selects the coordinate prompt.
  std::optional<std::string> multimodal_model;
  // Null: the process-wide session manager.
  std::shared_ptr<session::SessionManager> session_manager;
  // Empty: the foreground window of the desktop.
  WindowTitleSource window_title;
};

// The description of a built-in kind ("简单执行模式：直接输入输出，无需记忆", ...);
// empty for a custom agent.
std::string agent_pattern_description(const AgentType& type);

// Pieces shared with the custom agents.
// The task with "\n\n🔧 请优先使用以下工具：" and the back-quoted string items of
// the context's "required_tools" when that is a non-empty array.
std::string with_required_tools(const std::string& task, const AgentContext& context);
// "✓ name: result\n" (result cut to `cut` characters) or "✗ name: error\n"
// for every call.
std::string call_lines(const std::vector<ToolExecutionRecord>& records, std::size_t cut);
// A model failure reported to the caller as an error rather than a result.
bool is_fatal_llm_error(std::string_view message);
// The debug form of a duration ("1.5s", "250ms").
using text::duration_text;

std::shared_ptr<AgentPattern> new_simple_agent(AgentDeps deps);
std::shared_ptr<AgentPattern> new_memory_agent(AgentDeps deps);
std::shared_ptr<AgentPattern> new_iterative_agent(AgentDeps deps);
std::shared_ptr<AgentPattern> new_hierarchical_agent(AgentDeps deps);
std::shared_ptr<AgentPattern> new_collaborative_agent(AgentDeps deps);

}  // namespace torvik::agents
