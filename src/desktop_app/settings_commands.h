#pragma once

// The window app's own settings (the gui, collaboration and scheduler tables
// of config.toml), the monitors, the skills, the program's identity and the
// task-end notification.
//
// Every change is a read-modify-write of the whole config.toml record that
// keeps every other key; a file that does not parse is refused with its
// parse error and left as it is. Within this process these writes run one at
// a time (config_toml_mutex). The reading commands read a file that does not
// parse as one without keys.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_toml.h"
#include "platform/window_shell.h"
#include "utils/json.h"
#include "utils/result.h"

namespace torvik::desktop_app {

inline constexpr std::string_view kMainWindowTitle = "Quelvo助手";
inline constexpr std::string_view kFloatingWindowTitle = "Quelvo助手 - 浮窗";

// Held around every read-modify-write of config.toml in this process.
std::mutex& config_toml_mutex();

// Reads config.toml (no file: every key absent), applies `change` and writes
// the record back, under config_toml_mutex. A file that does not parse is
// refused with its parse error and not written.
Status update_config_toml(const std::function<void(config::ConfigToml&)>& change);

// {close_behavior, target_monitor_index}.
Result<json::Json> get_gui_config();
// "ask", "minimize" or "exit"; any other text: "无效的关闭行为: <text>".
Status set_close_behavior(std::string_view behavior);

// What handle_close_confirm does with the window app.
struct CloseActions {
  std::function<void()> hide_to_tray;
  std::function<void()> exit_app;
};
// The close dialog's answer: "minimize" or "exit", stored first when
// `remember`; "无效的操作: <action>" for anything else. A failed store hides
// and exits nothing.
Status handle_close_confirm(std::string_view action, bool remember, const CloseActions& actions);

Result<bool> get_notification_enabled();
Status set_notification_enabled(bool enabled);

// [{index, label, device, model, width, height, left, top}] of the platform's
// monitors; the first flagged primary (else the first) is "主显示器".
json::OrderedJson get_available_monitors();
// Stores the index (0 for values below 1) and, once stored, targets that
// monitor (automatic for 0).
Status set_target_monitor_index(std::int32_t index);

// {enabled, idle_threshold_ms} / {enabled, poll_interval_secs}.
Result<json::Json> get_collaboration_config();
Result<json::Json> get_scheduler_config();
Status set_collaboration_config(bool enabled, std::uint64_t idle_threshold_ms);

// [{name, description, source, path}] sorted by name; "builtin" when the
// skill's folder holds a regular file ".juvo_builtin".
json::OrderedJson get_skills();

// The build's short commit and UTC date, "abcdef0-2026-01-31".
std::string app_version();
// {name, version, features: {gui, audio, whisper}}.
json::OrderedJson get_app_info();
// Always fails with "更新检查未启用，请使用 --features check_update 启用".
Status check_update();

// Waits `duration` (the notification's polling sleeps).
using Sleeper = std::function<void(std::chrono::milliseconds duration)>;
// The sleeper of the send_task_notification command: the installed one
// (tests), else a real sleep. Thread-safe.
void set_notification_sleeper(Sleeper sleep);
Sleeper current_notification_sleeper();

// Shows "✅ "/"❌ " + title with `body` through the shell, unless disabled in
// the settings or the main window is in front and not minimised; waits up to
// 5000 ms for the floating window to leave the foreground first.
Status send_task_notification(platform::WindowShell& shell, std::string_view title, std::string_view body,
                              bool success, const Sleeper& sleep);

}  // namespace torvik::desktop_app
