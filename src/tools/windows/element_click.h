#pragma once

// The element click: clicks a UI element named by its text (or by its index
// "[N]" in the element list of windows-scrape), optionally within one
// application's windows. The text is resolved to a point by the element
// position lookup, then delivered by two strategies in turn: Semantic (the
// element's accessible action, or a synthesized click where that cannot
// serve) and Coordinate (a synthesized click at the resolved point). Just
// before every press, of either strategy, the element is confirmed as it
// was matched (uia::confirm_press_target): one gone or changed since is
// looked up afresh by its name once, else the click is refused
// ("元素 'X' 已不存在或已改变，未点击"). Once a press was made (or the
// accessible action asked for), no other attempt presses: one click is one
// click, and a double click stopped after its first press is answered so.
// A disabled element is refused, and the result names the element clicked.
// A delivered click can be checked by the pointer position; when neither
// strategy delivers, nothing is clicked blindly.
//
// Serves windows-click's `element` and windows-batch's click steps. Calls may
// overlap on one click tool; they share its click state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/windows/windows_click.h"
#include "utils/result.h"

namespace torvik::tools::windows {

struct SemanticClickOptions {
  std::uint64_t pre_click_delay_ms = 100;  // wait before the first attempt; 0: none
  bool verify = true;                      // check the pointer position after a delivered click
  bool require_visible = true;             // only visible elements are clicked
};

struct ClickTarget {
  std::string text;                // the element text, or "[N]"
  std::optional<std::string> app;  // a window-title substring
};

// Clicks `target` with `type`: at most two attempts (Semantic, then
// Coordinate), each with a fresh position lookup (the second after the
// desktop caches are cleared when the first found its element changed),
// none after a press. Every outcome is a
// ClickResult; a missing element gives success false with a message.
Result<ClickResult> semantic_click(const WindowsClickTool& tool, const ClickTarget& target,
                                   const SemanticClickOptions& options, ClickType type);

// windows-batch's click: a verified left click of `text`; the success text,
// or "❌ 点击元素 '{text}' 失败: {message} (尝试了 {n} 次重试)".
Result<std::string> smart_semantic_click(const WindowsClickTool& tool, std::string_view text,
                                         const std::optional<std::string>& app);

// Reads the pointer position: whether it differs from the stored one (then
// stored); false, storing nothing, when it cannot be read.
bool record_pointer_position(ClickState& state);

// record_pointer_position under the tool's click-state lock.
bool detect_pointer_change(const WindowsClickTool& tool);

}  // namespace torvik::tools::windows
