#include "console/mode_dispatch.h"

#include "config/paths.h"
#include "console/daemon.h"
#include "console/interactive_console.h"
#include "console/plain_console.h"
#include "console/startup_errors.h"
#include "console/voice_mode.h"
#include "display/console_lines.h"
#include "display/registry.h"
#include "platform/environment.h"
#include "utils/log.h"

namespace torvik::console {
namespace {

constexpr std::string_view kTarget = "juvo";
constexpr std::string_view kQuestionModeVariable = "QUESTION_MODE";
constexpr std::string_view kEnhancedModeVariable = "ENHANCED_MODE";

std::shared_ptr<const TaskExecutor> new_executor(const std::shared_ptr<const AgentApp>& app) {
  return std::make_shared<const TaskExecutor>(app);
}

// A one-shot question answered here and now.
Status run_direct_question(const std::shared_ptr<const AgentApp>& app, const std::string& question) {
  log::info(kTarget, "❓ 单问题模式: {}", question);
  platform::env::set(kQuestionModeVariable, "true");
  JUVO_TRY(TaskExecutor(app).run_task(question));
  platform::env::unset(kQuestionModeVariable);
  display::display_print_line("");
  return {};
}

// A one-shot question answered by a new daemon, which builds the
// application and then stays (or by the daemon of a question started at the
// same instant, with no application built here): the exit status.
Result<int> run_question_through_daemon(const Cli& cli, const config::Config& config) {
  const std::string& question = *cli.question;
  log::info(kTarget, "❓ 单问题模式（daemon优化）: {}", question);
  log::info(kTarget, "启动新的daemon模式");
  platform::env::set(kQuestionModeVariable, "true");
  JUVO_ASSIGN_OR_RETURN(int status, run_daemon_server([&] { return build_app(cli, config); }, question));
  platform::env::unset(kQuestionModeVariable);
  return status;
}

// The exit status of a front end that ended well.
Result<int> ended(Status outcome) {
  JUVO_TRY(std::move(outcome));
  return 0;
}

}  // namespace

Status dispatch_interface(const std::shared_ptr<const AgentApp>& app,
                          std::optional<InterfaceMode> interface) {
  std::string_view warning;
  switch (interface.value_or(InterfaceMode::Cli)) {
    case InterfaceMode::Cli:
    case InterfaceMode::Interactive:
      return run_enhanced_interactive(display::interactive_console_settings(config::user_base_dir()),
                                      new_executor(app));
    case InterfaceMode::Tui:
      warning = "TUI模式临时不可用";
      break;
    case InterfaceMode::Web:
      warning = "Web服务器模式临时不可用";
      break;
    case InterfaceMode::Voice:
      warning = "语音模式已在主流程中处理";
      break;
    case InterfaceMode::Gui:
      warning = "请使用 --gui 参数单独启动 GUI 模式";
      break;
  }
  log_warning(warning);
  return run_plain_console_loop(app);
}

Result<int> dispatch_mode(const Cli& cli, const config::Config& config) {
  if (cli.enhanced) platform::env::set(kEnhancedModeVariable, "true");
  if (!cli.voice && cli.question && !cli.no_daemon) return run_question_through_daemon(cli, config);
  JUVO_ASSIGN_OR_RETURN(std::shared_ptr<const AgentApp> app, build_app(cli, config));

  if (cli.voice) {
    log::info(kTarget, "🎤 启动语音控制模式");
    display::display_print_line("🎤 正在启动语音模式...");
    display::display_print_line("🌐 使用火山引擎豆包语音识别【极速版】");
    // Each recognised text runs as a task in the console's session; the
    // call blocks until the task ends. Whatever voice mode ends with (its
    // failure is in the log), the text console follows.
    voice::VoiceTaskRunner runner = [executor = new_executor(app)](std::string text) {
      return executor->run_task(text);
    };
    (void)run_voice_mode(std::move(runner));
    display::display_print_line("\n📝 切换到纯文本输入模式...");
    display::display_print_line("💡 输入 'exit' 或 'quit' 退出程序");
    return ended(dispatch_interface(app, cli.interface));
  }
  if (!cli.question) return ended(dispatch_interface(app, cli.interface));
  return ended(run_direct_question(app, *cli.question));
}

}  // namespace torvik::console
