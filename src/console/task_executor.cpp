#include "console/task_executor.h"

#include <cctype>
#include <utility>
#include <vector>

#include "agents/builtin_agents.h"
#include "config/debug_format.h"
#include "console/startup_errors.h"
#include "global_state/abort_flags.h"
#include "global_state/interrupt_signal.h"
#include "session/session_manager.h"
#include "utils/log.h"

namespace torvik::console {
namespace {

constexpr std::string_view kAgentFailureText = "任务执行失败，未返回具体错误信息";

bool starts_with_you_prefix(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  return line.substr(i).starts_with("You:");
}

}  // namespace

std::optional<std::string_view> LineCursor::next() {
  if (done_) return std::nullopt;
  std::size_t end = rest_.find('\n');
  if (end == std::string_view::npos) {
    done_ = true;
    if (rest_.empty()) return std::nullopt;
    std::string_view last = rest_;
    if (last.ends_with('\r')) last.remove_suffix(1);
    return last;
  }
  std::string_view line = rest_.substr(0, end);
  rest_.remove_prefix(end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::optional<std::string_view> next_line_without_you_prefix(LineCursor& lines) {
  while (auto line = lines.next()) {
    if (!starts_with_you_prefix(*line)) return line;
  }
  return std::nullopt;
}

std::string strip_you_lines(std::string_view answer) {
  LineCursor lines(answer);
  std::string out;
  bool first = true;
  while (auto line = next_line_without_you_prefix(lines)) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(*line);
  }
  return out;
}

Status TaskExecutor::append_final_answer(const session::ConversationHandle& handle, std::string answer) {
  // A summary that the answer sets off stops, as the task's chat calls do,
  // when Escape is pressed (or the window app's stop clicked).
  const global_state::InterruptFlag stop;
  const global_state::EscapeKeySetsFlag escape_watcher(stop);
  return handle.with_summary_stop({stop, std::nullopt})
      .add_message("assistant_final", std::move(answer), session::MessageImportance::High);
}

Result<agents::AgentTaskResult> TaskExecutor::run_task_with_agent(
    std::string_view task, std::optional<std::string> session_id) const {
  std::vector<std::string> tool_names = app_->tool_registry->names();
  std::vector<std::string> servers;
  if (app_->mcp_client) servers = app_->mcp_client->list_server_names();
  agents::MultiRoundTaskExecutor executor =
      agents::create_task_executor(app_->llm_client, std::string(task), std::move(tool_names),
                                   std::move(servers), app_->tool_registry, app_->config_manager->config);
  if (session_id) executor.set_session_id(std::move(*session_id));
  executor.init_agent_patterns();
  log::info(kTaskExecutorLogTarget, "🔄 开始Agent模式选择");
  Result<agents::AgentTaskResult> result = executor.execute_task_with_pattern();
  if (result) {
    if (result->success) {
      log::info(kTaskExecutorLogTarget, "✅ 智能LLM驱动任务执行成功，轮数: {}, 耗时: {}", result->rounds,
                agents::duration_text(result->elapsed));
      log::info(kTaskExecutorLogTarget, "📊 执行统计: LLM交互{}次，使用工具{}", result->llm_calls,
                config::debug_string_list(result->tools_used));
    } else {
      log::info(kTaskExecutorLogTarget, "⚠️ 智能LLM驱动任务执行失败: {}", result->answer);
    }
  }
  return result;
}

Result<std::string> TaskExecutor::run_task(std::string_view task) const {
  // In GUI mode console tasks come from the floating-only window app: a stop
  // clicked on the floating window ends the task it was meant for, not every
  // later one.
  if (global_state::is_gui_mode()) global_state::set_gui_stop_requested(false);
  log::info(kTaskExecutorLogTarget, "🚀 执行任务: {}", task);
  session::ConversationHandle handle =
      app_->session_manager->get_or_create_session(session::kDefaultSessionId);
  Result<agents::AgentTaskResult> result = run_task_with_agent(task, std::nullopt);

  if (result && result->success) {
    std::string answer = strip_you_lines(result->answer);
    JUVO_TRY(append_final_answer(handle, answer));
    log_success("任务执行成功");
    if (answer.empty()) return std::string(kEmptyAnswerText);
    return answer;
  }

  std::string cause;
  if (result) {
    cause = result->answer.empty() ? std::string(kAgentFailureText) : result->answer;
  } else {
    cause = outermost_message(result.error());
  }
  log::error(kErrorHandlerLogTarget, "🤖 Agent执行错误: {}", cause);
  std::string message = "Agent执行失败: " + cause;
  JUVO_TRY(append_final_answer(handle, message));
  ErrorCode code = result ? ErrorCode::Other : result.error().code();
  return fail(code, std::move(message));
}

}  // namespace torvik::console
