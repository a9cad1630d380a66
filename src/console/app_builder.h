#pragma once

// The agent application, assembled once per process: the LLM client (also
// installed as the visual LLM client when a multimodal model is
// configured), the process-wide session manager with "cli-default" bound to
// a new history file, the MCP clients, the tool registry with the built-in
// tools and the MCP tools as mcp__<server>__<tool>, and the scheduler slot.
// Log target: juvo::app_builder (the MCP tool loading: torvik::tools::registry).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/unified_config.h"
#include "console/cli.h"
#include "llm/llm_client.h"
#include "mcp/mcp_client_set.h"
#include "session/session_manager.h"
#include "tools/tool_registry.h"
#include "utils/result.h"

namespace torvik::scheduler {
class Scheduler;
}

namespace torvik::console {

inline constexpr std::string_view kAppBuilderLogTarget = "juvo::app_builder";

// The scheduler of the application, replaceable while the application runs
// (the window app swaps it when its settings change). Readers take the lock
// shared, the one who swaps it exclusive.
struct SchedulerSlot {
  mutable std::shared_mutex mutex;
  std::shared_ptr<scheduler::Scheduler> scheduler;  // null: no scheduler
};

// An MCP configuration whose servers the application left unstarted
// because it lies beneath a writable sandbox grant and its content was not
// approved: the file (absolute) and the warning shown about it.
struct UnstartedMcpServers {
  std::filesystem::path config_file;
  std::string warning;
};

// The assembled application; never changed after build_app returns, except
// the content of the scheduler slot under its own lock. Shared between the
// front end, the task executor and background tasks.
struct AgentApp {
  std::shared_ptr<tools::ToolRegistry> tool_registry;
  std::shared_ptr<session::SessionManager> session_manager;
  std::shared_ptr<const llm::RealLLMChatClient> llm_client;
  std::shared_ptr<config::UnifiedConfigManager> config_manager;
  std::shared_ptr<SchedulerSlot> scheduler;
  // The settings the scheduler is (or is to be) started with.
  config::SchedulerConfig scheduler_config;
  std::shared_ptr<mcp::McpClientSet> mcp_client;     // null in window mode and without connected servers
  std::optional<UnstartedMcpServers> mcp_unstarted;  // servers not started for want of approval
};

// Assembles the application (window mode: `cli.gui`; quiet: a one-shot
// question). Fails with "无法创建LLM客户端: API Key 未设置" for an empty key,
// with the error of creating the project folder or binding the session
// file, or with the built-in tools' registration error; MCP and scheduler
// failures are logged and the build goes on. Blocking.
//
// The scheduler is started with the application, except for a one-shot
// question (without voice mode), which ends as soon as it has answered:
// it takes no scheduled run. A daemon starts it once it serves
// (start_app_scheduler).
Result<std::shared_ptr<AgentApp>> build_app(const Cli& cli, const config::Config& config);

// Starts the application's scheduler with its settings, unless it is off or
// already started (failures are logged, as build_app logs them).
void start_app_scheduler(const AgentApp& app);

// Whether a run of the application's scheduler is going on.
bool scheduled_runs_going(const AgentApp& app);

// How the wait of finish_scheduled_runs ended.
enum class ScheduledRunsEnd {
  Finished,  // no run was going on, or every run ended
  Cut,       // the user cut them short (cut_scheduled_runs)
};

// How a console tells the user to cut the wait short.
inline constexpr std::string_view kCutShortHint = "💡 再次输入 exit 或按 Ctrl+C 可中止计划任务并立即退出";

// The process ends once the scheduled runs going on have ended: the
// scheduler takes no new due run, gives back the due times it held, and this
// waits for its runs (saying "⏳ …" on the console when there are any). With
// `cut_requested`, the console tells how to cut the wait short
// (kCutShortHint) and asks it about every 100 ms; once it answers true the
// runs are cut short (cut_scheduled_runs) and the result is Cut.
ScheduledRunsEnd finish_scheduled_runs(const AgentApp& app, const std::function<bool()>& cut_requested = {});

// The process ends now: its scheduler takes no new due run, and the runs
// going on are cut short (Scheduler::cut_runs: given back when they made no
// tool call, else recorded as run and cut). Returns once their records are
// written; said on the console when there were any.
void cut_scheduled_runs(const AgentApp& app);

// Registers every tool of every connected server of `client` in `registry`
// as McpToolAdapter under mcp__<server>__<tool>. A name that an earlier tool
// of this call took (two servers whose names differ only in "-" and "_")
// keeps that tool: the later one is logged at warn level, naming both
// servers and the tool kept, and not registered. A server whose tool list
// cannot be read is logged and skipped. Returns the number of tools
// registered.
Result<std::size_t> load_mcp_tools(tools::ToolRegistry& registry,
                                   const std::shared_ptr<mcp::McpClientSet>& client);

}  // namespace torvik::console
