#include "platform/fake/window_shell_fake.h"

namespace torvik::platform {

namespace {

Status no_window(std::string_view label) { return failf(ErrorCode::NotFound, "no window {}", label); }

}  // namespace

Status FakeWindowShell::create_window(const WindowOptions& options) {
  std::lock_guard lock(mutex_);
  if (windows_.contains(options.label)) {
    return failf(ErrorCode::AlreadyExists, "window {} already exists", options.label);
  }
  Window w;
  w.options = options;
  w.visible = options.visible;
  w.deletable = options.deletable;
  if (options.x && options.y) w.position = std::pair(*options.x, *options.y);
  w.size = {options.width, options.height};
  w.handle = next_handle_++;
  windows_.emplace(options.label, std::move(w));
  return {};
}

bool FakeWindowShell::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

#define JUVO_FAKE_WINDOW_OP(label, body)             \
  std::lock_guard lock(mutex_);                      \
  auto it = windows_.find(label);                    \
  if (it == windows_.end()) return no_window(label); \
  Window& w = it->second;                            \
  body;                                              \
  return {}

Status FakeWindowShell::show_window(std::string_view label) { JUVO_FAKE_WINDOW_OP(label, w.visible = true); }
Status FakeWindowShell::hide_window(std::string_view label) { JUVO_FAKE_WINDOW_OP(label, w.visible = false); }
Status FakeWindowShell::focus_window(std::string_view label) { JUVO_FAKE_WINDOW_OP(label, w.focused = true); }
Status FakeWindowShell::move_window(std::string_view label, int x, int y) {
  JUVO_FAKE_WINDOW_OP(label, w.position = std::pair(x, y));
}
Status FakeWindowShell::set_window_size(std::string_view label, int width, int height) {
  JUVO_FAKE_WINDOW_OP(label, w.size = std::pair(width, height));
}
Status FakeWindowShell::set_skip_taskbar(std::string_view label, bool skip) {
  JUVO_FAKE_WINDOW_OP(label, w.options.skip_taskbar = skip);
}
Status FakeWindowShell::set_deletable(std::string_view label, bool deletable) {
  JUVO_FAKE_WINDOW_OP(label, w.deletable = deletable);
}

#undef JUVO_FAKE_WINDOW_OP

Status FakeWindowShell::destroy_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  windows_.erase(it);
  return {};
}

bool FakeWindowShell::is_visible(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.visible;
}

Result<WindowHandle> FakeWindowShell::native_handle(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return failf(ErrorCode::NotFound, "no window {}", label);
  return it->second.handle;
}

bool FakeWindowShell::set_click_through(std::string_view label, bool on) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end() || !it->second.visible || it->second.click_through == on) return false;
  it->second.click_through = on;
  return true;
}

void FakeWindowShell::on_close_requested(std::string_view label, std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  close_handlers_.insert_or_assign(std::string(label), std::move(handler));
}

void FakeWindowShell::emit(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  emitted_.push_back({std::string(event), payload});
}

void FakeWindowShell::listen(std::string_view event, EventListener listener) {
  std::lock_guard lock(mutex_);
  listeners_.emplace(std::string(event), std::move(listener));
}

void FakeWindowShell::set_commands(std::vector<CommandSpec> commands) {
  std::lock_guard lock(mutex_);
  commands_.clear();
  for (auto& c : commands) {
    auto name = c.name;
    commands_.insert_or_assign(std::move(name), std::move(c));
  }
}

Status FakeWindowShell::create_tray(TrayOptions options) {
  std::lock_guard lock(mutex_);
  if (tray_) return fail(ErrorCode::AlreadyExists, "tray already exists");
  tray_ = std::move(options);
  return {};
}

Status FakeWindowShell::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  if (notify_error_) return fail(ErrorCode::Unavailable, *notify_error_);
  notifications_.push_back({std::string(title), std::string(body)});
  return {};
}

void FakeWindowShell::request_exit(int code) {
  std::lock_guard lock(mutex_);
  exit_requests_.push_back(code);
}

std::optional<FakeWindowShell::Window> FakeWindowShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeWindowShell::Emitted> FakeWindowShell::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

std::vector<FakeWindowShell::Notification> FakeWindowShell::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::optional<TrayOptions> FakeWindowShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::vector<int> FakeWindowShell::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}

void FakeWindowShell::fail_notifications(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  notify_error_ = std::move(message);
}

CommandResult FakeWindowShell::invoke(std::string_view window, std::string_view name, nlohmann::json args) {
  CommandHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = commands_.find(name);
    if (it == commands_.end()) return failf(ErrorCode::NotFound, "unknown command: {}", name);
    handler = it->second.handler;
  }
  return handler(CommandCall{std::string(window), std::string(name), std::move(args)});
}

void FakeWindowShell::page_emit(std::string_view event, const nlohmann::json& payload) {
  std::vector<EventListener> native;
  {
    std::lock_guard lock(mutex_);
    emitted_.push_back({std::string(event), payload});
    auto [from, to] = listeners_.equal_range(event);
    for (auto it = from; it != to; ++it) native.push_back(it->second);
  }
  for (auto& l : native) l(std::string(event), payload);
}

void FakeWindowShell::request_close(std::string_view label) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (auto it = close_handlers_.find(label); it != close_handlers_.end()) handler = it->second;
    if (!handler) {
      auto w = windows_.find(label);
      if (w != windows_.end() && w->second.deletable) windows_.erase(w);
      return;
    }
  }
  handler();
}

}  // namespace torvik::platform
