#pragma once

// The entry of every task into the agents: an executor per task builds its
// registry of agent patterns (the five built-in kinds and the enabled custom
// agents), picks the mode named by the configuration and turns the pattern's
// run result into the task result its caller prints, stores or reports.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_definitions.h"
#include "agents/agent_pattern.h"
#include "agents/builtin_agents.h"
#include "config/unified_config.h"

namespace torvik::agents {

struct AgentTaskResult {
  std::string task_id;
  std::string task;
  std::string answer;  // the answer on success, else the error ("任务执行失败" when none)
  std::vector<std::string> tools_used;
  std::chrono::nanoseconds elapsed{0};
  std::uint32_t rounds = 0;
  std::uint32_t llm_calls = 0;  // model calls made during the run
  bool success = false;
  bool outcome_flag = false;  // outcome 1, 4 or 5
  std::uint8_t outcome_code = 0;
};

struct AgentExecutionRecord {
  AgentType agent_type = AgentType::simple();
  AgentRunResult result;
  std::chrono::nanoseconds duration{0};
};

// The "Agent模式管理器": patterns by type and the record of their runs.
struct AgentPatternRegistry {
  std::vector<AgentExecutionRecord> history;
  std::map<AgentType, std::shared_ptr<AgentPattern>> patterns;
};

// Logs "注册Agent模式: <type>" and inserts, replacing an equal key.
void register_agent_pattern(AgentPatternRegistry& registry, AgentType type,
                            std::shared_ptr<AgentPattern> pattern);

// "simple", "memory", "iterative", "hierarchical", "collaborative", then
// "custom:<name>" for every enabled definition in load order.
std::vector<std::string> available_agent_modes();

// The process-wide definitions, loaded on the first call only.
const std::vector<CustomAgentConfig>& load_custom_agent_configs();

class MultiRoundTaskExecutor {
 public:
  MultiRoundTaskExecutor(std::shared_ptr<const llm::ChatClient> llm_client, std::string task,
                         std::vector<std::string> tools, std::vector<std::string> mcp_tools,
                         std::shared_ptr<tools::ToolRegistry> tool_registry,
                         std::shared_ptr<config::SharedUnifiedConfig> app_config);

  void set_session_id(std::string session_id);
  void set_background_task();
  // Builds a new registry from the built-in kinds and `definitions` (the
  // enabled ones), replacing any earlier one.
  void init_agent_patterns(const std::vector<CustomAgentConfig>& definitions);
  // The same with load_custom_agent_configs().
  void init_agent_patterns();
  // Runs the task through the configured mode. Errors: "未知的Agent模式: <mode>",
  // "Agent模式未注册: <type>", or the pattern's own error.
  Result<AgentTaskResult> execute_task_with_pattern();

  const std::string& task_id() const { return task_id_; }
  const std::optional<AgentPatternRegistry>& registry() const { return registry_; }
  // Settings for the kinds built by init_agent_patterns (tests: session
  // manager, window title source).
  AgentDeps& agent_deps() { return deps_; }

 private:
  std::string task_id_;
  std::string task_;
  std::chrono::steady_clock::time_point created_at_;
  std::vector<std::string> tools_;
  std::vector<std::string> mcp_tools_;
  std::optional<AgentPatternRegistry> registry_;
  std::optional<std::string> session_id_;
  std::shared_ptr<const llm::ChatClient> llm_client_;
  std::shared_ptr<config::SharedUnifiedConfig> app_config_;
  bool is_background_task_ = false;
  AgentDeps deps_;
  std::shared_ptr<class CallCountingChatClient> counting_client_;
};

MultiRoundTaskExecutor create_task_executor(std::shared_ptr<const llm::ChatClient> llm_client,
                                            std::string task, std::vector<std::string> tools,
                                            std::vector<std::string> mcp_tools,
                                            std::shared_ptr<tools::ToolRegistry> tool_registry,
                                            std::shared_ptr<config::SharedUnifiedConfig> app_config);

}  // namespace torvik::agents
