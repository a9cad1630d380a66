#include "platform/window_helpers.h"

// Without a window system connection every call answers as it answers when
// the call fails: empty texts, no monitors, no foreground window.

namespace torvik::platform {
namespace {

constexpr std::string_view kNotAvailable = "not available on this system";

}  // namespace

std::string get_window_text(WindowHandle /*window*/) { return {}; }

std::string get_window_class_name(WindowHandle /*window*/) { return {}; }

Result<std::string> get_process_name(std::uint32_t pid) {
  return failf(ErrorCode::Unavailable, "GetProcessImageFileNameW returned 0 for pid {}", pid);
}

std::vector<MonitorInfo> list_monitors() { return {}; }

Result<WindowRect> get_window_rect(WindowHandle /*window*/) {
  return failf(ErrorCode::Unavailable, "GetWindowRect failed: {}", kNotAvailable);
}

Status set_window_transitions_disabled(WindowHandle /*window*/, bool /*disabled*/) {
  return fail(ErrorCode::Unavailable, std::string(kNotAvailable));
}

Result<std::size_t> minimize_process_windows(const std::vector<std::string>& /*process_names*/,
                                             bool /*minimize_listed*/) {
  return failf(ErrorCode::Unavailable, "EnumWindows failed: {}", kNotAvailable);
}

std::string resolve_shortcut_target(std::string_view path) { return std::string(path); }

std::optional<ForegroundWindowInfo> get_foreground_window_info() { return std::nullopt; }

Status exclude_window_from_capture(WindowHandle /*window*/) {
  return failf(ErrorCode::Unavailable, "SetWindowDisplayAffinity failed: {}", kNotAvailable);
}

}  // namespace torvik::platform
