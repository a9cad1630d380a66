#pragma once

// Top-level windows as the windows-* tools see them: the WindowInfo record,
// its builders and lookups (by handle, exact title, the desktop snapshot and
// the forgiving "enhanced" name search), moving and resizing, the text of a
// failed call's error number, and the window policy (the whitelist and
// blacklist of process names) that decides which windows the tools may act
// in.
//
// Every function may be called from several threads at once; the lookups
// that take the desktop snapshot block for a full scan.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/window_helpers.h"
#include "utils/result.h"

namespace torvik::tools::windows {

using platform::WindowHandle;
using platform::WindowRect;

// Restored is only ever requested, never observed.
enum class WindowShowState { Normal = 0, Minimized = 1, Maximized = 2, Hidden = 3, Restored = 4 };

// "Normal", "Minimized", "Maximized", "Hidden", "Restored".
std::string_view to_string(WindowShowState state);

struct WindowInfo {
  WindowHandle handle = 0;
  std::string title;       // empty when the window has none
  std::string class_name;  // empty when it cannot be read
  bool visible = false;
  WindowRect rect;  // all 0 when it cannot be read
  WindowShowState state = WindowShowState::Normal;
  bool operator==(const WindowInfo&) const = default;
};

// "WindowInfo { handle: 7, title: \"…\", class_name: \"…\", visible: true,
// rect: (0, 0, 800, 600), state: Normal }"; a list as "[…, …]".
std::string debug_string(const WindowInfo& info);
std::string debug_string(const std::vector<WindowInfo>& infos);

struct WindowOperationResult {
  std::vector<WindowInfo> windows;     // the windows the operation reached
  std::string operation;               // "resize", …
  std::optional<std::string> message;  // failure reason or partial-success note
  bool success = false;
};

// The record of a window: title, class, rectangle (zeros when unreadable),
// visibility and state: not visible → Hidden; iconic → Minimized; narrower
// than screen_width - 50 → Normal; at least screen_height - 100 high →
// Maximized; else Normal. Never fails; a stale handle gives empty texts, a
// zero rectangle and Hidden.
WindowInfo build_window_info(WindowHandle window, std::int32_t screen_width, std::int32_t screen_height);

// Nullopt for handle 0, else build_window_info.
std::optional<WindowInfo> get_window_info(WindowHandle window, std::int32_t screen_width,
                                          std::int32_t screen_height);

// The first top-level window whose whole title is `title` (windows the
// snapshot leaves out included).
std::optional<WindowInfo> find_window_by_exact_title(std::string_view title, std::int32_t screen_width,
                                                     std::int32_t screen_height);

// The windows of a fresh desktop snapshot (the desktop manager's caches are
// cleared first), in snapshot order; the rectangle is read again, the
// snapshot's windows are visible. The snapshot's error is returned.
Result<std::vector<WindowInfo>> get_all_windows(std::int32_t screen_width, std::int32_t screen_height);

// The window `name` means, first hit wins: a snapshot title equal byte for
// byte; equal after strip_invisible_chars on both; for the names "Google
// Chrome", "Microsoft Edge", "Mozilla Firefox" (any case), a title ending
// with the name (any case); else find_window_by_exact_title with `name`.
// Uses the primary monitor's size for the records.
Result<std::optional<WindowInfo>> find_window_by_enhance_name(std::string_view name);

// `text` without U+00AD, U+200B, U+200C, U+200D, U+2060 and U+FEFF.
std::string strip_invisible_chars(std::string_view text);

// The image name of a process ("firefox-esr"), as platform::get_process_name.
using ProcessNameLookup = std::function<Result<std::string>(std::uint32_t pid)>;

// Whether the process of `window` is named in `processes` (compared as
// security::process_name_matches: case-insensitive, ".exe" removed);
// nullopt when the process cannot be determined (no process id, or its name
// cannot be read).
std::optional<bool> window_process_in_list(WindowHandle window, const std::vector<std::string>& processes,
                                           const ProcessNameLookup& process_name);
std::optional<bool> window_process_in_list(WindowHandle window, const std::vector<std::string>& processes);

// The window lists a tool acts under, fixed when the tool is built.
struct WindowPolicy {
  config::WindowWhitelistConfig whitelist;
  config::WindowBlacklistConfig blacklist;
  ProcessNameLookup process_name;  // empty: platform::get_process_name

  // The lists of the loaded configuration (the built-in ones when it cannot
  // be loaded).
  static WindowPolicy from_config();
};

// Whether the tools may act in `window`:
// 1. an enabled, non-empty whitelist: only windows of the listed processes;
// 2. else an enabled, non-empty blacklist: every window but those of the
//    listed processes;
// 3. else every window.
// Under either list a window whose process cannot be determined is refused.
bool is_window_operation_allowed(const WindowPolicy& policy, WindowHandle window);

// Whether the top-level window at the root point (x, y) is one the policy
// permits (no window at all: yes; the bare desktop is a window of unknown
// process). The pointer tools judge every point they would press at.
bool point_in_permitted_window(const WindowPolicy& policy, std::int32_t x, std::int32_t y);

// Places the window at x, y with the size width x height, without raising
// or activating it. Success: [the window as it is now]; failure: [`window`],
// "调整窗口大小失败 (错误代码: {errno}): {error text}". Operation "resize".
WindowOperationResult resize_window(const WindowInfo& window, std::int32_t x, std::int32_t y,
                                    std::int32_t width, std::int32_t height, std::int32_t screen_width,
                                    std::int32_t screen_height);

// The text of an OS error number; "未知错误 (无法获取错误描述)" when the
// system has none.
std::string win32_error_text(int code);
// The text of a failed call: its own message, else the text of its number.
std::string win32_error_text(const Error& error);

}  // namespace torvik::tools::windows
