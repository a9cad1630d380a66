#pragma once

// Asking the user before a tool call runs: the security layers' Confirm
// verdicts and the tools' own confirmation prompts both come here. The
// question is shown through display_print_line and answered through the
// renderer in charge of the session; in question mode (a one-shot run with
// no user at hand) nothing is asked and the call is refused. Log target:
// torvik::core::agents::react_loop. No answer is remembered.

#include <optional>
#include <string>
#include <string_view>

#include "agents/agent_action.h"
#include "agents/run_records.h"

namespace torvik::agents {

// The text of the refusal record of a quit ("q"); the same text ends a call
// stopped by the user.
inline constexpr std::string_view kUserQuitText = "用户退出任务";

// True when the environment variable QUESTION_MODE holds exactly "true";
// read anew on every call.
bool is_question_mode();

// Prints "\n" + 60 "=", "⚠️  安全确认 - 工具: " + tool name, and 60 "=".
void print_confirmation_header(std::string_view tool_name);

// Prints one line of 60 "=".
void print_confirmation_rule();

// Asks the renderer registered for the session (else the process-wide one)
// with the answer kind "ynq". Blocks until it answers; a renderer that
// cannot read answers "".
std::string request_confirmation_answer(std::optional<std::string_view> prompt,
                                        const std::optional<std::string>& session_id);

// The answer, compared exactly: "y" and "yes" confirm (none is returned),
// "q" quits (refusal record "用户退出任务"), anything else cancels (refusal
// record "用户取消了" + title). Prints and logs what it decided.
std::optional<ToolExecutionRecord> evaluate_confirmation_answer(std::string_view answer, const ToolCall& call,
                                                                std::string_view title);

// Asks whether `call` may run, showing `prompt`. None when confirmed, else
// the refusal record (made from the call's tool_name and parameters). In
// question mode the call is refused without asking. In GUI mode the prompt
// is handed to the renderer for its dialog; in the console only the printed
// lines show it, and a question the console answers from a terminal holds
// the keyboard's turn (platform::KeyboardQuestionTurn) until its outcome is
// shown. The
// question of a background task's session (global_state::
// is_background_session: a scheduled run) in a console whose input is not a
// terminal reads no answer: it is cancelled as when no answer can be had.
std::optional<ToolExecutionRecord> confirm_tool_execution(std::string_view prompt, const ToolCall& call,
                                                          const std::optional<std::string>& session_id);

}  // namespace torvik::agents
