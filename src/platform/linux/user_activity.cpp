#include "platform/user_activity.h"

#include <array>
#include <atomic>
#include <mutex>

// The screen-saver header needs Xlib's Status macro, which
// x11_connection.h undoes: include it first.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include "platform/input.h"
#include "platform/linux/x11_connection.h"

namespace torvik::platform {
namespace {

// The idle time comes from the X screen-saver extension on a connection of
// its own; the cursor is read and moved through the input device, which
// owns the pointer.
class X11UserActivity final : public UserActivitySource {
 public:
  std::optional<std::uint64_t> idle_time_ms() override {
    std::lock_guard lock(conn_.mutex());
    Display* display = conn_.display();
    if (display == nullptr) return std::nullopt;
    int event_base = 0;
    int error_base = 0;
    if (XScreenSaverQueryExtension(display, &event_base, &error_base) == 0) return std::nullopt;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info == nullptr) return std::nullopt;
    std::optional<std::uint64_t> idle;
    x11::ErrorTrap trap(display);
    if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info) != 0 && !conn_.lost()) {
      idle = info->idle;
    }
    XFree(info);
    return idle;
  }

  std::optional<CursorPosition> cursor_position() override {
    auto position = input_device().cursor_position();
    if (!position) return std::nullopt;
    return *position;
  }

  bool set_cursor_position(CursorPosition position) override {
    const std::array events{InputEvent::move(position.x, position.y)};
    return input_device().send(events).has_value();
  }

 private:
  x11::Connection conn_;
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
