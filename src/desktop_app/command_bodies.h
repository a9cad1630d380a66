#pragma once

// The bodies of the window commands that read and change the application,
// its sessions, memories, settings, sandbox policies and scheduled tasks.
// The dispatcher has checked the arguments against the command's row (so
// every accessor of CommandArgs the row declares may be used), has refused
// a missing `sessionId` where the row requires one, and has waited for or
// refused the agent application as the row says before it calls the body:
// for those rows ctx.app (and after a wait ctx.executor) are set. A body
// answers its JSON result (null when there is none) or an error whose
// message is the text the page receives. Inline bodies run on the shell's
// thread and must not wait for the agent or the network.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "console/app_builder.h"
#include "console/task_executor.h"
#include "desktop_app/app_state.h"
#include "desktop_app/command_table.h"
#include "utils/result.h"

namespace torvik::desktop_app {

// Records keep their declared member order on the way to the page; objects
// assembled as nlohmann::json carry theirs in key order.
using CommandAnswer = Result<nlohmann::ordered_json>;

struct CommandContext {
  GuiApp& gui;
  // The label of the calling page's window ("main", "floating").
  std::string window;
  // Set for rows that wait for or refuse the application.
  std::shared_ptr<const console::AgentApp> app;
  // Set for rows that wait for the application.
  std::shared_ptr<const console::TaskExecutor> executor;
};

namespace commands {

CommandAnswer execute_question(CommandContext& ctx, const CommandArgs& args);
CommandAnswer get_app_info(CommandContext& ctx, const CommandArgs& args);
CommandAnswer clear_conversation(CommandContext& ctx, const CommandArgs& args);
CommandAnswer get_conversation_stats(CommandContext& ctx, const CommandArgs& args);
CommandAnswer get_history_sessions(CommandContext& ctx, const CommandArgs& args);
CommandAnswer get_scheduled_sessions(CommandContext& ctx, const CommandArgs& args);
CommandAnswer switch_session(CommandContext& ctx, const CommandArgs& args);
CommandAnswer create_new_session(CommandContext& ctx, const CommandArgs& args);
CommandAnswer delete_session(CommandContext& ctx, const CommandArgs& args);
CommandAnswer get_current_messages(CommandContext& ctx, const CommandArgs& args);
CommandAnswer check_update(CommandContext& ctx, const CommandArgs& args);
CommandAnswer get_gui_config(CommandContext& ctx, const CommandArgs& args);
CommandAnswer get_available_monitors(CommandContext& ctx, const CommandArgs& args);
CommandAnswer set_target_monitor_index(CommandContext& ctx, const CommandArgs& args);
CommandAnswer get_sandbox_policies(CommandContext& ctx, const CommandArgs& args);
CommandAnswer create_sandbox_policy(CommandContext& ctx, const CommandArgs& args);
CommandAnswer delete_sandbox_policy(CommandContext& ctx, const CommandArgs& args);
CommandAnswer add_sandbox_fs_path(CommandContext& ctx, const CommandArgs& args);
CommandAnswer remove_sandbox_fs_path(CommandContext& ctx, const CommandArgs& args);
CommandAnswer update_sandbox_policy_network(CommandContext& ctx, const CommandArgs& args);
CommandAnswer get_sandbox_policy_tools(CommandContext& ctx, const CommandArgs& args);
CommandAnswer update_sandbox_policy_tools(CommandContext& ctx, const CommandArgs& args);
CommandAnswer get_available_sandbox_tools(CommandContext& ctx, const CommandArgs& args);
CommandAnswer get_skills(CommandContext& ctx, const CommandArgs& args);
CommandAnswer get_memories(CommandContext& ctx, const CommandArgs& args);
CommandAnswer delete_memory(CommandContext& ctx, const CommandArgs& args);
CommandAnswer get_session_sandbox_policy(CommandContext& ctx, const CommandArgs& args);
CommandAnswer set_session_sandbox_policy(CommandContext& ctx, const CommandArgs& args);
CommandAnswer set_close_behavior(CommandContext& ctx, const CommandArgs& args);
CommandAnswer handle_close_confirm(CommandContext& ctx, const CommandArgs& args);
CommandAnswer send_task_notification(CommandContext& ctx, const CommandArgs& args);
CommandAnswer get_notification_enabled(CommandContext& ctx, const CommandArgs& args);
CommandAnswer set_notification_enabled(CommandContext& ctx, const CommandArgs& args);
CommandAnswer get_scheduler_config(CommandContext& ctx, const CommandArgs& args);
CommandAnswer set_scheduler_config(CommandContext& ctx, const CommandArgs& args);
CommandAnswer get_collaboration_config(CommandContext& ctx, const CommandArgs& args);
CommandAnswer set_collaboration_config(CommandContext& ctx, const CommandArgs& args);
CommandAnswer get_all_scheduled_tasks(CommandContext& ctx, const CommandArgs& args);
CommandAnswer upsert_scheduled_task(CommandContext& ctx, const CommandArgs& args);
CommandAnswer delete_scheduled_task(CommandContext& ctx, const CommandArgs& args);

}  // namespace commands

}  // namespace torvik::desktop_app
