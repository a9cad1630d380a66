#pragma once

// The ReAct run loop: one task of one agent from the user's request to its
// answer. The loop records the request in the session and repeats: one turn
// asks the model for its next action, the action is checked, requested cheat
// sheets are activated, the plan is shown and recorded, the requested tools
// run (one after another, through the tool stage), their records are stored,
// and repeated call patterns are watched for. The answer reaches the screen
// once: streamed as it arrives, else printed as a line when the run ends
// with it (the front ends print no answer of their own). It stops at a final answer,
// the user's stop, a security block, a loop that persists after two
// recoveries, an LLM failure after the first iteration, or the iteration
// limit. Log target: torvik::core::agents::react_loop.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/react_turn.h"
#include "agents/run_records.h"
#include "utils/result.h"

namespace torvik::agents {

// How a run ended.
enum class ReactTermination : std::uint8_t {
  FinalAnswer = 0,     // the model answered
  IterationLimit = 1,  // max_iterations reached
  UserAbort = 2,       // the user stopped the task or quit a confirmation
  SecurityBlock = 3,   // a call was blocked by the security layers
  ToolLoop = 4,        // a tool-call loop persisted after two recoveries
  LlmFailure = 5,      // the model failed after the first iteration
};

inline constexpr std::string_view kUserAbortAnswer = "❌ 用户选择退出当前任务";
inline constexpr std::string_view kSecurityBlockAnswer = "❌ 操作被安全防护拦截，已终止当前任务";

// What a run leaves behind; the lists are the run context's.
struct ReactRunOutcome {
  std::vector<std::pair<std::string, std::string>> transcript;
  std::vector<ToolExecutionRecord> tool_records;
  std::vector<std::string> roles;
  std::vector<std::string> activated_cheatsheets;
  std::vector<EnvironmentChange> environment_changes;
  std::optional<std::string> window_title;
  std::optional<WindowCapture> last_window_capture;
  std::vector<CallSignature> call_history;
  std::uint32_t iteration = 0;  // iterations started
  std::uint32_t loop_recoveries = 0;
  // The answer (FinalAnswer), a fixed text (UserAbort, SecurityBlock,
  // ToolLoop), the model's error (LlmFailure), none (IterationLimit).
  std::optional<std::string> final_answer;
  std::chrono::nanoseconds elapsed{0};
  ReactTermination termination = ReactTermination::FinalAnswer;
};

// The checks of an action before it is acted on; the first failing rule's
// message, none when it passes. With needs_tool some tool call, sequence
// item or cheat-sheet key must be given; without it a final answer; every
// call and sequence item needs a tool name.
std::optional<std::string> validate_agent_action(const AgentAction& action);

// Runs `task` for the session `session_id` with `params` (the session
// manager of the parameters, else the process-wide one). Blocks until the
// run ends. Errors: a session request that fails (adding the task, a
// message, the tool-call message, a tool result, the background answer) and
// a model error that is not retried ("401 Unauthorized", "403 Forbidden",
// "429 Too Many Requests", "用户中止LLM请求"). Every other end is an outcome.
// An Escape watcher sets the run's abort flag while the run lasts.
Result<ReactRunOutcome> run_react_loop(
    std::string_view task, const std::string& session_id, const ReactRunParams& params,
    const WindowTitleSource& window_title = capture_foreground_window_title);

}  // namespace torvik::agents
