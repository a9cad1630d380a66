#include "agents/react_loop.h"

#include <algorithm>
#include <array>
#include <span>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "agents/cheatsheet_activation.h"
#include "agents/confirmation.h"
#include "agents/loop_detection.h"
#include "agents/reply_parsing.h"
#include "agents/tool_call_step.h"
#include "config/environment_refresh.h"
#include "display/console_lines.h"
#include "display/registry.h"
#include "global_state/abort_flags.h"
#include "global_state/interrupt_signal.h"
#include "llm/stream_echo.h"
#include "session/session_manager.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/uuid.h"

namespace torvik::agents {
namespace {

using session::MessageImportance;

constexpr std::array<std::string_view, 4> kNonRetryableErrors = {"401 Unauthorized", "403 Forbidden",
                                                                 "429 Too Many Requests", "用户中止LLM请求"};

void dispatch(const std::string& session_id, std::string type, std::string content,
              std::optional<bool> success = std::nullopt) {
  llm::dispatch_display_event(
      display::DisplayMessage{std::move(type), std::move(content), session_id, std::nullopt, success}, false);
}

// The lines below show the model's own text (its thoughts, answers, tool
// names, commands and parameters) with control characters made visible, so
// that what the model writes cannot drive the terminal.
void print_plan_line(std::string_view text) {
  display::print_info_line(text::visible_controls(text), !global_state::is_gui_mode());
}

// The shown form of a record: for success its display text, else its
// content; for a failure its display text, else its error, else its content.
std::string shown_result(const ToolExecutionRecord& record) {
  if (record.display_is_content) return record.content;
  if (!record.display_content.empty()) return record.display_content;
  if (!record.success && record.error) return *record.error;
  return record.content;
}

bool any_failure_contains(std::span<const ToolExecutionRecord> records, std::string_view text) {
  return std::ranges::any_of(records, [&](const ToolExecutionRecord& r) {
    return !r.success && r.error && r.error->find(text) != std::string::npos;
  });
}

// One run's state and the steps that need it.
class ReactRun {
 public:
  ReactRun(const std::string& session_id, const ReactRunParams& params,
           session::ConversationHandle conversation)
      : session_id_(session_id),
        params_(params),
        // A summary of the history that a message sets off stops as the
        // run's chat calls do.
        conversation_(conversation.with_summary_stop({context_.abort_flag, session_id})) {}

  Result<ReactRunOutcome> run(std::string_view task, const WindowTitleSource& window_title);

 private:
  ReactRunOutcome finish(ReactTermination termination, std::optional<std::string> answer);
  bool abort_requested() const { return global_state::is_abort_requested(context_.abort_flag, session_id_); }
  ReactRunOutcome user_abort(std::string_view log_text);
  Status activate_requested_cheatsheets(const AgentAction& action);
  Result<std::optional<ReactRunOutcome>> act(const AgentAction& action);
  std::vector<ToolExecutionRecord> run_tools(const AgentAction& action, const std::vector<ToolCall>& calls);
  Result<std::optional<ReactRunOutcome>> check_loop();

  const std::string& session_id_;
  const ReactRunParams& params_;
  ReactRunContext context_;  // before conversation_, which takes its abort flag
  session::ConversationHandle conversation_;
};

ReactRunOutcome ReactRun::finish(ReactTermination termination, std::optional<std::string> answer) {
  ReactRunOutcome outcome;
  outcome.transcript = std::move(context_.transcript);
  outcome.tool_records = std::move(context_.tool_records);
  outcome.roles = std::move(context_.roles);
  outcome.activated_cheatsheets = std::move(context_.activated_cheatsheets);
  outcome.environment_changes = std::move(context_.environment_changes);
  outcome.window_title = std::move(context_.window_title);
  outcome.last_window_capture = std::move(context_.last_window_capture);
  outcome.call_history = std::move(context_.call_history);
  outcome.iteration = context_.iteration;
  outcome.loop_recoveries = context_.loop_recoveries;
  outcome.final_answer = std::move(answer);
  outcome.elapsed =
      std::max(std::chrono::steady_clock::now() - context_.started_at, std::chrono::nanoseconds{0});
  outcome.termination = termination;
  return outcome;
}

ReactRunOutcome ReactRun::user_abort(std::string_view log_text) {
  log::info(kReactLoopLogTarget, "{}", log_text);
  display::display_print_line("⚠️ 检测到用户中止信号，终止当前任务");
  dispatch(session_id_, "assistant_final", std::string(kUserAbortAnswer));
  return finish(ReactTermination::UserAbort, std::string(kUserAbortAnswer));
}

Result<ReactRunOutcome> ReactRun::run(std::string_view task, const WindowTitleSource& window_title) {
  log::info(kReactLoopLogTarget, "开始ReAct执行循环, session_id={}", session_id_);
  // Sets the abort flag when the Escape key is pressed, from the summary
  // that adding the task may set off on; stopped when the run ends.
  const global_state::EscapeKeySetsFlag escape_watcher(context_.abort_flag);
  JUVO_TRY(conversation_.add_message("user", std::string(task), MessageImportance::High));
  context_.transcript.emplace_back("user", std::string(task));
  context_.max_iterations = params_.max_iterations;
  context_.session_id = session_id_;
  context_.started_at = std::chrono::steady_clock::now();

  for (;;) {
    if (context_.iteration >= params_.max_iterations) {
      log::warn(kReactLoopLogTarget, "达到最大迭代次数 {}", params_.max_iterations);
      return finish(ReactTermination::IterationLimit, std::nullopt);
    }
    ++context_.iteration;
    log::debug(kReactLoopLogTarget, "ReAct迭代 {}/{}", context_.iteration, params_.max_iterations);
    if (abort_requested()) return user_abort("迭代开始时检测到用户中止信号，终止当前任务");
    config::apply_environment(config::refresh_environment_from_registry());

    auto action = run_react_turn(params_, context_.iteration, context_, context_.abort_flag, conversation_,
                                 session_id_, window_title);
    if (!action) {
      const std::string text = action.error().to_string();
      if (std::ranges::any_of(kNonRetryableErrors,
                              [&](std::string_view part) { return text.find(part) != std::string::npos; })) {
        log::debug(kReactLoopLogTarget, "检测到不可重试的错误，直接返回: {}", text);
        return std::unexpected(std::move(action).error());
      }
      log::error(kReactLoopLogTarget, "获取LLM响应失败: {}", text);
      if (context_.iteration < 2) {
        log::warn(kReactLoopLogTarget, "尝试重新获取响应...");
        continue;
      }
      return finish(ReactTermination::LlmFailure, text);
    }

    if (!action->thought.starts_with("TOOL_CALL JSON解析失败: ")) {
      if (auto problem = validate_agent_action(*action)) {
        log::warn(kReactLoopLogTarget, "动作验证失败: {}", *problem);
        JUVO_TRY(conversation_.add_message("user", "动作验证失败: " + *problem + ". 请修正并重试。",
                                           MessageImportance::Critical));
        continue;
      }
    }
    JUVO_ASSIGN_OR_RETURN(auto ended, act(*action));
    if (ended) return std::move(*ended);
  }
}

Status ReactRun::activate_requested_cheatsheets(const AgentAction& action) {
  const std::string text = "请求激活 Cheatsheet: " + text::join(action.cheatsheet_keys, ", ");
  JUVO_TRY(conversation_.add_message("tool_plan", text, MessageImportance::Medium));
  dispatch(session_id_, "tool_plan", text);
  CheatsheetActivation activation = activate_cheatsheets(action.cheatsheet_keys, context_);
  display::display_print_line(text::visible_controls(activation.summary));
  ToolExecutionRecord record;
  record.tool_name = "cheatsheet";
  record.parameters = json::Json{{"keys", action.cheatsheet_keys}};
  // The summary reaches the model as the result of a call of the cheatsheet
  // pseudo-tool, recorded as the natively calling agents record it: chat
  // services take a tool message only as the answer to a call.
  record.call_id = utils::random_uuid_v4();
  JUVO_TRY(conversation_.add_assistant_message(
      "", {session::HistoryToolCall{*record.call_id, "function", {record.tool_name, record.parameters}}}));
  record.content = activation.summary;
  record.display_content = activation.summary;
  record.success = activation.known;
  if (!activation.known) record.error = "cheatsheet 激活失败";
  JUVO_TRY(conversation_.add_tool_result(record));
  dispatch(session_id_, "tool_result", activation.summary, activation.known);
  return {};
}

Result<std::optional<ReactRunOutcome>> ReactRun::act(const AgentAction& action) {
  if (!action.cheatsheet_keys.empty()) JUVO_TRY(activate_requested_cheatsheets(action));

  // The plan: every tool call, then every sequence item.
  std::vector<std::pair<std::string, const json::Json*>> planned;
  for (const auto& call : action.tool_calls) planned.emplace_back(call.tool_name, &call.parameters);
  for (const auto& item : action.tool_sequence) planned.emplace_back(item.tool, &item.params);

  if (!params_.stream && !action.thought.empty()) {
    display::display_print_line("\n  " + text::visible_controls(action.thought));
  }
  std::vector<std::string> names;
  std::vector<std::string> commands;
  std::vector<std::string> details;
  for (const auto& [name, parameters] : planned) {
    const json::Json* command = nullptr;
    if (name == "shell" && parameters->is_object()) {
      auto it = parameters->find("command");
      if (it != parameters->end() && it->is_string()) command = &*it;
    }
    if (command) {
      commands.push_back(command->get<std::string>());
    } else {
      names.push_back(name);
    }
    details.push_back(name + ": " + json::dump(*parameters));
  }
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (!names.empty()) print_plan_line("🛠 使用工具: " + text::join(names, ", "));
  for (const auto& command : commands) print_plan_line("🛠 执行指令: " + command);
  if (action.role) {
    context_.roles.push_back(*action.role);
    log::debug(kReactLoopLogTarget, "LLM选择专家角色: {}", *action.role);
  }

  const bool is_final =
      !action.needs_tool && action.cheatsheet_keys.empty() && action.final_answer.has_value();
  // The calls to run, each with the id the history records for it, so that
  // every result answers its call. A sequence runs in place of the list.
  std::vector<ToolCall> calls;
  if (!action.tool_sequence.empty()) {
    for (const auto& item : action.tool_sequence) {
      calls.push_back(ToolCall{item.tool, item.params, item.expect.value_or(""), utils::random_uuid_v4()});
    }
  } else {
    calls = action.tool_calls;
    for (auto& call : calls) {
      if (!call.id) call.id = utils::random_uuid_v4();
    }
  }
  std::vector<session::HistoryToolCall> history_calls;
  for (const auto& call : calls)
    history_calls.push_back({*call.id, "function", {call.tool_name, call.parameters}});
  const bool has_calls = !history_calls.empty();
  if (has_calls) {
    JUVO_TRY(conversation_.add_assistant_message(action.thought, std::move(history_calls)));
  } else if (!action.thought.empty() && !is_final) {
    JUVO_TRY(conversation_.add_message("assistant_thought", action.thought, MessageImportance::Low));
  }
  if (!params_.stream && !action.thought.empty() && !(is_final && !has_calls)) {
    dispatch(session_id_, "assistant_thought", action.thought);
  }
  if (!names.empty()) {
    dispatch(session_id_, "tool_plan",
             "调用工具: " + text::join(names, ", ") + "\n详情: " + text::join(details, "; "));
  }
  for (const auto& command : commands) dispatch(session_id_, "tool_plan", "执行指令: " + command);

  if (is_final) {
    const std::string& answer = *action.final_answer;
    log::info(kReactLoopLogTarget, "ReAct循环完成，返回最终答案");
    if (params_.stream) {
      llm::end_stream_display(session_id_);
    } else if (!answer.empty() && !global_state::is_gui_mode()) {
      // A streamed answer was shown as it came; any other is shown here,
      // since a console does not show the structured message below (the
      // window app shows that message itself).
      display::display_print_line(text::visible_controls(answer));
    }
    dispatch(session_id_, "assistant_final", answer);
    if (params_.is_background_task) {
      JUVO_TRY(conversation_.add_message("assistant_final", answer, MessageImportance::High));
    }
    conversation_.add_key_fact("最终答案: " + text::truncate_chars_100(answer));
    return finish(ReactTermination::FinalAnswer, answer);
  }

  if (abort_requested()) return user_abort("执行工具前检测到用户中止信号，终止当前任务");
  std::vector<ToolExecutionRecord> ran = run_tools(action, calls);
  // Each record is handed to the conversation first, which cuts its
  // oversized texts: the record shown and kept is the cut one, and a long
  // result is never held twice.
  for (auto& record : ran) {
    JUVO_ASSIGN_OR_RETURN(ToolExecutionRecord kept, conversation_.add_tool_result(std::move(record)));
    dispatch(session_id_, "tool_result", shown_result(kept), kept.success);
    context_.tool_records.push_back(std::move(kept));
  }
  const std::span<const ToolExecutionRecord> records(
      context_.tool_records.end() - static_cast<std::ptrdiff_t>(ran.size()), context_.tool_records.end());
  const bool blocked = any_failure_contains(records, "操作被安全防护拦截");
  const bool quit = any_failure_contains(records, kUserQuitText);

  if (!planned.empty()) {
    for (const auto& [name, parameters] : planned)
      context_.call_history.push_back(make_call_signature(name, *parameters));
    JUVO_ASSIGN_OR_RETURN(auto stopped, check_loop());
    if (stopped) return stopped;
  }
  if (blocked) {
    log::info(kReactLoopLogTarget, "操作被安全防护拦截，终止当前任务");
    return finish(ReactTermination::SecurityBlock, std::string(kSecurityBlockAnswer));
  }
  if (quit) {
    log::info(kReactLoopLogTarget, "用户选择退出任务，终止当前任务");
    dispatch(session_id_, "assistant_final", std::string(kUserAbortAnswer));
    return finish(ReactTermination::UserAbort, std::string(kUserAbortAnswer));
  }
  auto counters = conversation_.get_counters().value_or(session::ConversationCounters{});
  if (counters.total_compressions > 0) {
    log::info(kReactLoopLogTarget, "上下文已压缩{}次，当前消息数: {}, Token数: {}",
              counters.total_compressions, counters.message_count, counters.total_tokens);
  }
  return std::optional<ReactRunOutcome>{};
}

std::vector<ToolExecutionRecord> ReactRun::run_tools(const AgentAction& action,
                                                     const std::vector<ToolCall>& calls) {
  if (action.tool_sequence.empty()) return execute_tool_call(params_, calls, context_, session_id_);
  std::vector<ToolExecutionRecord> records;
  const std::size_t n = action.tool_sequence.size();
  for (std::size_t i = 0; i < n; ++i) {
    const ToolSequenceItem& item = action.tool_sequence[i];
    if (global_state::is_gui_stop_requested() || is_session_aborted(session_id_)) {
      log::info(kReactLoopLogTarget, "工具序列执行时检测到用户中止信号");
      records.push_back(tools::tool_error_result(item.tool, item.params, kUserQuitText));
      records.back().call_id = calls[i].id;
      break;
    }
    log::info(kReactLoopLogTarget, "执行工具序列 [{}/{}]: {}", i + 1, n, item.tool);
    std::vector<ToolCall> one{calls[i]};
    auto result = execute_tool_call(params_, one, context_, session_id_);
    const bool failed = !result.front().success;
    records.push_back(std::move(result.front()));
    if (failed && !item.continue_on_error) break;
  }
  return records;
}

Result<std::optional<ReactRunOutcome>> ReactRun::check_loop() {
  auto loop = detect_tool_loop(context_.call_history);
  if (!loop) return std::optional<ReactRunOutcome>{};
  log::warn(kReactLoopLogTarget, "{}", loop->message);
  display::display_print_line("⚠️ " + text::visible_controls(loop->message));
  if (context_.loop_recoveries >= kLoopMaxRecoveries) {
    display::display_print_line(
        fmt::format("🛑 已尝试自动恢复 {} 次但仍出现环路，强制终止任务",
                    context_.loop_recoveries));
    const std::string answer = loop_stop_answer(loop->message, context_.loop_recoveries);
    return std::optional<ReactRunOutcome>{finish(ReactTermination::ToolLoop, answer)};
  }
  const std::uint32_t recovery = ++context_.loop_recoveries;
  display::display_print_line(fmt::format("🔄 尝试自动恢复 (第 {}/{} 次)，引导LLM生成不同的工具调用...",
                                          recovery, kLoopMaxRecoveries));
  JUVO_TRY(conversation_.add_message("tool_result", loop_feedback_text(recovery, loop->message),
                                     MessageImportance::Critical));
  display::display_print_line("✅ 已向LLM反馈环路信息，继续下一轮迭代");
  return std::optional<ReactRunOutcome>{};
}

}  // namespace

std::optional<std::string> validate_agent_action(const AgentAction& action) {
  if (action.needs_tool) {
    if (action.tool_calls.empty() && action.tool_sequence.empty() && action.cheatsheet_keys.empty()) {
      return "需要工具但没有提供工具调用或工具序列，也没有指定 cheatsheet_keys";
    }
  } else if (!action.final_answer) {
    return "不需要工具但没有提供最终答案";
  }
  for (const auto& call : action.tool_calls) {
    if (call.tool_name.empty()) return "工具名称不能为空";
  }
  for (std::size_t i = 0; i < action.tool_sequence.size(); ++i) {
    if (action.tool_sequence[i].tool.empty()) return fmt::format("工具序列第{}项的工具名为空", i + 1);
  }
  return std::nullopt;
}

Result<ReactRunOutcome> run_react_loop(std::string_view task, const std::string& session_id,
                                       const ReactRunParams& params, const WindowTitleSource& window_title) {
  auto manager = params.session_manager ? params.session_manager : session::global_session_manager();
  ReactRun run(session_id, params, manager->get_or_create_session(session_id));
  return run.run(task, window_title);
}

}  // namespace torvik::agents
