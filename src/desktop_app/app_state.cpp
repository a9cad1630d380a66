#include "desktop_app/app_state.h"

namespace torvik::desktop_app {

bool AppStateInner::set_init_error(std::string message) {
  {
    std::lock_guard lock(mutex_);
    if (init_error_ || app_) return false;
    init_error_ = std::move(message);
  }
  changed_.notify_all();
  return true;
}

bool AppStateInner::set_app(std::shared_ptr<const console::AgentApp> app) {
  if (!app) return false;
  {
    std::lock_guard lock(mutex_);
    if (init_error_ || app_) return false;
    executor_ = std::make_shared<const console::TaskExecutor>(app);
    app_ = std::move(app);
  }
  changed_.notify_all();
  return true;
}

std::optional<std::string> AppStateInner::init_error() const {
  std::lock_guard lock(mutex_);
  return init_error_;
}

std::shared_ptr<const console::AgentApp> AppStateInner::app() const {
  std::lock_guard lock(mutex_);
  return app_;
}

std::shared_ptr<const console::TaskExecutor> AppStateInner::executor() const {
  std::lock_guard lock(mutex_);
  return executor_;
}

void AppStateInner::wait_for_outcome(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return init_error_.has_value() || executor_ != nullptr; });
}

Result<std::shared_ptr<const console::TaskExecutor>> wait_for_app_ready(const AppStateInner& state,
                                                                        std::chrono::milliseconds timeout) {
  state.wait_for_outcome(timeout);
  if (auto executor = state.executor()) return executor;
  if (auto error = state.init_error()) return fail(ErrorCode::Unavailable, std::move(*error));
  return fail(ErrorCode::Timeout, std::string(kAppReadyTimeoutText));
}

void request_gui_exit(GuiApp& app, int code) {
  // A scheduled run going on is cut short, and its record written, before
  // anything ends the process.
  if (app.state) {
    if (auto agent = app.state->app()) console::cut_scheduled_runs(*agent);
  }
  app.shell.request_exit(code);
  if (app.end_process) app.end_process(code);
}

namespace {
std::atomic<platform::WindowShell*> g_gui_app_handle{nullptr};
}  // namespace

bool set_gui_app_handle(platform::WindowShell* shell) {
  platform::WindowShell* expected = nullptr;
  return g_gui_app_handle.compare_exchange_strong(expected, shell);
}

platform::WindowShell* gui_app_handle() { return g_gui_app_handle.load(); }

}  // namespace torvik::desktop_app
