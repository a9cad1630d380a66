#pragma once

// A window shell in memory for tests that need no display: records windows
// and their state, emitted events, the tray, notifications and exit requests,
// and lets a test invoke the registered commands as a page would.
// Thread-safe: every member locks the one mutex (handlers run unlocked).

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_shell.h"

namespace torvik::platform {

class FakeWindowShell final : public WindowShell {
 public:
  struct Window {
    WindowOptions options;
    bool visible = false;
    bool focused = false;
    bool click_through = false;
    bool deletable = true;
    std::optional<std::pair<int, int>> position;
    std::pair<int, int> size;
    WindowHandle handle = 0;
  };
  struct Emitted {
    std::string event;
    nlohmann::json payload;
  };
  struct Notification {
    std::string title;
    std::string body;
  };

  Status create_window(const WindowOptions& options) override;
  bool has_window(std::string_view label) override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Status move_window(std::string_view label, int x, int y) override;
  Status set_window_size(std::string_view label, int width, int height) override;
  Status set_skip_taskbar(std::string_view label, bool skip) override;
  Status set_deletable(std::string_view label, bool deletable) override;
  Status destroy_window(std::string_view label) override;
  bool is_visible(std::string_view label) override;
  Result<WindowHandle> native_handle(std::string_view label) override;
  bool set_click_through(std::string_view label, bool on) override;
  void on_close_requested(std::string_view label, std::function<void()> handler) override;
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void listen(std::string_view event, EventListener listener) override;
  void set_commands(std::vector<CommandSpec> commands) override;
  Status create_tray(TrayOptions options) override;
  Status notify(std::string_view title, std::string_view body) override;
  void request_exit(int code) override;

  // Test side.
  std::optional<Window> window(std::string_view label) const;
  std::vector<Emitted> emitted() const;
  std::vector<Notification> notifications() const;
  std::optional<TrayOptions> tray() const;
  std::vector<int> exit_requests() const;
  // Makes the next notifications fail with `message` (nullopt: succeed).
  void fail_notifications(std::optional<std::string> message);
  // Runs command `name` as page `window` would invoke it.
  CommandResult invoke(std::string_view window, std::string_view name,
                       nlohmann::json args = nlohmann::json::object());
  // A page's emit: native listeners are called, and the event is recorded.
  void page_emit(std::string_view event, const nlohmann::json& payload);
  // The user asks to close `label`: its close handler runs, or (without one
  // and when deletable) the window goes.
  void request_close(std::string_view label);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
  std::map<std::string, std::function<void()>, std::less<>> close_handlers_;
  std::vector<Emitted> emitted_;
  std::multimap<std::string, EventListener, std::less<>> listeners_;
  std::map<std::string, CommandSpec, std::less<>> commands_;
  std::optional<TrayOptions> tray_;
  std::vector<Notification> notifications_;
  std::optional<std::string> notify_error_;
  std::vector<int> exit_requests_;
  WindowHandle next_handle_ = 0x400001;
};

}  // namespace torvik::platform
