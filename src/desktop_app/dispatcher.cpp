#include "desktop_app/dispatcher.h"

#include "desktop_app/windows.h"
#include "utils/log.h"

namespace torvik::desktop_app {

namespace {

using Body = CommandAnswer (*)(CommandContext&, const CommandArgs&);

Body body_of(CommandId id) {
  using C = CommandId;
  namespace c = commands;
  switch (id) {
    case C::ExecuteQuestion:
      return c::execute_question;
    case C::SubmitUserConfirmation:
      return c::submit_user_confirmation;
    case C::GetAppInfo:
      return c::get_app_info;
    case C::ClearConversation:
      return c::clear_conversation;
    case C::GetConversationStats:
      return c::get_conversation_stats;
    case C::GetHistorySessions:
      return c::get_history_sessions;
    case C::GetScheduledSessions:
      return c::get_scheduled_sessions;
    case C::SwitchSession:
      return c::switch_session;
    case C::CreateNewSession:
      return c::create_new_session;
    case C::DeleteSession:
      return c::delete_session;
    case C::GetCurrentMessages:
      return c::get_current_messages;
    case C::ShowFloatingWindow:
      return c::show_floating_window;
    case C::HideFloatingWindow:
      return c::hide_floating_window;
    case C::StopCurrentTask:
      return c::stop_current_task;
    case C::ResetAbortFlag:
      return c::reset_abort_flag;
    case C::CheckUpdate:
      return c::check_update;
    case C::GetGuiConfig:
      return c::get_gui_config;
    case C::GetAvailableMonitors:
      return c::get_available_monitors;
    case C::SetTargetMonitorIndex:
      return c::set_target_monitor_index;
    case C::GetSandboxPolicies:
      return c::get_sandbox_policies;
    case C::CreateSandboxPolicy:
      return c::create_sandbox_policy;
    case C::DeleteSandboxPolicy:
      return c::delete_sandbox_policy;
    case C::AddSandboxFsPath:
      return c::add_sandbox_fs_path;
    case C::RemoveSandboxFsPath:
      return c::remove_sandbox_fs_path;
    case C::UpdateSandboxPolicyNetwork:
      return c::update_sandbox_policy_network;
    case C::GetSandboxPolicyTools:
      return c::get_sandbox_policy_tools;
    case C::UpdateSandboxPolicyTools:
      return c::update_sandbox_policy_tools;
    case C::GetAvailableSandboxTools:
      return c::get_available_sandbox_tools;
    case C::GetSkills:
      return c::get_skills;
    case C::GetMemories:
      return c::get_memories;
    case C::DeleteMemory:
      return c::delete_memory;
    case C::GetSessionSandboxPolicy:
      return c::get_session_sandbox_policy;
    case C::SetSessionSandboxPolicy:
      return c::set_session_sandbox_policy;
    case C::SetCloseBehavior:
      return c::set_close_behavior;
    case C::HandleCloseConfirm:
      return c::handle_close_confirm;
    case C::NotifyFrontendReady:
      return c::notify_frontend_ready;
    case C::SendTaskNotification:
      return c::send_task_notification;
    case C::GetNotificationEnabled:
      return c::get_notification_enabled;
    case C::SetNotificationEnabled:
      return c::set_notification_enabled;
    case C::GetSchedulerConfig:
      return c::get_scheduler_config;
    case C::SetSchedulerConfig:
      return c::set_scheduler_config;
    case C::GetCollaborationConfig:
      return c::get_collaboration_config;
    case C::SetCollaborationConfig:
      return c::set_collaboration_config;
    case C::GetAllScheduledTasks:
      return c::get_all_scheduled_tasks;
    case C::UpsertScheduledTask:
      return c::upsert_scheduled_task;
    case C::DeleteScheduledTask:
      return c::delete_scheduled_task;
  }
  return nullptr;
}

CommandAnswer not_ready() { return fail(ErrorCode::Unavailable, std::string(kAppNotReadyText)); }

}  // namespace

CommandAnswer run_command(GuiApp& gui, const CommandRow& row, const std::string& window,
                          const nlohmann::json& args) {
  auto read = read_command_args(row, args);
  if (!read) return fail(std::move(read.error()));
  CommandContext ctx{gui, window, nullptr, nullptr};
  // A refusing row refuses before it looks at the session; a waiting one
  // checks the session before it waits.
  if (row.app == AppNeed::Refuse) {
    ctx.app = gui.state->app();
    if (!ctx.app) return not_ready();
  }
  if (row.session_required && !read->session_id()) {
    return fail(ErrorCode::InvalidArgument, std::string(kSessionRequiredText));
  }
  if (row.app == AppNeed::Wait || row.app == AppNeed::WaitRefuse) {
    auto ready = wait_for_app_ready(*gui.state, gui.ready_timeout);
    if (!ready) return fail(std::move(ready.error()));
    ctx.executor = std::move(*ready);
    ctx.app = ctx.executor->app();
    if (!ctx.app) return not_ready();
  }
  Body body = body_of(row.id);
  if (body == nullptr) return fail(ErrorCode::Unavailable, "not available in this build");
  return body(ctx, *read);
}

std::optional<CommandAnswer> dispatch_command(GuiApp& gui, const platform::CommandCall& call) {
  const CommandRow* row = find_command(call.name);
  if (row == nullptr) return std::nullopt;
  return run_command(gui, *row, call.window, call.args);
}

std::vector<platform::CommandSpec> command_specs(GuiApp& gui) {
  std::vector<platform::CommandSpec> specs;
  for (const CommandRow& row : command_table()) {
    specs.push_back(platform::CommandSpec{std::string(row.name), row.async,
                                          [&gui, &row](const platform::CommandCall& call) {
                                            return run_command(gui, row, call.window, call.args);
                                          }});
  }
  return specs;
}

}  // namespace torvik::desktop_app
