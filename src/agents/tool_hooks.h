#pragma once

// The standard tool hooks of an agent run, installed in this order:
// WindowPolicyHook (other programs' windows are minimised before an input
// tool or a screenshot), ScrapeGuardHook (clicks and drags need a fresh
// screenshot), FloatingWindowHook (the desktop app's floating window lets
// clicks through while input is synthesised), CollaborationHook (input tools
// wait until the user leaves mouse and keyboard alone, and the cursor is put
// back afterwards). Custom agents add CustomAgentMemoryHintHook.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/run_records.h"
#include "config/config.h"
#include "platform/user_activity.h"
#include "utils/result.h"

namespace torvik::agents {

// windows-click, windows-scroll, windows-drag, windows-key, windows-type.
bool is_window_input_tool(std::string_view name);
// The window input tools and windows-launch, windows-scrape,
// windows-window-manager.
bool is_collaboration_tool(std::string_view name);

// Minimises the windows of the listed programs (mode true) or of every
// other program (mode false); how many were minimised.
using WindowMinimizer = std::function<Result<std::size_t>(const std::vector<std::string>&, bool)>;

// Turns the floating window's click-through on or off; true when its style
// changed. Without the desktop app's floating window it does nothing.
using ClickThroughSwitch = std::function<bool(bool on)>;

// The switch of a process that has no floating window: always false.
bool no_floating_window(bool on);

// Before a window input tool or windows-scrape: minimises the windows of
// every program not on the whitelist (whitelist mode) or of the programs on
// the blacklist (blacklist mode). Whitelist mode when the whitelist is
// enabled, unless the blacklist is enabled too and the whitelist is empty;
// blacklist mode when only the blacklist is enabled. Nothing happens with an
// empty list. A failure is only logged.
class WindowPolicyHook final : public ToolHook {
 public:
  WindowPolicyHook(config::WindowWhitelistConfig whitelist, config::WindowBlacklistConfig blacklist,
                   WindowMinimizer minimize = {});
  void before_tool(const ReactRunContext& context, const ToolCall& call, std::string_view tool_name,
                   const json::Json& parameters) override;

 private:
  config::WindowWhitelistConfig whitelist_;
  config::WindowBlacklistConfig blacklist_;
  WindowMinimizer minimize_;
};

// Blocks windows-click and windows-drag unless the run's newest record is a
// successful windows-scrape with a medium.
class ScrapeGuardHook final : public ToolHook {
 public:
  PreExecuteOutcome pre_execute(const ReactRunContext& context, const ToolCall& call,
                                std::string_view tool_name, const json::Json& parameters) override;
};

// In GUI mode, a window input tool turns the floating window's click-through
// on; after every tool the count of such tools drops, and the last one turns
// it off again.
class FloatingWindowHook final : public ToolHook {
 public:
  explicit FloatingWindowHook(ClickThroughSwitch click_through = no_floating_window);
  void before_tool(const ReactRunContext& context, const ToolCall& call, std::string_view tool_name,
                   const json::Json& parameters) override;
  void after_tool(const ReactRunContext& context, const ToolCall& call, std::string_view tool_name,
                  const ToolExecutionRecord& record) override;
  std::uint32_t active() const { return active_.load(); }

 private:
  ClickThroughSwitch click_through_;
  std::atomic<std::uint32_t> active_{0};
};

// How often the collaboration hook reads the user's idle time.
inline constexpr std::chrono::milliseconds kIdlePollInterval{120};

// Before a collaboration tool (when enabled): remembers the cursor and waits,
// reading the idle time every 120 ms, until the user has left mouse and
// keyboard alone for the threshold. The wait ends early, with no wait, when
// the idle time cannot be read, and ends the call as the user's quit
// ("用户退出任务", a Block) when the run is stopped meanwhile. After the
// tool the cursor is put back where it was. Log target:
// torvik::core::agents::collaboration_hook (debug).
class CollaborationHook final : public ToolHook {
 public:
  CollaborationHook(std::uint64_t idle_threshold_ms, bool enabled);
  explicit CollaborationHook(const config::CollaborationConfig& config)
      : CollaborationHook(config.idle_threshold_ms, config.enabled) {}
  PreExecuteOutcome pre_execute(const ReactRunContext& context, const ToolCall& call,
                                std::string_view tool_name, const json::Json& parameters) override;
  PostExecuteOutcome post_execute(const ReactRunContext& context, const ToolCall& call,
                                  std::string_view tool_name, ToolExecutionRecord record) override;
  const std::optional<platform::CursorPosition>& captured_cursor() const { return captured_cursor_; }

 private:
  std::uint64_t idle_threshold_ms_;
  bool enabled_;
  std::optional<platform::CursorPosition> captured_cursor_;
};

// The hint appended to a successful result whose tool failed on the run's
// newest earlier record.
inline constexpr std::string_view kMemoryHintText =
    "记忆提示！：多次尝试后工具执行成功，考虑总结前序所有失败原因，如果记忆中不存在则使用memory_write添加";

// After a successful call whose tool also made the run's newest record and
// failed there, appends the memory hint (after an empty line when the text is
// not empty) to content and display_content, unless already present. Log
// target: torvik::core::agents::custom_agent (debug).
class CustomAgentMemoryHintHook final : public ToolHook {
 public:
  PostExecuteOutcome post_execute(const ReactRunContext& context, const ToolCall& call,
                                  std::string_view tool_name, ToolExecutionRecord record) override;
};

}  // namespace torvik::agents
