#include "console/interactive_console.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/color.h>
#include <fmt/format.h>

#include "config/environment_refresh.h"
#include "console/console_commands.h"
#include "console/console_ending.h"
#include "display/registry.h"
#include "platform/key_state.h"
#include "platform/line_editor.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::console {
namespace {

constexpr std::string_view kLogTarget = "torvik::enhanced_interactive";
constexpr std::string_view kPrompt = ">>> ";

std::string paint(std::string_view text, fmt::text_style style) { return fmt::format(style, "{}", text); }

std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// A path as the user reads it: a Windows extended-length prefix is taken off
// ("\\?\UNC\server\share" becomes "\\server\share", "\\?\C:\x" becomes "C:\x").
std::string readable_path(const std::filesystem::path& path) {
  std::string text = text::utf8_lossy(path.string());
  if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + text.substr(8);
  if (text.starts_with("\\\\?\\")) return text.substr(4);
  return text;
}

// Whether a "!" line holds more than one command or a redirection outside
// quotes ("cd build && make", "cd x; ls", "cd x | cat"): such a line is the
// shell's to run, not a change of folder.
bool holds_shell_operators(std::string_view line) {
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == quote)
        quote = 0;
      else if (c == '\\' && quote == '"')
        ++i;
      continue;
    }
    if (c == '\\') {
      ++i;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (std::string_view(";&|<>()`\n").find(c) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

class InteractiveConsole {
 public:
  InteractiveConsole(const display::InteractiveConsoleSettings& settings,
                     std::shared_ptr<const TaskExecutor> executor,
                     std::unique_ptr<platform::LineEditor> editor)
      : settings_(settings), executor_(std::move(executor)), editor_(std::move(editor)) {}

  Status run() {
    if (auto loaded = editor_->load_history(settings_.history_file_path); !loaded) {
      log::info(kLogTarget, "没有找到历史记录文件，将创建新的");
    }
    print_banner();
    for (;;) {
      platform::LineRead read = editor_->read_line(kPrompt);
      switch (read.status) {
        case platform::LineReadStatus::Interrupted:
          if (colored()) {
            display::display_print_line(
                paint("\n⚠️ 使用快捷键‘Ctrl+D’或指令'exit'/'quit'退出程序",
                      fmt::fg(fmt::terminal_color::yellow)));
          } else {
            display::display_print_line("\n使用快捷键‘Ctrl+D’或指令'exit'/'quit'退出程序");
          }
          continue;
        case platform::LineReadStatus::EndOfInput:
          // A scheduled run going on ends first, unless the user cuts it
          // short.
          end_console_with_scheduled_runs(*executor_->app());
          display::print_goodbye(colored());
          return {};
        case platform::LineReadStatus::Failed:
          log::error(kLogTarget, "读取输入错误: {}", read.error ? read.error->to_string() : std::string());
          return {};
        case platform::LineReadStatus::Line:
          break;
      }
      const std::string line = text::trim_unicode_white_space(read.line);
      if (line.empty()) continue;
      JUVO_TRY(editor_->add_history(line));
      // A history that cannot be written is only missing from the next run.
      (void)editor_->save_history(settings_.history_file_path);
      if (line == "exit" || line == "quit") {
        end_console_with_scheduled_runs(*executor_->app());
        display::print_goodbye(colored());
        return {};
      }
      dispatch(line);
    }
  }

 private:
  bool colored() const { return settings_.use_colors; }

  void print_banner() const {
    if (!colored()) {
      display::display_print_line("\n🤖 YelkMgr V2 Enhanced Interactive Mode");
      display::display_print_line("输入 'exit' 或 'quit' 退出");
      display::display_print_line("输入 '/stats' 查看统计");
      display::display_print_line("");
      return;
    }
    const std::string rule = paint(repeat("═", 47), fmt::fg(fmt::terminal_color::bright_blue));
    display::display_print_line("\n" + rule);
    display::display_print_line(paint("     🤖 YelkMgr LLM CLI - Interactive Mode",
                                      fmt::emphasis::bold | fmt::fg(fmt::terminal_color::bright_cyan)));
    display::display_print_line(rule);
    display::display_print_line("\n" + paint("Commands:", fmt::fg(fmt::terminal_color::bright_yellow)));
    for (std::string_view text :
         {"  exit/quit    - 退出程序", "  /agents      - 列举与切换Agents", "  /stats       - 查看压缩统计",
          "  /clear       - 清空对话历史", "  /compress    - 强制压缩", "  /resume      - 恢复会话历史",
          "  /sandbox     - 管理沙箱策略", "  ↑/↓          - 浏览历史命令", "  Ctrl+L       - 清屏",
          "  ESC          - 结束当前任务", "  !            - 执行 shell 命令",
          "  !?           - 执行 shell 命令并流式输出"}) {
      display::display_print_line(std::string(text));
    }
    display::display_print_line("");
  }

  // An error's text may quote the model or the service (a task's failure):
  // its control characters are made visible.
  void print_error(std::string_view what, const Error& error) const {
    display::print_error_line(fmt::format("{}: {}", what, text::visible_controls(error.to_string())),
                              colored());
  }

  void dispatch(const std::string& line) {
    const TaskExecutor& executor = *executor_;
    const bool stream = line.starts_with("!?");
    if (line.starts_with("!")) {
      const std::string_view rest = text::trim_white_space(std::string_view(line).substr(stream ? 2 : 1));
      if (!rest.empty()) {
        run_shell_line(std::string(rest), stream);
        return;
      }
    }
    if (line == "/agents") {
      if (auto r = list_agent_modes(executor); !r) print_error("查看代理列表失败", r.error());
    } else if (line == "/stats") {
      if (auto r = show_compression_stats(executor); !r) print_error("显示统计信息失败", r.error());
    } else if (line == "/clear") {
      if (auto r = clear_conversation_history(executor); !r) {
        print_error("清空对话历史失败", r.error());
      } else {
        display::print_success_line("对话历史已清空", colored());
      }
    } else if (line == "/compress") {
      if (auto r = force_compress(executor); !r) {
        print_error("强制压缩失败", r.error());
      } else {
        display::print_success_line("压缩完成", colored());
      }
    } else if (line == "/resume") {
      if (auto r = resume_session_picker(executor); !r) print_error("恢复会话失败", r.error());
    } else if (line.starts_with("/sandbox")) {
      run_sandbox_command(line, colored() ? SandboxCommandStyle::Colored : SandboxCommandStyle::Uncolored);
    } else if (line.starts_with("/agents ")) {
      const std::string mode = text::trim_unicode_white_space(std::string_view(line).substr(8));
      if (auto r = switch_agent_mode(executor, mode); !r) {
        print_error("切换代理失败", r.error());
      } else {
        display::print_success_line(fmt::format("已切换到 {} 代理模式", mode), colored());
      }
    } else if (!line.starts_with("/")) {
      run_task_line(line);
    } else {
      display::print_error_line(fmt::format("未知命令: {}。", line), colored());
    }
  }

  void run_shell_line(const std::string& rest, bool stream) {
    config::apply_environment(config::refresh_environment_from_registry());
    const bool cd_and_more = rest.starts_with("cd ") && holds_shell_operators(rest);
    if (rest.starts_with("cd ") && !cd_and_more) {
      change_directory(text::trim_unicode_white_space(std::string_view(rest).substr(3)));
      return;
    }
    // As during a task, the keys typed while the command runs belong to it:
    // Escape stops it, and nothing typed reaches the next prompt.
    Result<std::string> output = [&] {
      platform::TerminalEscapeWatch escape_watch(stdin, stdout);
      return run_shell_direct(*executor_, rest, cwd_text(), stream);
    }();
    if (!output) {
      print_error("shell 执行失败", output.error());
    } else if (text::is_blank(*output)) {
      display::print_success_line("命令执行完成", colored());
    } else if (colored()) {
      display::display_print_line(paint(repeat("─", 33), fmt::fg(fmt::terminal_color::bright_black)) + "\n" +
                                  *output);
    } else {
      display::display_print_line("---\n" + *output);
    }
    // The line ran in a shell of its own, whose folder ends with it.
    if (cd_and_more)
      display::display_print_line("提示: 这一行的 cd 只在这一行命令中有效，控制台的工作目录未改变");
  }

  std::optional<std::string> cwd_text() const {
    if (!cwd_) return std::nullopt;
    return text::utf8_lossy(cwd_->string());
  }

  // "cd" changes only the console's own working directory.
  void change_directory(const std::string& target) {
    const std::filesystem::path target_path(target);
    std::filesystem::path path;
    if (target_path.is_absolute()) {
      path = target_path;
    } else {
      std::filesystem::path base;
      if (cwd_) {
        base = *cwd_;
      } else {
        std::error_code ec;
        base = std::filesystem::current_path(ec);
        if (ec) base = ".";
      }
      path = base / target_path;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) {
      display::print_error_line("目录不存在: " + text::utf8_lossy(path.string()), colored());
      return;
    }
    std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) canonical = path;
    cwd_ = canonical;
    display::print_success_line("已切换工作目录到 " + readable_path(canonical), colored());
  }

  void run_task_line(const std::string& line) {
    display::display_print_line("思考中...");
    const auto start = std::chrono::steady_clock::now();
    // The agent shows its progress and its answer itself. While it runs,
    // the keys typed on the terminal belong to the task: Escape stops it, and
    // nothing typed reaches the next prompt.
    Result<std::string> answer = [&] {
      platform::TerminalEscapeWatch escape_watch(stdin, stdout);
      return executor_->run_task(line);
    }();
    if (!answer) {
      print_error("任务执行失败", answer.error());
    } else if (settings_.show_response_time) {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const std::string text = fmt::format("⏱️ 响应时间: {:.2f}秒", seconds);
      display::display_print_line(colored() ? paint(text, fmt::fg(fmt::terminal_color::bright_black)) : text);
    }
    display::display_print_line("");
  }

  const display::InteractiveConsoleSettings& settings_;
  std::shared_ptr<const TaskExecutor> executor_;
  std::unique_ptr<platform::LineEditor> editor_;
  std::optional<std::filesystem::path> cwd_;
};

}  // namespace

std::optional<std::string> complete_console_command(std::string_view line) {
  if (line.empty()) return std::nullopt;
  for (std::string_view command : kHintCommands) {
    if (!command.starts_with(line)) continue;
    if (command.size() == line.size()) return std::nullopt;
    return std::string(command.substr(line.size()));
  }
  return std::nullopt;
}

Status run_enhanced_interactive(const display::InteractiveConsoleSettings& settings,
                                std::shared_ptr<const TaskExecutor> executor) {
  JUVO_ASSIGN_OR_RETURN(auto editor,
                        platform::create_line_editor(stdin, stdout, {100, &complete_console_command}));
  InteractiveConsole console(settings, std::move(executor), std::move(editor));
  return console.run();
}

}  // namespace torvik::console
