#include "platform/user_activity.h"

#include <atomic>
#include <mutex>
#include <string>

#include "platform/environment.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace torvik::platform {
namespace {

// The display named by DISPLAY in the environment map, opened once on first
// use and kept for the life of the process. Xlib calls on the one connection
// are serialised.
class X11UserActivity final : public UserActivitySource {
 public:
  std::optional<std::uint64_t> idle_time_ms() override {
    std::lock_guard lock(mutex_);
    if (!open() || !has_screen_saver_) return std::nullopt;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info == nullptr) return std::nullopt;
    std::optional<std::uint64_t> idle;
    if (XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info) != 0) idle = info->idle;
    XFree(info);
    return idle;
  }

  std::optional<CursorPosition> cursor_position() override {
    std::lock_guard lock(mutex_);
    if (!open()) return std::nullopt;
    Window root_return = 0;
    Window child_return = 0;
    int root_x = 0;
    int root_y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned mask = 0;
    if (XQueryPointer(display_, DefaultRootWindow(display_), &root_return, &child_return, &root_x, &root_y,
                      &window_x, &window_y, &mask) == False) {
      return std::nullopt;
    }
    return CursorPosition{root_x, root_y};
  }

  bool set_cursor_position(CursorPosition position) override {
    std::lock_guard lock(mutex_);
    if (!open()) return false;
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, position.x, position.y);
    XFlush(display_);
    return true;
  }

 private:
  // Called with mutex_ held.
  bool open() {
    std::call_once(opened_, [this] {
      std::optional<std::string> name = env::get_non_empty("DISPLAY");
      if (!name) return;
      display_ = XOpenDisplay(name->c_str());
      if (display_ == nullptr) return;
      int event_base = 0;
      int error_base = 0;
      has_screen_saver_ = XScreenSaverQueryExtension(display_, &event_base, &error_base) != 0;
    });
    return display_ != nullptr;
  }

  std::mutex mutex_;
  std::once_flag opened_;
  Display* display_ = nullptr;  // kept open for the life of the process
  bool has_screen_saver_ = false;
};

std::atomic<UserActivitySource*> g_installed{nullptr};

UserActivitySource& source() {
  if (UserActivitySource* s = g_installed.load()) return *s;
  static X11UserActivity system;
  return system;
}

}  // namespace

std::optional<std::uint64_t> user_idle_time_ms() { return source().idle_time_ms(); }

std::optional<CursorPosition> get_cursor_position() { return source().cursor_position(); }

bool set_cursor_position(CursorPosition position) { return source().set_cursor_position(position); }

void set_user_activity_source(UserActivitySource* source) { g_installed.store(source); }

}  // namespace torvik::platform
