#pragma once

// Tasks from the window: a question run through the agent in its own
// session, the default console session's history cleared, and a session's
// statistics.
//
// Thread-safe: each call may run on its own thread; runs of different
// sessions go side by side, while a session runs at most one task at a time.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/task_executor.h"
#include "console/app_builder.h"
#include "display/renderer.h"
#include "utils/json.h"
#include "utils/result.h"

namespace torvik::desktop_app {

// The built application, or the readiness error to answer.
using AppWaiter = std::function<Result<std::shared_ptr<const console::AgentApp>>()>;
// The window renderer that carries one session's display events to the pages.
using SessionRendererFactory = std::function<display::DisplayRendererHandle(const std::string& session_id)>;

// The name of a run's exit reason: "Completed", "MaxIterationsReached",
// "AbortedByUser", "SecurityBlocked", "ToolLoopDetected", "LlmError",
// "InternalError" or "Unknown".
std::string_view exit_reason_name(const agents::AgentTaskResult& result);

// The task outcome object {can_continue, content, exit_reason} of a run
// whose answer was already filtered into `content`.
json::Json task_outcome_json(const agents::AgentTaskResult& result, std::string content);

// Runs `question` in `session_id`: registers the session's renderer, clears
// its stop flag, waits for the application, runs the agent, stores the
// filtered answer as "assistant_final" and answers the outcome object. A
// session whose earlier run has not ended is refused with "会话已有任务在执行:
// <id>" before anything of the running task is touched.
Result<json::Json> execute_question(std::string_view question, const std::optional<std::string>& session_id,
                                    const SessionRendererFactory& make_renderer,
                                    const AppWaiter& wait_for_app);

// Clears the history of "cli-default".
Status clear_conversation(const AppWaiter& wait_for_app);

// RFC 3339 in UTC with "+00:00", the fraction only when not zero (3, 6 or 9
// digits, the shortest that is exact).
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// {last_compression, message_count, total_compressions, total_tokens} of the
// session (all zero for an id the manager did not know).
Result<json::Json> get_conversation_stats(const console::AgentApp& app,
                                          const std::optional<std::string>& session_id);

}  // namespace torvik::desktop_app
