// The commands that only steer a running task or the window: stop and its
// reset, the answer to a confirmation, and the page's ready signal.

#include "desktop_app/dispatcher.h"
#include "desktop_app/renderers.h"
#include "desktop_app/windows.h"
#include "global_state/abort_flags.h"
#include "utils/log.h"

namespace torvik::desktop_app::commands {

CommandAnswer submit_user_confirmation(CommandContext&, const CommandArgs& args) {
  if (auto sent = confirm_waiters().answer(args.text("id"), args.text("input")); !sent) {
    return fail(std::move(sent.error()));
  }
  return nullptr;
}

CommandAnswer stop_current_task(CommandContext&, const CommandArgs& args) {
  const std::optional<std::string> session = args.session_id();
  log::info(kLogTarget, "🛑 GUI 请求停止任务 (session: {})",
            session ? *session : std::string("global"));
  if (session) {
    {
      auto flags = global_state::lock_session_abort_flags();
      (*flags)[*session] = true;
    }
    log::info(kLogTarget, "✅ 已设置会话 {} 的任务中止标志", *session);
  } else {
    global_state::set_gui_stop_requested(true);
    log::info(kLogTarget, "✅ 已设置全局任务中止标志");
  }
  return nullptr;
}

CommandAnswer reset_abort_flag(CommandContext&, const CommandArgs& args) {
  if (auto session = args.session_id()) {
    global_state::reset_session_abort_flag(*session);
  } else {
    global_state::set_gui_stop_requested(false);
  }
  return nullptr;
}

CommandAnswer notify_frontend_ready(CommandContext& ctx, const CommandArgs&) {
  platform::WindowShell& shell = ctx.gui.shell;
  if (shell.has_window(kMainWindow)) {
    if (auto enabled = shell.set_deletable(kMainWindow, true); !enabled) {
      return failf(ErrorCode::Unavailable, "启用关闭按钮失败: {}", enabled.error().message());
    }
    ctx.gui.close_enabled.store(true);
  }
  log::info(kLogTarget, "✅ 前端已就绪");
  return nullptr;
}

}  // namespace torvik::desktop_app::commands
