#pragma once

// The window app's shared state: the three write-once cells that record how
// building the agent application ended (its error, or the application and
// its task executor), the wait of the commands that need the application,
// and the process-wide handle of the window shell. Log target:
// juvo::desktop_app.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "console/app_builder.h"
#include "console/task_executor.h"
#include "desktop_app/scheduler_commands.h"
#include "platform/window_shell.h"
#include "utils/result.h"

namespace torvik::desktop_app {

inline constexpr std::string_view kLogTarget = "juvo::desktop_app";

inline constexpr std::string_view kInitErrorPrefix = "应用初始化失败: ";
inline constexpr std::string_view kAppNotReadyText = "应用尚未初始化";
inline constexpr std::string_view kAppReadyTimeoutText = "应用初始化超时，请稍后重试";
// How long a command waits for the agent application at most.
inline constexpr std::chrono::milliseconds kAppReadyTimeout{5000};

// Empty until the build ends; then either the error or the application and
// its executor, never both. Each cell is written once; later writes are
// refused. Thread-safe; readers never block on a build.
class AppStateInner {
 public:
  // Records the build's failure; false (and nothing changes) when an
  // outcome is recorded already.
  bool set_init_error(std::string message);
  // Records the built application and a task executor holding it; false
  // (and nothing changes) when an outcome is recorded already.
  bool set_app(std::shared_ptr<const console::AgentApp> app);

  std::optional<std::string> init_error() const;
  std::shared_ptr<const console::AgentApp> app() const;
  std::shared_ptr<const console::TaskExecutor> executor() const;

  // Waits until an outcome is recorded or `timeout` has passed.
  void wait_for_outcome(std::chrono::milliseconds timeout) const;

  // The scheduled tasks the settings page has been shown (thread-safe on
  // its own).
  ShownTasks shown_tasks;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<std::string> init_error_;
  std::shared_ptr<const console::AgentApp> app_;
  std::shared_ptr<const console::TaskExecutor> executor_;
};

// The executor as soon as the application is built; the init error's text
// at once after a failed build; "应用初始化超时，请稍后重试" when neither
// happened within `timeout`. Blocks the calling thread (a worker of the
// shell's pool), never the shell's own thread.
Result<std::shared_ptr<const console::TaskExecutor>> wait_for_app_ready(
    const AppStateInner& state, std::chrono::milliseconds timeout = kAppReadyTimeout);

// The window app as its commands and handlers see it. One per process in
// the real program; tests make their own over a FakeWindowShell.
struct GuiApp {
  GuiApp(platform::WindowShell& shell, std::shared_ptr<AppStateInner> state, bool floating_only)
      : shell(shell), state(std::move(state)), floating_only(floating_only) {}

  platform::WindowShell& shell;
  std::shared_ptr<AppStateInner> state;
  bool floating_only = false;
  // The main window's close button is usable (notify_frontend_ready).
  std::atomic<bool> close_enabled{false};
  // How the process ends once the shell was asked to exit with a code; the
  // real program ends at once, tests leave it empty and read the request
  // from the fake shell.
  std::function<void(int)> end_process;
  // How long commands wait for the application (tests shorten it).
  std::chrono::milliseconds ready_timeout = kAppReadyTimeout;
};

// Cuts the scheduled runs going on short (console::cut_scheduled_runs: each
// given back or recorded as cut before this goes on), asks the shell to
// leave its loop with `code`, then ends the process through app.end_process
// when it is set. Other running agent tasks are neither stopped nor
// awaited.
void request_gui_exit(GuiApp& app, int code);

// The process-wide handle of the window shell, filled once at the very
// start of the window app's setup; later calls keep the first handle and
// answer false. Null before.
bool set_gui_app_handle(platform::WindowShell* shell);
platform::WindowShell* gui_app_handle();

}  // namespace torvik::desktop_app
