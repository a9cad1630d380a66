#include "agents/tool_stage.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "agents/confirmation.h"
#include "agents/reply_parsing.h"
#include "display/registry.h"
#include "global_state/abort_flags.h"
#include "global_state/background_sessions.h"
#include "global_state/interrupt_signal.h"
#include "sandbox/manager.h"
#include "sandbox/policy_state.h"
#include "tools/security/security_layers.h"
#include "utils/log.h"

namespace torvik::agents {
namespace {

constexpr std::array<std::string_view, 15> kWindowsMcpTools = {
    "Launch-Tool", "Type-Tool",  "Key-Tool",       "Click-Tool",  "Move-Tool",
    "Scroll-Tool", "Drag-Tool",  "Resize-Tool",    "Switch-Tool", "Shortcut-Tool",
    "Wait-Tool",   "State-Tool", "Clipboard-Tool", "Scrape-Tool", "Powershell-Tool"};
constexpr std::array<std::string_view, 4> kWhisperMcpTools = {
    "transcribe_audio_file", "transcribe_audio_base64", "load_model", "get_model_info"};

template <std::size_t N>
bool holds(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::ranges::find(set, name) != set.end();
}

std::size_t count_occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// Worker threads for the tools raced against an interrupt. A job runs on an
// idle worker, or on a new one when none is idle, so a tool that was
// abandoned and has not stopped yet never holds up a later call. Workers
// that stay idle for a minute end. The state is shared with the workers,
// which are detached and may outlive every caller.
class ToolWorkerPool {
 public:
  void submit(std::function<void()> job) {
    bool start = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->jobs.push_back(std::move(job));
      start = state_->jobs.size() > state_->idle;
    }
    if (start) {
      std::thread(work, state_).detach();
    } else {
      state_->wake.notify_one();
    }
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;
  };

  static void work(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
      ++state->idle;
      const bool has_job =
          state->wake.wait_for(lock, std::chrono::minutes(1), [&] { return !state->jobs.empty(); });
      --state->idle;
      if (!has_job) return;
      auto job = std::move(state->jobs.front());
      state->jobs.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

ToolWorkerPool& tool_worker_pool() {
  static ToolWorkerPool pool;
  return pool;
}

// Blocks until the user stops the call (true) or `cancel` is requested
// (false): in GUI mode the session's stop flag (or "cli-default"'s) and the
// window's stop flag, in the console the Escape key and the session's stop
// flag (a scheduled run cut short as its process ends), each polled every
// 50 ms on the calling thread.
bool wait_for_user_stop(const std::optional<std::string>& session_id, std::stop_token cancel) {
  if (global_state::is_gui_mode()) {
    auto signal = global_state::create_session_interrupt_signal(session_id.value_or("cli-default"));
    return global_state::wait_for_interrupt(signal, std::move(cancel));
  }
  if (session_id) return global_state::wait_for_escape_key_or_session_stop(*session_id, std::move(cancel));
  return global_state::wait_for_escape_key(std::move(cancel));
}

// The outcome of one tool run on a worker, handed back to the stage.
struct PendingRun {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<ToolExecutionRecord> record;
  std::stop_source finished;  // ends the stage's wait on the interrupt
};

ToolStageOutcome run_raced(std::shared_ptr<tools::Tool> tool, const ToolCall& call,
                           const json::Json& parameters, const std::optional<std::string>& session_id) {
  auto pending = std::make_shared<PendingRun>();
  std::stop_source tool_stop;
  tools::ToolCallContext tool_context{session_id.value_or(""), tool_stop.get_token()};
  tool_worker_pool().submit([tool = std::move(tool), call, parameters, tool_context, pending] {
    ToolExecutionRecord record = execute_tool_checked(*tool, call, parameters, tool_context);
    {
      std::lock_guard lock(pending->mutex);
      pending->record = std::move(record);
    }
    pending->done.notify_all();
    pending->finished.request_stop();
  });

  const bool interrupted = wait_for_user_stop(session_id, pending->finished.get_token());
  std::unique_lock lock(pending->mutex);
  if (!interrupted) pending->done.wait(lock, [&] { return pending->record.has_value(); });
  if (pending->record) return {false, std::move(*pending->record)};
  lock.unlock();
  tool_stop.request_stop();
  log::info(kReactLoopLogTarget, "工具执行时检测到ESC，终止当前任务");
  display::display_print_line("⚠️ 检测到ESC，终止当前任务");
  return {true, tools::tool_error_result(call.tool_name, call.parameters, kUserQuitText)};
}

ToolExecutionRecord run_direct(const tools::Tool& tool, const ToolCall& call, const json::Json& parameters,
                               const std::optional<std::string>& session_id) {
  std::stop_source tool_stop;
  std::jthread watcher([&session_id, tool_stop](std::stop_token cancel) mutable {
    if (wait_for_user_stop(session_id, cancel)) tool_stop.request_stop();
  });
  return execute_tool_checked(tool, call, parameters,
                              tools::ToolCallContext{session_id.value_or(""), tool_stop.get_token()});
}

// The record of a result a sandbox worker returned: as execute_tool_checked
// makes it, except that a failed result's error text is its display text.
ToolExecutionRecord sandboxed_record(const ToolCall& call, tools::ToolResult result) {
  ToolExecutionRecord record;
  record.tool_name = call.tool_name;
  record.content = std::move(result.content);
  record.display_content = std::move(result.display_content);
  record.media_content = std::move(result.media_content);
  record.parameters = call.parameters;
  record.success = result.success;
  if (!record.success) record.error = record.display_content;
  return record;
}

// Sends the call to the worker of the policy resolved for the session, the
// user's stop ending the exchange. nullopt: no policy resolves, or it does
// not list the tool, so the call runs in this process.
std::optional<ToolExecutionRecord> run_sandboxed(std::string_view resolved, const ToolCall& call,
                                                 const json::Json& parameters,
                                                 const std::filesystem::path& working_dir,
                                                 const std::optional<std::string>& session_id) {
  const std::optional<std::string_view> session =
      session_id ? std::optional<std::string_view>(*session_id) : std::nullopt;
  if (!sandbox::resolve_session_policy(session)) return std::nullopt;
  std::stop_source call_stop;
  std::jthread watcher([&session_id, call_stop](std::stop_token cancel) mutable {
    if (wait_for_user_stop(session_id, cancel)) call_stop.request_stop();
  });
  auto routed =
      sandbox::route_sandboxed_tool_call(working_dir, resolved, parameters, session, call_stop.get_token());
  if (!routed) return tools::tool_error_result(call.tool_name, parameters, routed.error().to_string());
  if (!*routed) return std::nullopt;
  return sandboxed_record(call, std::move(**routed));
}

}  // namespace

std::vector<std::string> tool_name_candidates(std::string_view written) {
  const std::string name(written);
  if (written.starts_with("mcp__")) {
    const std::string_view rest = written.substr(5);
    if (count_occurrences(written, "__") == 1) {
      if (holds(kWindowsMcpTools, rest)) return {"mcp__windows_mcp__" + std::string(rest), name};
      if (holds(kWhisperMcpTools, rest)) return {"mcp__whisper_mcp_enhanced__" + std::string(rest), name};
    }
    return {name};
  }
  if (holds(tools::security::kShellWords, written)) {
    std::vector<std::string> names(tools::security::kMcpShellTools.begin(),
                                   tools::security::kMcpShellTools.end());
    names.emplace_back("shell");
    return names;
  }
  return {name};
}

std::string resolve_tool_name(const tools::ToolRegistry& registry, std::string_view written) {
  for (auto& candidate : tool_name_candidates(written)) {
    if (registry.get(candidate)) return candidate;
  }
  return std::string(written);
}

json::Json repair_tool_parameters(std::string_view written, json::Json parameters) {
  if (!parameters.is_object()) return parameters;
  // Adds `key` from the first of `sources` present (strings only when
  // `strings_only`); `fallback` when none gives a value.
  auto fill = [&](const char* key, std::initializer_list<const char*> sources, bool strings_only,
                  std::optional<json::Json> fallback) {
    if (parameters.contains(key)) return;
    for (const char* source : sources) {
      auto it = parameters.find(source);
      if (it == parameters.end() || (strings_only && !it->is_string())) continue;
      parameters[key] = *it;
      return;
    }
    if (fallback) parameters[key] = std::move(*fallback);
  };
  if (written == "find") {
    fill("name", {"pattern", "query"}, true, json::Json("*"));
  } else if (written == "grep" || written == "grep_advanced") {
    fill("pattern", {"query", "name"}, true, std::nullopt);
  } else if (written == "write_file") {
    fill("path", {"filename", "file"}, false, std::nullopt);
    fill("content", {"text", "data"}, false, std::nullopt);
  }
  return parameters;
}

std::string_view security_confirmation_title(tools::security::RiskLevel level) {
  switch (level) {
    case 0:
      return "ℹ️ 安全提示";
    case 1:
      return "⚠️ 安全提示";
    case 2:
      return "⚠️ 高风险安全提示";
    default:
      return "⛔ 严重安全提示";
  }
}

ToolExecutionRecord execute_tool_checked(const tools::Tool& tool, const ToolCall& call,
                                         const json::Json& parameters,
                                         const tools::ToolCallContext& context) {
  auto result = tool.execute(parameters, context);
  if (!result) return tools::tool_error_result(call.tool_name, parameters, result.error().to_string());
  log::debug(kReactLoopLogTarget, "结果:\n{}", result->content);
  ToolExecutionRecord record;
  record.tool_name = call.tool_name;
  record.content = std::move(result->content);
  record.display_content = std::move(result->display_content);
  record.display_is_content = result->display_is_content;
  record.media_content = std::move(result->media_content);
  record.parameters = call.parameters;
  record.success = result->success;
  if (record.success) {
    log::debug(kReactLoopLogTarget, "✅ 工具 {} 执行成功", call.tool_name);
  } else {
    log::debug(kReactLoopLogTarget, "❌ 工具 {} 执行失败", call.tool_name);
    record.error = !record.content.empty()           ? record.content
                   : !record.display_content.empty() ? record.display_content
                                                     : "Tool " + call.tool_name + " execution failed";
  }
  return record;
}

std::pair<bool, ToolExecutionRecord> run_post_execute_hooks(const std::vector<SharedToolHook>& hooks,
                                                            const ReactRunContext& context,
                                                            const ToolCall& call,
                                                            std::string_view resolved_name,
                                                            ToolExecutionRecord record) {
  for (const auto& hook : hooks) {
    auto outcome = hook->with_lock(
        [&](ToolHook& h) { return h.post_execute(context, call, resolved_name, std::move(record)); });
    if (auto* stop = std::get_if<PostExecuteStop>(&outcome)) return {true, std::move(stop->record)};
    record = std::move(std::get<PostExecuteContinue>(outcome).record);
  }
  return {false, std::move(record)};
}

ToolStageOutcome execute_tool_stage(const ReactRunParams& params, const ReactRunContext& context,
                                    const ToolCall& call, const tools::ToolRegistry& registry,
                                    const std::optional<std::string>& session_id) {
  const std::string resolved = resolve_tool_name(registry, call.tool_name);
  std::shared_ptr<tools::Tool> tool = registry.get(resolved);
  if (!tool) {
    if (resolved.starts_with("mcp__")) {
      log::warn(kReactLoopLogTarget, "MCP工具 {} 未找到，可能MCP服务器未连接或工具未加载", resolved);
      return {true, tools::tool_error_result(call.tool_name, call.parameters,
                                             "MCP工具 " + resolved + " 未找到，请确保MCP服务器已连接")};
    }
    return {true, tools::tool_error_result(call.tool_name, call.parameters, "工具 " + resolved + " 未找到")};
  }

  json::Json parameters = call.parameters;
  if (auto valid = tool->validate_params(call.parameters); !valid) {
    log::error(kReactLoopLogTarget, "工具 {} 参数验证失败: {}", call.tool_name, valid.error().to_string());
    log::debug(kReactLoopLogTarget, "参数内容: {}", json::dump(call.parameters));
    json::Json repaired = repair_tool_parameters(call.tool_name, call.parameters);
    if (!tool->validate_params(repaired)) {
      return {false, tools::tool_error_result(call.tool_name, call.parameters, "参数验证失败")};
    }
    log::info(kReactLoopLogTarget, "参数修复成功，使用修复后的参数");
    parameters = std::move(repaired);
  }

  for (const auto& hook : params.hooks) {
    auto outcome =
        hook->with_lock([&](ToolHook& h) { return h.pre_execute(context, call, resolved, parameters); });
    if (auto* go_on = std::get_if<PreExecuteContinue>(&outcome)) {
      parameters = std::move(go_on->parameters);
    } else if (auto* complete = std::get_if<PreExecuteComplete>(&outcome)) {
      return {false, std::move(complete->record)};
    } else {
      return {true, std::move(std::get<PreExecuteBlock>(outcome).record)};
    }
  }

  namespace security = tools::security;
  if (auto operation = security::classify_tool_operation(call.tool_name, resolved,
                                                         security::tool_category(resolved), parameters)) {
    const security::SecurityVerdict verdict = security::evaluate_operation_security(*operation);
    if (verdict.kind == security::SecurityVerdict::Kind::Confirm) {
      const std::string prompt =
          std::string(security_confirmation_title(verdict.level)) + "：" + verdict.message;
      if (auto refusal = confirm_tool_execution(prompt, call, session_id)) return {true, std::move(*refusal)};
    } else if (verdict.kind == security::SecurityVerdict::Kind::Block) {
      const std::string text =
          verdict.intercepted ? "操作被安全防护拦截: " + verdict.message : verdict.message;
      return {true, tools::tool_error_result(call.tool_name, call.parameters, text)};
    }
  }

  if (auto prompt = tool->confirmation_prompt(parameters)) {
    if (auto refusal = confirm_tool_execution(*prompt, call, session_id)) return {true, std::move(*refusal)};
  }

  for (const auto& hook : params.hooks) {
    hook->with_lock([&](ToolHook& h) { h.before_tool(context, call, resolved, parameters); });
  }

  // From here the call does its work: whoever watches the session learns it
  // first.
  global_state::note_session_tool_call(session_id);
  ToolStageOutcome executed;
  if (auto sandboxed = run_sandboxed(resolved, call, parameters, registry.working_directory(), session_id)) {
    executed.record = std::move(*sandboxed);
  } else if (call.tool_name == "shell") {
    executed.record = run_direct(*tool, call, parameters, session_id);
  } else {
    executed = run_raced(tool, call, parameters, session_id);
  }

  for (auto it = params.hooks.rbegin(); it != params.hooks.rend(); ++it) {
    (*it)->with_lock([&](ToolHook& h) { h.after_tool(context, call, resolved, executed.record); });
  }
  auto [stopped, record] =
      run_post_execute_hooks(params.hooks, context, call, resolved, std::move(executed.record));
  return {executed.preempted || stopped, std::move(record)};
}

}  // namespace torvik::agents
