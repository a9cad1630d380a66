#include "tools/windows/window_policy.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "config/debug_format.h"
#include "config/loader.h"
#include "platform/window_system.h"
#include "tools/security/security_layers.h"
#include "uia/desktop_manager.h"
#include "uia/screen_capture.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::tools::windows {
namespace {

constexpr std::string_view kLogTarget = "torvik::tools::categories::windows::window_manager";
constexpr std::string_view kUnknownErrorText = "未知错误 (无法获取错误描述)";

WindowShowState from_snapshot_state(uia::WindowState state) {
  switch (state) {
    case uia::WindowState::Normal:
      return WindowShowState::Normal;
    case uia::WindowState::Maximized:
      return WindowShowState::Maximized;
    case uia::WindowState::Minimized:
      return WindowShowState::Minimized;
    case uia::WindowState::Hidden:
      return WindowShowState::Hidden;
  }
  return WindowShowState::Normal;
}

WindowRect rect_or_zero(WindowHandle window) {
  auto rect = platform::get_window_rect(window);
  return rect ? *rect : WindowRect{};
}

bool is_invisible_char(char32_t c) {
  return c == 0x00AD || c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF;
}

}  // namespace

std::string_view to_string(WindowShowState state) {
  switch (state) {
    case WindowShowState::Normal:
      return "Normal";
    case WindowShowState::Minimized:
      return "Minimized";
    case WindowShowState::Maximized:
      return "Maximized";
    case WindowShowState::Hidden:
      return "Hidden";
    case WindowShowState::Restored:
      return "Restored";
  }
  return "Normal";
}

std::string debug_string(const WindowInfo& info) {
  config::DebugStruct d("WindowInfo");
  d.field("handle", fmt::format("{}", info.handle));
  d.field("title", config::debug_text(info.title));
  d.field("class_name", config::debug_text(info.class_name));
  d.field("visible", config::debug_bool(info.visible));
  d.field("rect",
          fmt::format("({}, {}, {}, {})", info.rect.left, info.rect.top, info.rect.right, info.rect.bottom));
  d.field("state", to_string(info.state));
  return d.finish();
}

std::string debug_string(const std::vector<WindowInfo>& infos) {
  std::string out = "[";
  for (std::size_t i = 0; i < infos.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(infos[i]);
  }
  return out + "]";
}

WindowInfo build_window_info(WindowHandle window, std::int32_t screen_width, std::int32_t screen_height) {
  platform::WindowSystem& ws = platform::window_system();
  WindowInfo info;
  info.handle = window;
  info.title = platform::get_window_text(window);
  info.class_name = platform::get_window_class_name(window);
  info.rect = rect_or_zero(window);
  info.visible = ws.is_visible(window);
  const std::int64_t width = static_cast<std::int64_t>(info.rect.right) - info.rect.left;
  const std::int64_t height = static_cast<std::int64_t>(info.rect.bottom) - info.rect.top;
  if (!info.visible) {
    info.state = WindowShowState::Hidden;
  } else if (ws.is_minimized(window)) {
    // An iconic X window keeps its rectangle; the window system's iconic
    // state is what marks it minimised.
    info.state = WindowShowState::Minimized;
  } else if (width < static_cast<std::int64_t>(screen_width) - 50) {
    info.state = WindowShowState::Normal;
  } else if (height >= static_cast<std::int64_t>(screen_height) - 100) {
    info.state = WindowShowState::Maximized;
  } else {
    info.state = WindowShowState::Normal;
  }
  return info;
}

std::optional<WindowInfo> get_window_info(WindowHandle window, std::int32_t screen_width,
                                          std::int32_t screen_height) {
  if (window == 0) return std::nullopt;
  return build_window_info(window, screen_width, screen_height);
}

std::optional<WindowInfo> find_window_by_exact_title(std::string_view title, std::int32_t screen_width,
                                                     std::int32_t screen_height) {
  auto found = platform::window_system().find_by_title(title);
  if (!found) return std::nullopt;
  return build_window_info(*found, screen_width, screen_height);
}

Result<std::vector<WindowInfo>> get_all_windows(std::int32_t screen_width, std::int32_t screen_height) {
  (void)screen_width;
  (void)screen_height;
  auto manager = uia::get_desktop_manager();
  manager->clear_all_caches();
  uia::DesktopState state = manager->get_desktop_state();
  std::vector<WindowInfo> out;
  out.reserve(state.windows.size());
  for (const uia::WindowAnalysis& w : state.windows) {
    WindowInfo info;
    info.handle = w.hwnd;
    info.title = w.title;
    info.class_name = w.class_name;
    info.visible = true;
    info.rect = rect_or_zero(w.hwnd);
    info.state = from_snapshot_state(w.state);
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::optional<WindowInfo>> find_window_by_enhance_name(std::string_view name) {
  log::debug(kLogTarget, "find_window_by_enhance_name: {}", name);
  const WindowRect primary = uia::get_primary_screen_rect();
  const std::int32_t screen_width = primary.right - primary.left;
  const std::int32_t screen_height = primary.bottom - primary.top;
  JUVO_ASSIGN_OR_RETURN(std::vector<WindowInfo> all, get_all_windows(screen_width, screen_height));
  log::debug(kLogTarget, "all_windows: {}", debug_string(all));

  for (const WindowInfo& w : all) {
    if (w.title == name) return std::optional<WindowInfo>(w);
  }
  const std::string stripped = strip_invisible_chars(name);
  for (const WindowInfo& w : all) {
    if (strip_invisible_chars(w.title) == stripped) return std::optional<WindowInfo>(w);
  }
  const std::string lowered = text::to_lower(stripped);
  for (std::string_view browser : {"Google Chrome", "Microsoft Edge", "Mozilla Firefox"}) {
    if (lowered != text::to_lower(browser)) continue;
    for (const WindowInfo& w : all) {
      if (text::to_lower(strip_invisible_chars(w.title)).ends_with(lowered))
        return std::optional<WindowInfo>(w);
    }
    break;
  }
  return find_window_by_exact_title(name, screen_width, screen_height);
}

std::string strip_invisible_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto cp = text::next_code_point(text, pos);
    if (!cp) {
      // An invalid byte is kept as it is.
      out += text[start];
      pos = start + 1;
      continue;
    }
    if (!is_invisible_char(*cp)) out.append(text.substr(start, pos - start));
  }
  return out;
}

std::optional<bool> window_process_in_list(WindowHandle window, const std::vector<std::string>& processes,
                                           const ProcessNameLookup& process_name) {
  auto pid = platform::window_system().window_pid(window);
  if (!pid || *pid == 0) return std::nullopt;
  auto name = process_name ? process_name(*pid) : platform::get_process_name(*pid);
  if (!name) return std::nullopt;
  return security::process_name_matches(*name, processes);
}

std::optional<bool> window_process_in_list(WindowHandle window, const std::vector<std::string>& processes) {
  return window_process_in_list(window, processes, ProcessNameLookup{});
}

WindowPolicy WindowPolicy::from_config() {
  WindowPolicy policy;
  if (auto loaded = config::load_llm_config(true)) {
    policy.whitelist = loaded->window_whitelist;
    policy.blacklist = loaded->window_blacklist;
  } else {
    log::warn(kLogTarget, "配置加载失败，使用内置窗口名单: {}", loaded.error().to_string());
    policy.whitelist = config::builtin_window_whitelist();
    policy.blacklist = config::builtin_window_blacklist();
  }
  return policy;
}

bool is_window_operation_allowed(const WindowPolicy& policy, WindowHandle window) {
  if (policy.whitelist.enabled && !policy.whitelist.processes.empty()) {
    return window_process_in_list(window, policy.whitelist.processes, policy.process_name).value_or(false);
  }
  if (policy.blacklist.enabled && !policy.blacklist.processes.empty()) {
    auto listed = window_process_in_list(window, policy.blacklist.processes, policy.process_name);
    return listed.has_value() && !*listed;
  }
  return true;
}

WindowOperationResult resize_window(const WindowInfo& window, std::int32_t x, std::int32_t y,
                                    std::int32_t width, std::int32_t height, std::int32_t screen_width,
                                    std::int32_t screen_height) {
  WindowOperationResult result;
  result.operation = "resize";
  WindowRect target{x, y, static_cast<std::int32_t>(static_cast<std::int64_t>(x) + width),
                    static_cast<std::int32_t>(static_cast<std::int64_t>(y) + height)};
  if (auto moved = platform::window_system().move_resize(window.handle, target); !moved) {
    result.windows = {window};
    result.message = fmt::format("调整窗口大小失败 (错误代码: {}): {}", moved.error().os_errno(),
                                 win32_error_text(moved.error()));
    result.success = false;
    return result;
  }
  result.windows = {build_window_info(window.handle, screen_width, screen_height)};
  result.success = true;
  return result;
}

std::string win32_error_text(int code) {
  const char* text = ::strerrordesc_np(code);
  if (text == nullptr || *text == '\0') return std::string(kUnknownErrorText);
  std::string out(text);
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out.empty() ? std::string(kUnknownErrorText) : out;
}

std::string win32_error_text(const Error& error) {
  if (!error.message().empty()) return error.message();
  return win32_error_text(error.os_errno());
}

bool point_in_permitted_window(const WindowPolicy& policy, std::int32_t x, std::int32_t y) {
  // The window system answers with the top-level window at the point; the
  // bare desktop is the root window, whose process is unknown.
  const WindowHandle window = platform::window_system().window_from_point(x, y);
  if (window == 0) return true;
  return is_window_operation_allowed(policy, window);
}

}  // namespace torvik::tools::windows
