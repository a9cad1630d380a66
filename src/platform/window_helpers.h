#pragma once

// Small services of the desktop that several parts of juvo share: a window's
// title, class and rectangle, the name of a process, the monitors, the
// foreground window, minimising other programs' windows, shortcut targets and
// keeping a window out of screen captures.
//
// A window handle is the window system's id of a top-level (client) window.
// Every function may be called from several threads at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace torvik::platform {

using WindowHandle = std::uint64_t;

struct WindowRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const WindowRect&) const = default;
};

struct MonitorInfo {
  std::string device_name;
  WindowRect rect;
  bool primary = false;
};

struct ForegroundWindowInfo {
  std::string title;  // never empty
  bool minimized = false;
};

// The window's title; empty when it has none or cannot be read. Never fails.
std::string get_window_text(WindowHandle window);

// The window's class name; empty when it cannot be read.
std::string get_window_class_name(WindowHandle window);

// The image name of process `pid` without folders and without a trailing
// ".exe" (any case) when the name is longer than that suffix.
Result<std::string> get_process_name(std::uint32_t pid);

// The display monitors in the window system's order; may be empty.
std::vector<MonitorInfo> list_monitors();

// The window's outer rectangle: "GetWindowRect failed: {error}".
Result<WindowRect> get_window_rect(WindowHandle window);

// Turns the window manager's animated transitions of `window` off or on.
Status set_window_transitions_disabled(WindowHandle window, bool disabled);

// Minimises the visible, not yet minimised windows of the programs named in
// `process_names` (when `minimize_listed`) or of every other program (when
// not), leaving this process's own windows alone, and waits until the
// window system has shown the change. Returns how many were minimised.
Result<std::size_t> minimize_process_windows(const std::vector<std::string>& process_names,
                                             bool minimize_listed);

// The target of a shortcut file; `path` unchanged when it is not one or
// cannot be resolved.
std::string resolve_shortcut_target(std::string_view path);

// The window that has the input focus, when there is one with a title.
std::optional<ForegroundWindowInfo> get_foreground_window_info();

// Keeps `window` visible on screen but out of screenshots and recordings.
Status exclude_window_from_capture(WindowHandle window);

}  // namespace torvik::platform
