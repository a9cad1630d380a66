#include "platform/window_helpers.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/environment.h"
#include "platform/process.h"
#include "platform/screen.h"
#include "platform/window_system.h"
#include "utils/desktop_entry.h"
#include "utils/log.h"
#include "utils/text.h"

// The helpers over the installed window system and screen (X11 on this
// machine). Without a display every call answers as it answers when the call
// fails: empty texts, no monitors, no foreground window.

namespace torvik::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotAvailable = "not available on this system";
constexpr std::string_view kLogTarget = "torvik::platform::window_helpers";

// Lower-cased, every trailing ".exe" removed.
std::string normalise_process_name(std::string_view name) {
  std::string out = text::to_lower(name);
  while (out.ends_with(".exe")) out.resize(out.size() - 4);
  return out;
}

// The program of an Exec line: its first word, unquoted by the desktop-entry
// rules (inside double quotes a backslash escapes " ` $ and \).
std::string exec_program(std::string_view exec) {
  exec = text::trim_ascii_space(exec);
  std::string out;
  if (exec.starts_with('"')) {
    for (std::size_t i = 1; i < exec.size(); ++i) {
      char c = exec[i];
      if (c == '"') return out;
      if (c == '\\' && i + 1 < exec.size() &&
          std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        c = exec[++i];
      }
      out += c;
    }
    return {};  // no closing quote
  }
  return std::string(exec.substr(0, exec.find_first_of(" \t")));
}

// The program a .desktop file starts, looked up in PATH; nullopt when it
// cannot be told.
std::optional<std::string> desktop_entry_target(std::string_view path) {
  std::ifstream in{std::string(path)};
  if (!in) return std::nullopt;
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto keys = text::desktop_entry_keys(content);
  auto exec = keys.find("Exec");
  if (exec == keys.end()) return std::nullopt;
  std::string program = exec_program(text::unescape_desktop_value(exec->second));
  if (program.empty()) return std::nullopt;
  auto found = find_program(program);
  if (!found) return std::nullopt;
  return *found;
}

}  // namespace

std::string get_window_text(WindowHandle window) { return window_system().window_title(window); }

std::string get_window_class_name(WindowHandle window) { return window_system().window_class(window); }

Result<std::string> get_process_name(std::uint32_t pid) {
  std::string base = fmt::format("/proc/{}/", pid);
  std::string name;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink(base + "exe", ec);
  if (!ec) {
    name = exe.filename().string();
  } else {
    std::ifstream comm(base + "comm");
    if (!comm) {
      int code = errno != 0 ? errno : ENOENT;
      return fail(OsError::from_code(code).to_error());
    }
    std::getline(comm, name);
  }
  while (!name.empty() && name.back() == '\0') name.pop_back();
  if (name.empty()) {
    return failf(ErrorCode::NotFound, "GetProcessImageFileNameW returned 0 for pid {}", pid);
  }
  if (name.size() > 4 &&
      text::equals_ignore_ascii_case(std::string_view(name).substr(name.size() - 4), ".exe")) {
    name.resize(name.size() - 4);
  }
  return name;
}

std::vector<MonitorInfo> list_monitors() { return screen().monitors(); }

Result<WindowRect> get_window_rect(WindowHandle window) {
  auto rect = window_system().window_rect(window);
  if (!rect)
    return fail(Error(rect.error().code(), fmt::format("GetWindowRect failed: {}", rect.error().message())));
  return rect;
}

Status set_window_transitions_disabled(WindowHandle /*window*/, bool /*disabled*/) {
  return fail(ErrorCode::Unavailable, std::string(kNotAvailable));
}

Result<std::size_t> minimize_process_windows(const std::vector<std::string>& process_names,
                                             bool minimize_listed) {
  std::vector<std::string> names;
  names.reserve(process_names.size());
  for (const auto& n : process_names) names.push_back(normalise_process_name(n));
  const auto own_pid = static_cast<std::uint32_t>(::getpid());

  WindowSystem& ws = window_system();
  if (ws.desktop_window() == 0)
    return failf(ErrorCode::Unavailable, "EnumWindows failed: {}", "no X display");
  std::optional<WindowHandle> shell = ws.shell_window();

  struct Found {
    WindowHandle window;
    std::uint32_t pid;
  };
  std::vector<Found> found;
  for (WindowHandle w : ws.list_windows()) {
    if ((shell && w == *shell) || ws.is_shell_window(w)) continue;
    if (!ws.is_visible(w) || ws.is_minimized(w)) continue;
    std::uint32_t pid = ws.window_pid(w).value_or(0);
    if (pid == 0 || pid == own_pid) continue;
    auto name = get_process_name(pid);
    if (!name) continue;
    std::string lower = text::to_lower(*name);
    bool listed = std::find(names.begin(), names.end(), lower) != names.end();
    if (listed == minimize_listed) found.push_back({w, pid});
  }

  std::vector<WindowHandle> minimized;
  for (const Found& f : found) {
    std::string title = get_window_text(f.window);
    if (title.empty()) continue;
    if (auto rect = get_window_rect(f.window)) {
      if (rect->right - rect->left <= 10 || rect->bottom - rect->top <= 10) continue;
    }
    auto name = get_process_name(f.pid);
    log::debug(kLogTarget, "最小化窗口: title=\"{}\" process=\"{}\" pid={}", title,
               name ? *name : std::string(), f.pid);
    // The window manager's transitions cannot be switched here; the wait
    // below watches the windows' own state instead.
    (void)set_window_transitions_disabled(f.window, true);
    (void)ws.show(f.window, ShowCommand::Minimize);
    minimized.push_back(f.window);
  }
  for (WindowHandle w : minimized) (void)set_window_transitions_disabled(w, false);

  if (!minimized.empty()) {
    bool all_iconic = true;
    for (WindowHandle w : minimized) {
      if (!ws.wait_until_minimized(w, 1000ms)) {
        all_iconic = false;
        break;
      }
    }
    if (all_iconic) {
      std::this_thread::sleep_for(50ms);
    } else {
      log::debug(kLogTarget, "窗口同步/DwmFlush 失败，回退到固定等待 500ms");
      std::this_thread::sleep_for(500ms);
    }
  }
  return minimized.size();
}

std::string resolve_shortcut_target(std::string_view path) {
  std::string lower = text::ascii_lower(path);
  if (lower.ends_with(".desktop")) {
    if (auto target = desktop_entry_target(path)) return *target;
  }
  // .lnk files are Windows shell links, which this system does not read.
  return std::string(path);
}

std::optional<ForegroundWindowInfo> get_foreground_window_info() {
  WindowSystem& ws = window_system();
  std::optional<WindowHandle> window = ws.foreground_window();
  if (!window) return std::nullopt;
  std::string title = get_window_text(*window);
  if (title.empty()) return std::nullopt;
  return ForegroundWindowInfo{std::move(title), ws.is_minimized(*window)};
}

Status exclude_window_from_capture(WindowHandle /*window*/) {
  return failf(ErrorCode::Unavailable, "SetWindowDisplayAffinity failed: {}", kNotAvailable);
}

}  // namespace torvik::platform
