#include "agents/tool_hooks.h"

#include <algorithm>
#include <array>
#include <thread>

#include "agents/confirmation.h"
#include "agents/reply_parsing.h"
#include "global_state/abort_flags.h"
#include "platform/window_helpers.h"
#include "utils/log.h"

namespace torvik::agents {
namespace {

constexpr std::string_view kCollaborationLogTarget = "torvik::core::agents::collaboration_hook";
constexpr std::string_view kCustomAgentLogTarget = "torvik::core::agents::custom_agent";

constexpr std::array<std::string_view, 5> kWindowInputTools = {"windows-click", "windows-scroll",
                                                               "windows-drag", "windows-key", "windows-type"};
constexpr std::array<std::string_view, 3> kMoreCollaborationTools = {"windows-launch", "windows-scrape",
                                                                     "windows-window-manager"};

bool run_stopped(const ReactRunContext& context) {
  return global_state::is_abort_requested(
      context.abort_flag,
      context.session_id ? std::optional<std::string_view>(*context.session_id) : std::nullopt);
}

void append_hint(std::string& text) {
  if (text.find(kMemoryHintText) != std::string::npos) return;
  if (!text.empty()) text += "\n\n";
  text += kMemoryHintText;
}

}  // namespace

bool is_window_input_tool(std::string_view name) {
  return std::ranges::find(kWindowInputTools, name) != kWindowInputTools.end();
}

bool is_collaboration_tool(std::string_view name) {
  return is_window_input_tool(name) ||
         std::ranges::find(kMoreCollaborationTools, name) != kMoreCollaborationTools.end();
}

bool no_floating_window(bool) { return false; }

WindowPolicyHook::WindowPolicyHook(config::WindowWhitelistConfig whitelist,
                                   config::WindowBlacklistConfig blacklist, WindowMinimizer minimize)
    : whitelist_(std::move(whitelist)), blacklist_(std::move(blacklist)), minimize_(std::move(minimize)) {
  if (!minimize_) minimize_ = platform::minimize_process_windows;
}

void WindowPolicyHook::before_tool(const ReactRunContext&, const ToolCall&, std::string_view tool_name,
                                   const json::Json&) {
  bool whitelist_mode = false;
  if (whitelist_.enabled) {
    whitelist_mode = !(blacklist_.enabled && whitelist_.processes.empty());
  } else if (!blacklist_.enabled) {
    return;
  }
  const std::vector<std::string>& processes = whitelist_mode ? whitelist_.processes : blacklist_.processes;
  if (processes.empty()) return;
  if (!is_window_input_tool(tool_name) && tool_name != "windows-scrape") return;
  auto count = minimize_(processes, !whitelist_mode);
  if (!count) {
    log::warn(kReactLoopLogTarget, "⚠️ 最小化{}窗口失败: {}",
              whitelist_mode ? "非白名单" : "黑名单", count.error().to_string());
  } else if (*count > 0) {
    log::info(kReactLoopLogTarget, "🔒 已最小化 {} 个{}窗口（工具: {}）", *count,
              whitelist_mode ? "非白名单" : "黑名单", tool_name);
  }
}

PreExecuteOutcome ScrapeGuardHook::pre_execute(const ReactRunContext& context, const ToolCall& call,
                                               std::string_view tool_name, const json::Json& parameters) {
  if (tool_name != "windows-click" && tool_name != "windows-drag") return PreExecuteContinue{parameters};
  if (!context.tool_records.empty()) {
    const ToolExecutionRecord& newest = context.tool_records.back();
    if (newest.success && newest.tool_name == "windows-scrape" && newest.media_content) {
      return PreExecuteContinue{parameters};
    }
  }
  return PreExecuteBlock{tools::tool_error_result(
      call.tool_name, call.parameters,
      "未检测到截图/布局信息：请先调用 windows-scrape 获取当前界面元素，再执行 windows-click / windows-drag。")};
}

FloatingWindowHook::FloatingWindowHook(ClickThroughSwitch click_through)
    : click_through_(std::move(click_through)) {}

void FloatingWindowHook::before_tool(const ReactRunContext&, const ToolCall&, std::string_view tool_name,
                                     const json::Json&) {
  if (!global_state::is_gui_mode() || !is_window_input_tool(tool_name)) return;
  if (click_through_(true)) active_.fetch_add(1);
}

void FloatingWindowHook::after_tool(const ReactRunContext&, const ToolCall&, std::string_view,
                                    const ToolExecutionRecord&) {
  std::uint32_t current = active_.load();
  while (current > 0) {
    if (active_.compare_exchange_weak(current, current - 1)) {
      if (current == 1) click_through_(false);
      return;
    }
  }
}

CollaborationHook::CollaborationHook(std::uint64_t idle_threshold_ms, bool enabled)
    : idle_threshold_ms_(idle_threshold_ms), enabled_(enabled) {}

PreExecuteOutcome CollaborationHook::pre_execute(const ReactRunContext& context, const ToolCall& call,
                                                 std::string_view tool_name, const json::Json& parameters) {
  if (!enabled_ || !is_collaboration_tool(tool_name)) {
    log::debug(kCollaborationLogTarget, "CollaborationHook skip: enabled={}, tool={}", enabled_, tool_name);
    return PreExecuteContinue{parameters};
  }
  log::debug(kCollaborationLogTarget, "CollaborationHook enter: tool={}, idle_threshold_ms={}", tool_name,
             idle_threshold_ms_);
  if (auto cursor = platform::get_cursor_position()) {
    log::debug(kCollaborationLogTarget, "CollaborationHook captured cursor: x={}, y={}", cursor->x,
               cursor->y);
    captured_cursor_ = cursor;
  }
  std::uint64_t idle = 0;
  for (std::uint64_t pass = 0;; ++pass) {
    auto reading = platform::user_idle_time_ms();
    if (!reading) {
      log::debug(kCollaborationLogTarget, "CollaborationHook idle time unavailable: tool={}", tool_name);
      return PreExecuteContinue{parameters};
    }
    idle = *reading;
    if (pass % 10 == 0) {
      log::debug(kCollaborationLogTarget,
                 "CollaborationHook idle waiting: tool={}, idle_ms={}, threshold_ms={}", tool_name, idle,
                 idle_threshold_ms_);
    }
    if (idle >= idle_threshold_ms_) break;
    std::this_thread::sleep_for(kIdlePollInterval);
    if (run_stopped(context)) {
      log::debug(kCollaborationLogTarget, "CollaborationHook stopped by the user: tool={}", tool_name);
      return PreExecuteBlock{tools::tool_error_result(call.tool_name, call.parameters, kUserQuitText)};
    }
  }
  log::debug(kCollaborationLogTarget, "CollaborationHook idle satisfied: tool={}, idle_ms={} >= {}",
             tool_name, idle, idle_threshold_ms_);
  return PreExecuteContinue{parameters};
}

PostExecuteOutcome CollaborationHook::post_execute(const ReactRunContext&, const ToolCall&,
                                                   std::string_view tool_name, ToolExecutionRecord record) {
  if (enabled_ && is_collaboration_tool(tool_name)) {
    if (auto cursor = std::exchange(captured_cursor_, std::nullopt)) {
      log::debug(kCollaborationLogTarget, "CollaborationHook restore cursor after tool: x={}, y={}",
                 cursor->x, cursor->y);
      (void)platform::set_cursor_position(*cursor);
    }
  }
  return PostExecuteContinue{std::move(record)};
}

PostExecuteOutcome CustomAgentMemoryHintHook::post_execute(const ReactRunContext& context, const ToolCall&,
                                                           std::string_view, ToolExecutionRecord record) {
  log::debug(kCustomAgentLogTarget, "CustomAgentMemoryHintHook post_execute tool_name={} success={}",
             record.tool_name, record.success);
  if (!record.success) return PostExecuteContinue{std::move(record)};
  const ToolExecutionRecord* previous = context.tool_records.empty() ? nullptr : &context.tool_records.back();
  if (previous) {
    log::debug(kCustomAgentLogTarget,
               "CustomAgentMemoryHintHook prev tool_result prev_tool_name={} prev_success={}",
               previous->tool_name, previous->success);
  } else {
    log::debug(kCustomAgentLogTarget, "CustomAgentMemoryHintHook prev tool_result: <none>");
  }
  const bool due = previous && previous->tool_name == record.tool_name && !previous->success;
  log::debug(kCustomAgentLogTarget, "CustomAgentMemoryHintHook decision tool_name={} should_append_hint={}",
             record.tool_name, due);
  if (due) {
    append_hint(record.content);
    if (!record.display_is_content) append_hint(record.display_content);
    log::debug(kCustomAgentLogTarget, "CustomAgentMemoryHintHook appended memory hint tool_name={}",
               record.tool_name);
  }
  return PostExecuteContinue{std::move(record)};
}

}  // namespace torvik::agents
