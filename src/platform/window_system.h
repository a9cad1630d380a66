#pragma once

// The desktop's top-level windows: listing them in stacking order, reading
// their title, class, owning process, rectangle and show state, activating,
// minimising, maximising, restoring, hiding, showing, moving, resizing and
// closing them through the window manager, and finding them by point, title
// or class.
//
// Linux: the X11 client windows (not the window manager's frames) through
// the EWMH properties of the running window manager; a window's process is
// the X server's answer (X-Resource) and, only when the server cannot tell,
// the window's own _NET_WM_PID. Without a display every call answers as a
// failed call: empty texts and lists, no window, an Unavailable error.
//
// The installed WindowSystem may be replaced (fake/ has an in-memory one).
// Every call is thread-safe.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_helpers.h"
#include "utils/result.h"

namespace torvik::platform {

enum class ShowCommand {
  Minimize,  // iconify
  Maximize,  // both directions
  Restore,   // un-maximise; an iconic window is activated
  Hide,      // withdraw: off the task list, still found by title
  Show,      // map a hidden window again
};

struct WindowDescription {
  WindowHandle handle = 0;
  std::string title;
  std::string class_name;
  std::uint32_t pid = 0;  // 0: unknown
  std::optional<WindowRect> rect;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // Top-level windows, the topmost first. The shell's windows (desktop and
  // dock types) are included; shell_window() names the desktop one.
  virtual std::vector<WindowHandle> list_windows() = 0;

  // UTF-8 title (invalid bytes become U+FFFD); empty when it has none or the
  // window is gone.
  virtual std::string window_title(WindowHandle window) = 0;
  // The window's class; empty when it has none or is gone.
  virtual std::string window_class(WindowHandle window) = 0;
  // The owning process; nullopt when unknown (the root window, a gone window).
  virtual std::optional<std::uint32_t> window_pid(WindowHandle window) = 0;
  // The outer (frame) rectangle in root coordinates; the error text is the
  // window system's.
  virtual Result<WindowRect> window_rect(WindowHandle window) = 0;
  // The client area (the window without the frame the window manager draws
  // around it) in root coordinates. Default: window_rect.
  virtual Result<WindowRect> client_rect(WindowHandle window) { return window_rect(window); }
  // Visible: not withdrawn (an iconic window is visible); minimised: iconic;
  // maximised: both directions.
  virtual bool is_visible(WindowHandle window) = 0;
  virtual bool is_minimized(WindowHandle window) = 0;
  virtual bool is_maximized(WindowHandle window) = 0;
  // Everything above in one call.
  WindowDescription describe(WindowHandle window);

  // The active window; nullopt when none.
  virtual std::optional<WindowHandle> foreground_window() = 0;
  // Raises and focuses the window (restoring it when iconic).
  virtual Status activate(WindowHandle window) = 0;
  virtual Status show(WindowHandle window, ShowCommand command) = 0;
  // Places the outer rectangle at `rect`.
  virtual Status move_resize(WindowHandle window, const WindowRect& rect) = 0;
  // Asks the window's program to close it.
  virtual Status close(WindowHandle window) = 0;

  // The top-level window at a root point (an open menu or another popup
  // that no window manager manages is one); desktop_window() outside every
  // window.
  virtual WindowHandle window_from_point(std::int32_t x, std::int32_t y) = 0;
  // Whether the window is one no window manager manages (override-redirect
  // on X11): an open menu, a dropdown list, a tooltip or another popup,
  // which stays over every managed window. False for a gone window.
  virtual bool is_popup(WindowHandle window) = 0;
  // The shown windows that no window manager manages (is_popup: open
  // menus, dropdown lists, tooltips, completion lists, panels laid over
  // the screen), topmost first; list_windows leaves them out. Default:
  // none.
  virtual std::vector<WindowHandle> list_popups() { return {}; }
  // Whether the window's program declares it a menu or a dropdown list
  // (X11: its _NET_WM_WINDOW_TYPE is a popup, dropdown or plain menu, or a
  // combo box's list). Default: false.
  virtual bool is_declared_menu(WindowHandle window) {
    (void)window;
    return false;
  }
  // The innermost window that the program of the top-level `window` made
  // inside it at the root point (x, y), with its rectangle in root
  // coordinates (X11: the deepest mapped child window there); nullopt when
  // the point shows the top-level window itself, or it is gone. Toolkits
  // draw their widgets into the top-level window: a window of its own
  // inside it is an embedded program, a native widget or a layer the
  // toolkit does not describe. Default: nullopt.
  virtual std::optional<WindowRect> inner_window_at(WindowHandle window, std::int32_t x, std::int32_t y) {
    (void)window;
    (void)x;
    (void)y;
    return std::nullopt;
  }
  // The first window (topmost first) with exactly this title / class. A
  // title lookup also sees the windows this process hid.
  virtual std::optional<WindowHandle> find_by_title(std::string_view title) = 0;
  virtual std::optional<WindowHandle> find_by_class(std::string_view class_name) = 0;
  // Every descendant window of `window`.
  virtual std::vector<WindowHandle> child_windows(WindowHandle window) = 0;

  // The root window (0 without a display); the shell's desktop window.
  virtual WindowHandle desktop_window() = 0;
  virtual std::optional<WindowHandle> shell_window() = 0;
  // True for the shell's own windows (desktop and dock types), which the
  // window policies leave alone.
  virtual bool is_shell_window(WindowHandle window) = 0;

  // Waits until the window reports itself minimised; false when `timeout`
  // passes first.
  virtual bool wait_until_minimized(WindowHandle window, std::chrono::milliseconds timeout) = 0;
};

// The installed window system (by default the system's).
WindowSystem& window_system();
// Installs `system` (not owned; nullptr restores the system's).
void set_window_system(WindowSystem* system);

}  // namespace torvik::platform
