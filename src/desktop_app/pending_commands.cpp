// The window commands whose bodies this build does not have yet: each
// answers "not available in this build".

#include "desktop_app/command_bodies.h"

namespace torvik::desktop_app::commands {

namespace {

CommandAnswer not_available() { return fail(ErrorCode::Unavailable, "not available in this build"); }

}  // namespace

CommandAnswer execute_question(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer get_app_info(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer clear_conversation(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer get_conversation_stats(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer get_history_sessions(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer get_scheduled_sessions(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer switch_session(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer create_new_session(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer delete_session(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer get_current_messages(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer check_update(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer get_gui_config(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer get_available_monitors(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer set_target_monitor_index(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer get_sandbox_policies(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer create_sandbox_policy(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer delete_sandbox_policy(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer add_sandbox_fs_path(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer remove_sandbox_fs_path(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer update_sandbox_policy_network(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer get_sandbox_policy_tools(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer update_sandbox_policy_tools(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer get_available_sandbox_tools(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer get_skills(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer get_memories(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer delete_memory(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer get_session_sandbox_policy(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer set_session_sandbox_policy(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer set_close_behavior(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer handle_close_confirm(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer send_task_notification(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer get_notification_enabled(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer set_notification_enabled(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer get_scheduler_config(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer set_scheduler_config(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer get_collaboration_config(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer set_collaboration_config(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer get_all_scheduled_tasks(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer upsert_scheduled_task(CommandContext&, const CommandArgs&) { return not_available(); }

CommandAnswer delete_scheduled_task(CommandContext&, const CommandArgs&) { return not_available(); }

}  // namespace torvik::desktop_app::commands
