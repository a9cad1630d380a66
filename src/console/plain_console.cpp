#include "console/plain_console.h"

#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "config/loader.h"
#include "console/console_commands.h"
#include "console/console_ending.h"
#include "console/startup_errors.h"
#include "console/task_executor.h"
#include "display/registry.h"
#include "platform/console_interrupt.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::console {
namespace {

constexpr std::string_view kLogTarget = "juvo";

void print_banner() {
  for (std::string_view line :
       {"🤖 YelkMgr V2 Interactive Mode", "📡 使用统一消息总线架构", "💫 支持流式响应和并行工具执行",
        "🗜️ AU2/WU2自动上下文压缩（92%阈值，压缩到30%）", "输入 'exit' 或按 Ctrl+C 退出",
        "输入 '/stats' 查看对话压缩统计", "输入 '/clear' 清空对话历史", "输入 '/compress' 强制压缩",
        "输入 '/sandbox' 管理沙箱策略\n"}) {
    display::display_print_line(std::string(line));
  }
}

// The agent shows its answer itself (streamed, or as a line at its end);
// only a failure, and an answer that had nothing in it, are told here.
void run_plain_task(const TaskExecutor& executor, const std::string& line) {
  auto answer = executor.run_task(line);
  if (!answer) {
    const std::string error = answer.error().to_string();
    log::error(kLogTarget, "任务执行失败: {}", error);
    // The error may quote the model or the service.
    display::display_print_line("❌ 任务执行失败: " + text::visible_controls(error));
  } else if (answer->empty()) {
    display::display_print_line("✅ 任务已完成");
  } else if (*answer == kEmptyAnswerText) {
    display::display_print_line(*answer);
  }
}

}  // namespace

void watch_ctrl_c(platform::CtrlCListener& listener, const std::shared_ptr<std::atomic<bool>>& stop_requested,
                  std::stop_token stop) {
  if (!listener.wait(stop)) return;
  stop_requested->store(true);
  // Ctrl+C stays caught while the console runs, so that a second press does
  // not end the process in the middle of a task.
  while (listener.wait(stop)) {
  }
}

Status run_plain_console_loop(std::shared_ptr<const AgentApp> app) {
  const TaskExecutor executor(std::move(app));
  auto stop_requested = std::make_shared<std::atomic<bool>>(false);
  std::jthread watcher;
  if (auto listener = platform::listen_for_ctrl_c()) {
    watcher = std::jthread([stop_requested, listener = std::move(*listener)](std::stop_token stop) {
      watch_ctrl_c(*listener, stop_requested, stop);
    });
  } else {
    log::error(kLogTarget, "Failed to listen for Ctrl+C: {}", listener.error().to_string());
  }

  print_banner();
  for (;;) {
    if (stop_requested->load()) {
      // Ctrl+C: a scheduled run going on is cut short, its record written
      // before the console ends.
      cut_scheduled_runs(*executor.app());
      log_goodbye("收到退出信号，正在关闭");
      return {};
    }
    display::display_print("You: ");
    const std::string line = config::read_console_line();
    if (line.empty()) {
      // An empty line prompts again; the end of the input ends the console.
      if (display::current_display_renderer()->input_ended()) {
        // A scheduled run going on ends first, unless the user cuts it
        // short.
        end_console_with_scheduled_runs(*executor.app(), stop_requested);
        log_goodbye("再见！");
        return {};
      }
      continue;
    }
    if (line == "exit" || line == "quit") {
      end_console_with_scheduled_runs(*executor.app(), stop_requested);
      log_goodbye("再见！");
      return {};
    }
    if (line.starts_with("/sandbox")) {
      run_sandbox_command(line, SandboxCommandStyle::Plain);
    } else if (line == "/stats") {
      warn_on_error(show_compression_stats(executor), "显示统计信息失败");
    } else if (line == "/clear") {
      warn_on_error(clear_conversation_history(executor), "清空对话历史失败");
    } else if (line == "/compress") {
      warn_on_error(force_compress(executor), "强制压缩失败");
    } else {
      run_plain_task(executor, line);
    }
  }
}

}  // namespace torvik::console
