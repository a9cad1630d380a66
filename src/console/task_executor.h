#pragma once

// The one door from the front ends into the agents: a task runs through a
// fresh multi-round executor in the configured agent mode, in session
// "cli-default" unless the caller names one; the final answer is stored in
// the session history as "assistant_final" of importance High and the run's
// statistics are logged. Log target: juvo::task_executor.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/task_executor.h"
#include "console/app_builder.h"
#include "session/conversation_service.h"
#include "utils/result.h"

namespace torvik::console {

inline constexpr std::string_view kTaskExecutorLogTarget = "juvo::task_executor";
inline constexpr std::string_view kEmptyAnswerText = "任务已完成，但没有生成具体输出。";

// The lines of a text, one after another: a line ends at "\n", and a "\r"
// right before it is not part of the line; a text ending in "\n" has no
// empty last line.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Advances `lines` to the next line that, after its leading white space,
// does not begin with "You:" (case-sensitive) and returns it unchanged;
// nullopt at the end.
std::optional<std::string_view> next_line_without_you_prefix(LineCursor& lines);

// The answer with every "You:" line dropped, the rest joined with "\n".
std::string strip_you_lines(std::string_view answer);

// Shared by reference between the front end and background tasks; holds
// nothing between tasks beyond the application. Thread-safe: tasks may run
// at once, each with its own executor, meeting in the session's history.
class TaskExecutor {
 public:
  explicit TaskExecutor(std::shared_ptr<const AgentApp> app) : app_(std::move(app)) {}

  const std::shared_ptr<const AgentApp>& app() const { return app_; }

  // Runs `task` in "cli-default": the answer without "You:" lines, or the
  // error "Agent执行失败: <e>" (also stored as the final answer). An empty
  // answer comes back as kEmptyAnswerText (the stored entry stays empty).
  // In GUI mode the stop flag of every task is cleared first. Blocking.
  Result<std::string> run_task(std::string_view task) const;

  // One agent run of `task` in the configured mode, in `session_id` when
  // given. The agent's error passes up unchanged. Blocking.
  Result<agents::AgentTaskResult> run_task_with_agent(std::string_view task,
                                                      std::optional<std::string> session_id) const;

  // Stores `answer` in the session as "assistant_final" of importance High;
  // a summary of the history that it sets off stops when Escape is pressed.
  static Status append_final_answer(const session::ConversationHandle& handle, std::string answer);

 private:
  std::shared_ptr<const AgentApp> app_;
};

}  // namespace torvik::console
