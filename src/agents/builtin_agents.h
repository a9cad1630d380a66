#pragma once

// The five built-in agent kinds: simple, memory, iterative, hierarchical and
// collaborative. All run the ReAct loop with a prompt built from the base and
// compact prompts; they differ in their feature text, the live context they
// show the model, their iteration limit and how they read the loop's
// outcome.

#include <memory>
#include <optional>
#include <string>

#include "agents/agent_pattern.h"
#include "agents/react_turn.h"
#include "llm/chat_client.h"
#include "tools/tool_registry.h"

namespace torvik::session {
class SessionManager;
}

namespace torvik::agents {

// What every built-in kind is made from.
struct AgentDeps {
  std::shared_ptr<const llm::ChatClient> llm_client;
  std::shared_ptr<tools::ToolRegistry> tool_registry;  // may be null
  // The client's multimodal model; present selects the coordinate prompt.
  std::optional<std::string> multimodal_model;
  // Null: the process-wide session manager.
  std::shared_ptr<session::SessionManager> session_manager;
  // Empty: the foreground window of the desktop.
  WindowTitleSource window_title;
};

// The description of a built-in kind ("简单执行模式：直接输入输出，无需记忆", ...);
// empty for a custom agent.
std::string agent_pattern_description(const AgentType& type);

std::shared_ptr<AgentPattern> new_simple_agent(AgentDeps deps);
std::shared_ptr<AgentPattern> new_memory_agent(AgentDeps deps);
std::shared_ptr<AgentPattern> new_iterative_agent(AgentDeps deps);
std::shared_ptr<AgentPattern> new_hierarchical_agent(AgentDeps deps);
std::shared_ptr<AgentPattern> new_collaborative_agent(AgentDeps deps);

}  // namespace torvik::agents
