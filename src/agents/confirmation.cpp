#include "agents/confirmation.h"

#include "agents/reply_parsing.h"
#include "display/registry.h"
#include "global_state/abort_flags.h"
#include "global_state/background_sessions.h"
#include "platform/environment.h"
#include "platform/keyboard_turn.h"
#include "platform/terminal.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::agents {
namespace {

constexpr std::string_view kOperationTitle = "操作";

std::string rule() { return std::string(60, '='); }

}  // namespace

bool is_question_mode() { return platform::env::get("QUESTION_MODE") == "true"; }

void print_confirmation_header(std::string_view tool_name) {
  display::display_print_line("\n" + rule());
  display::display_print_line("⚠️  安全确认 - 工具: " + text::visible_controls(tool_name));
  display::display_print_line(rule());
}

void print_confirmation_rule() { display::display_print_line(rule()); }

std::string request_confirmation_answer(std::optional<std::string_view> prompt,
                                        const std::optional<std::string>& session_id) {
  auto renderer =
      display::renderer_for_session(session_id ? std::optional<std::string_view>(*session_id) : std::nullopt);
  return renderer->request_confirmation(prompt, "ynq");
}

std::optional<ToolExecutionRecord> evaluate_confirmation_answer(std::string_view answer, const ToolCall& call,
                                                                std::string_view title) {
  if (answer == "q") {
    display::display_print_line("❌ 用户选择退出当前任务\n");
    log::warn(kReactLoopLogTarget, "用户选择退出任务 (工具: {})", call.tool_name);
    return tools::tool_error_result(call.tool_name, call.parameters, kUserQuitText);
  }
  if (answer == "y" || answer == "yes") {
    display::display_print_line("✅ 用户确认，继续执行" + std::string(title) + "\n");
    return std::nullopt;
  }
  display::display_print_line("❌ 用户取消了" + std::string(title) + "\n");
  log::warn(kReactLoopLogTarget, "用户取消了{} {} 的执行", title, call.tool_name);
  return tools::tool_error_result(call.tool_name, call.parameters, "用户取消了" + std::string(title));
}

std::optional<ToolExecutionRecord> confirm_tool_execution(std::string_view prompt, const ToolCall& call,
                                                          const std::optional<std::string>& session_id) {
  if (is_question_mode()) {
    display::display_print_line("❌ 安全拒绝: 在非专业模式下检测到需要确认的操作");
    return tools::tool_error_result(call.tool_name, call.parameters,
                                    "安全拒绝: question模式下不允许需要确认的操作");
  }
  // Answered at the console: by the process-wide renderer, not a window's.
  const bool console =
      !global_state::is_gui_mode() &&
      display::renderer_for_session(session_id ? std::optional<std::string_view>(*session_id)
                                               : std::nullopt) == display::current_display_renderer();
  // On a terminal the question takes its turn at the keyboard, from its
  // header to its outcome: the line editor at its prompt gives the terminal
  // up meanwhile, and reads nothing of the answer.
  std::optional<platform::KeyboardQuestionTurn> turn;
  if (console && platform::is_terminal(stdin)) turn.emplace();
  print_confirmation_header(call.tool_name);
  // The prompt quotes the model's command: its control characters are made
  // visible, so that it cannot redraw what the user is asked to allow.
  display::display_print_line(text::visible_controls(prompt));
  print_confirmation_rule();
  display::display_print_line("是否继续执行？[y/N/q]: ");
  const std::optional<std::string_view> shown =
      global_state::is_gui_mode() ? std::optional<std::string_view>(prompt) : std::nullopt;
  // A background task (a scheduled run) of a console whose input is not a
  // terminal has no one to answer it: the lines there are the user's
  // questions, each for the console, never an answer to this.
  const bool no_one_to_answer = console && session_id && global_state::is_background_session(*session_id) &&
                                !platform::is_terminal(stdin);
  const std::string answer =
      no_one_to_answer ? std::string() : request_confirmation_answer(shown, session_id);
  return evaluate_confirmation_answer(answer, call, kOperationTitle);
}

}  // namespace torvik::agents
