#include "platform/window_system.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "platform/linux/x11_connection.h"
#include "utils/text.h"

namespace torvik::platform {
namespace {

using namespace std::chrono_literals;

constexpr long kSourcePager = 2;  // EWMH source indication: a pager acting for the user
constexpr long kStateRemove = 0;
constexpr long kStateAdd = 1;

class X11WindowSystem final : public WindowSystem {
 public:
  std::vector<WindowHandle> list_windows() override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return {};
    return stacking(d);
  }

  std::string window_title(WindowHandle window) override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr || window == 0) return {};
    return title_of(d, window);
  }

  std::string window_class(WindowHandle window) override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr || window == 0) return {};
    return class_of(d, window);
  }

  std::optional<std::uint32_t> window_pid(WindowHandle window) override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr || window == 0 || window == DefaultRootWindow(d)) return std::nullopt;
    return pid_of(d, window);
  }

  Result<WindowRect> window_rect(WindowHandle window) override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return fail(ErrorCode::Unavailable, "no X display");
    return rect_of(d, window);
  }

  Result<WindowRect> client_rect(WindowHandle window) override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return fail(ErrorCode::Unavailable, "no X display");
    return rect_of(d, window, false);
  }

  bool is_visible(WindowHandle window) override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return false;
    return visible(d, window);
  }

  bool is_minimized(WindowHandle window) override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return false;
    return iconic(d, window);
  }

  bool is_maximized(WindowHandle window) override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return false;
    return maximized(d, window);
  }

  std::optional<WindowHandle> foreground_window() override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return std::nullopt;
    auto active = x11::get_cardinals(d, DefaultRootWindow(d), conn_.atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    if (!active || active->empty() || (*active)[0] == None) return std::nullopt;
    return (*active)[0];
  }

  Status activate(WindowHandle window) override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return no_display();
    x11::ErrorTrap trap(d);
    activate_locked(d, window);
    return finish(trap);
  }

  Status show(WindowHandle window, ShowCommand command) override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return no_display();
    x11::ErrorTrap trap(d);
    switch (command) {
      case ShowCommand::Minimize:
        XIconifyWindow(d, window, DefaultScreen(d));
        break;
      case ShowCommand::Maximize:
        if (iconic(d, window)) activate_locked(d, window);
        change_state(d, window, kStateAdd, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
        break;
      case ShowCommand::Restore:
        if (iconic(d, window)) {
          activate_locked(d, window);
        } else {
          change_state(d, window, kStateRemove, "_NET_WM_STATE_MAXIMIZED_VERT",
                       "_NET_WM_STATE_MAXIMIZED_HORZ");
        }
        break;
      case ShowCommand::Hide:
        XWithdrawWindow(d, window, DefaultScreen(d));
        withdrawn_.insert(window);
        break;
      case ShowCommand::Show:
        XMapWindow(d, window);
        withdrawn_.erase(window);
        break;
    }
    return finish(trap);
  }

  Status move_resize(WindowHandle window, const WindowRect& rect) override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return no_display();
    x11::ErrorTrap trap(d);
    Extents e = extents_of(d, window);
    long width = std::max<long>(1, static_cast<long>(rect.right) - rect.left - e.left - e.right);
    long height = std::max<long>(1, static_cast<long>(rect.bottom) - rect.top - e.top - e.bottom);
    // Static gravity: x and y name the client's own corner, so the frame's
    // outer corner lands at rect's.
    constexpr long kStaticGravity = 10;
    constexpr long kAllFields = (1L << 8) | (1L << 9) | (1L << 10) | (1L << 11);
    send_root_message(d, window, "_NET_MOVERESIZE_WINDOW",
                      {kStaticGravity | kAllFields | (kSourcePager << 12), rect.left + e.left,
                       rect.top + e.top, width, height});
    return finish(trap);
  }

  Status close(WindowHandle window) override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return no_display();
    x11::ErrorTrap trap(d);
    send_root_message(d, window, "_NET_CLOSE_WINDOW", {CurrentTime, kSourcePager, 0, 0, 0});
    return finish(trap);
  }

  WindowHandle window_from_point(std::int32_t x, std::int32_t y) override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return 0;
    return x11::window_at_point(d, conn_.atom("WM_STATE"), x, y);
  }

  bool is_popup(WindowHandle window) override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr || window == 0) return false;
    x11::ErrorTrap trap(d);
    XWindowAttributes attributes;
    return XGetWindowAttributes(d, window, &attributes) != 0 && !trap.first_error() &&
           attributes.override_redirect;
  }

  std::vector<WindowHandle> list_popups() override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return {};
    x11::ErrorTrap trap(d);
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return {};
    std::vector<WindowHandle> out;
    // The root's children come bottom first.
    for (unsigned i = count; i-- > 0;) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(d, children[i], &attributes) != 0 && attributes.override_redirect &&
          attributes.map_state == IsViewable)
        out.push_back(children[i]);
    }
    if (children != nullptr) XFree(children);
    (void)trap.first_error();
    return out;
  }

  bool is_declared_menu(WindowHandle window) override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr || window == 0) return false;
    auto types = x11::get_cardinals(d, window, conn_.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
    if (!types) return false;
    const Atom menus[] = {conn_.atom("_NET_WM_WINDOW_TYPE_POPUP_MENU"),
                          conn_.atom("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU"),
                          conn_.atom("_NET_WM_WINDOW_TYPE_MENU"), conn_.atom("_NET_WM_WINDOW_TYPE_COMBO")};
    return std::any_of(types->begin(), types->end(), [&](unsigned long t) {
      return std::find(std::begin(menus), std::end(menus), t) != std::end(menus);
    });
  }

  std::optional<WindowRect> inner_window_at(WindowHandle window, std::int32_t x, std::int32_t y) override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr || window == 0) return std::nullopt;
    x11::ErrorTrap trap(d);
    const Window root = DefaultRootWindow(d);
    Window deepest = None;
    Window current = window;
    for (int depth = 0; depth < 64; ++depth) {
      int cx = 0;
      int cy = 0;
      Window child = None;
      if (!XTranslateCoordinates(d, root, current, x, y, &cx, &cy, &child) || child == None) break;
      deepest = child;
      current = child;
    }
    if (deepest == None) return std::nullopt;
    XWindowAttributes attributes;
    int left = 0;
    int top = 0;
    Window unused = None;
    if (!XGetWindowAttributes(d, deepest, &attributes) ||
        !XTranslateCoordinates(d, deepest, root, 0, 0, &left, &top, &unused) || trap.first_error())
      return std::nullopt;
    return WindowRect{left, top, left + attributes.width, top + attributes.height};
  }

  std::optional<WindowHandle> find_by_title(std::string_view title) override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return std::nullopt;
    for (WindowHandle w : stacking(d)) {
      if (title_of(d, w) == title) return w;
    }
    for (auto it = withdrawn_.begin(); it != withdrawn_.end();) {
      if (!exists(d, *it)) {
        it = withdrawn_.erase(it);
        continue;
      }
      if (title_of(d, *it) == title) return *it;
      ++it;
    }
    return std::nullopt;
  }

  std::optional<WindowHandle> find_by_class(std::string_view class_name) override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return std::nullopt;
    for (WindowHandle w : stacking(d)) {
      if (class_of(d, w) == class_name) return w;
    }
    return std::nullopt;
  }

  std::vector<WindowHandle> child_windows(WindowHandle window) override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    std::vector<WindowHandle> out;
    if (d == nullptr) return out;
    x11::ErrorTrap trap(d);
    collect_children(d, window, out, 0);
    return out;
  }

  WindowHandle desktop_window() override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    return d == nullptr ? 0 : DefaultRootWindow(d);
  }

  std::optional<WindowHandle> shell_window() override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return std::nullopt;
    Atom type = conn_.atom("_NET_WM_WINDOW_TYPE");
    Atom desktop = conn_.atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    for (WindowHandle w : stacking(d)) {
      auto types = x11::get_cardinals(d, w, type, XA_ATOM);
      if (types && std::find(types->begin(), types->end(), desktop) != types->end()) return w;
    }
    return std::nullopt;
  }

  bool is_shell_window(WindowHandle window) override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return false;
    auto types = x11::get_cardinals(d, window, conn_.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
    if (!types) return false;
    Atom desktop = conn_.atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    Atom dock = conn_.atom("_NET_WM_WINDOW_TYPE_DOCK");
    return std::any_of(types->begin(), types->end(),
                       [&](unsigned long t) { return t == desktop || t == dock; });
  }

  bool wait_until_minimized(WindowHandle window, std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      {
        std::lock_guard lock(conn_.mutex());
        Display* d = conn_.display();
        if (d == nullptr) return false;
        Atom wm_state = conn_.atom("WM_STATE");
        auto state = x11::get_cardinals(d, window, wm_state, wm_state);
        if (state && !state->empty() && (*state)[0] == IconicState) return true;
        if (conn_.lost()) return false;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  struct Extents {
    long left = 0, right = 0, top = 0, bottom = 0;
  };

  static Status no_display() { return fail(ErrorCode::Unavailable, "no X display"); }

  Status finish(x11::ErrorTrap& trap) {
    std::optional<std::string> error = trap.sync();
    if (conn_.lost()) return fail(ErrorCode::Unavailable, "the X server was lost");
    if (error) return fail(ErrorCode::NotFound, *error);
    return {};
  }

  std::vector<WindowHandle> stacking(Display* d) {
    auto list =
        x11::get_cardinals(d, DefaultRootWindow(d), conn_.atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
    if (!list) list = x11::get_cardinals(d, DefaultRootWindow(d), conn_.atom("_NET_CLIENT_LIST"), XA_WINDOW);
    if (!list || conn_.lost()) return {};
    return std::vector<WindowHandle>(list->rbegin(), list->rend());
  }

  bool exists(Display* d, Window w) {
    x11::ErrorTrap trap(d);
    XWindowAttributes attrs;
    return XGetWindowAttributes(d, w, &attrs) != 0 && !trap.first_error();
  }

  std::string title_of(Display* d, Window w) {
    if (auto name = x11::get_bytes(d, w, conn_.atom("_NET_WM_NAME"), conn_.atom("UTF8_STRING"))) {
      return text::utf8_lossy(*name);
    }
    if (auto name = x11::get_bytes(d, w, XA_WM_NAME, XA_STRING)) return x11::latin1_to_utf8(*name);
    if (auto name = x11::get_bytes(d, w, XA_WM_NAME, AnyPropertyType)) return text::utf8_lossy(*name);
    return {};
  }

  std::string class_of(Display* d, Window w) {
    auto value = x11::get_bytes(d, w, XA_WM_CLASS, XA_STRING);
    if (!value) return {};
    // "instance\0Class\0"
    std::size_t first_end = value->find('\0');
    if (first_end == std::string::npos) return {};
    std::string_view rest = std::string_view(*value).substr(first_end + 1);
    return x11::latin1_to_utf8(rest.substr(0, rest.find('\0')));
  }

  std::optional<std::uint32_t> pid_of(Display* d, Window w) {
    x11::ErrorTrap trap(d);
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    std::optional<std::uint32_t> pid;
    if (XResQueryClientIds(d, 1, &spec, &count, &values) == Success) {
      for (long i = 0; i < count; ++i) {
        pid_t p = XResGetClientPid(&values[i]);
        if (p > 0) pid = static_cast<std::uint32_t>(p);
      }
      XResClientIdsDestroy(count, values);
    }
    if (pid) return pid;
    auto own = x11::get_cardinals(d, w, conn_.atom("_NET_WM_PID"), XA_CARDINAL);
    if (own && !own->empty() && (*own)[0] != 0) return static_cast<std::uint32_t>((*own)[0]);
    return std::nullopt;
  }

  Extents extents_of(Display* d, Window w) {
    Extents e;
    auto values = x11::get_cardinals(d, w, conn_.atom("_NET_FRAME_EXTENTS"), XA_CARDINAL);
    if (values && values->size() >= 4) {
      e.left = static_cast<long>((*values)[0]);
      e.right = static_cast<long>((*values)[1]);
      e.top = static_cast<long>((*values)[2]);
      e.bottom = static_cast<long>((*values)[3]);
    }
    return e;
  }

  // The window's rectangle, with the frame the window manager draws around
  // it unless `framed` is false.
  Result<WindowRect> rect_of(Display* d, Window w, bool framed = true) {
    x11::ErrorTrap trap(d);
    Window root = None;
    int gx = 0;
    int gy = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    int rx = 0;
    int ry = 0;
    Window child = None;
    bool ok = XGetGeometry(d, w, &root, &gx, &gy, &width, &height, &border, &depth) &&
              XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &rx, &ry, &child);
    if (std::optional<std::string> error = trap.sync()) return fail(ErrorCode::NotFound, *error);
    if (!ok || conn_.lost()) return fail(ErrorCode::Unavailable, "the X server did not answer");
    const Extents e = framed ? extents_of(d, w) : Extents{};
    return WindowRect{static_cast<std::int32_t>(rx - e.left), static_cast<std::int32_t>(ry - e.top),
                      static_cast<std::int32_t>(rx + static_cast<long>(width) + e.right),
                      static_cast<std::int32_t>(ry + static_cast<long>(height) + e.bottom)};
  }

  bool iconic(Display* d, Window w) {
    Atom wm_state = conn_.atom("WM_STATE");
    auto state = x11::get_cardinals(d, w, wm_state, wm_state);
    if (state && !state->empty() && (*state)[0] == IconicState) return true;
    return has_state(d, w, "_NET_WM_STATE_HIDDEN");
  }

  bool maximized(Display* d, Window w) {
    return has_state(d, w, "_NET_WM_STATE_MAXIMIZED_VERT") && has_state(d, w, "_NET_WM_STATE_MAXIMIZED_HORZ");
  }

  bool visible(Display* d, Window w) {
    x11::ErrorTrap trap(d);
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d, w, &attrs) == 0 || trap.first_error()) return false;
    return attrs.map_state != IsUnmapped || iconic(d, w);
  }

  bool has_state(Display* d, Window w, const char* name) {
    auto states = x11::get_cardinals(d, w, conn_.atom("_NET_WM_STATE"), XA_ATOM);
    if (!states) return false;
    Atom wanted = conn_.atom(name);
    return std::find(states->begin(), states->end(), wanted) != states->end();
  }

  bool wm_supports(Display* d, const char* name) {
    auto supported = x11::get_cardinals(d, DefaultRootWindow(d), conn_.atom("_NET_SUPPORTED"), XA_ATOM);
    if (!supported) return false;
    Atom wanted = conn_.atom(name);
    return std::find(supported->begin(), supported->end(), wanted) != supported->end();
  }

  void activate_locked(Display* d, Window w) {
    if (wm_supports(d, "_NET_ACTIVE_WINDOW")) {
      send_root_message(d, w, "_NET_ACTIVE_WINDOW", {kSourcePager, CurrentTime, 0, 0, 0});
      return;
    }
    XMapRaised(d, w);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
  }

  void change_state(Display* d, Window w, long action, const char* first, const char* second) {
    send_root_message(d, w, "_NET_WM_STATE",
                      {action, static_cast<long>(conn_.atom(first)), static_cast<long>(conn_.atom(second)),
                       kSourcePager, 0});
  }

  void send_root_message(Display* d, Window w, const char* type, std::initializer_list<long> data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = conn_.atom(type);
    event.xclient.format = 32;
    int i = 0;
    for (long value : data) event.xclient.data.l[i++] = value;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  }

  void collect_children(Display* d, Window w, std::vector<WindowHandle>& out, int depth) {
    if (depth > 64) return;
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return;
    std::vector<Window> list(children, children + count);
    if (children != nullptr) XFree(children);
    for (Window child : list) {
      out.push_back(child);
      collect_children(d, child, out, depth + 1);
    }
  }

  x11::Connection conn_;
  std::set<WindowHandle> withdrawn_;  // hidden by us, kept until shown or gone
};

std::atomic<WindowSystem*> g_installed{nullptr};

}  // namespace

WindowDescription WindowSystem::describe(WindowHandle window) {
  WindowDescription out;
  out.handle = window;
  out.title = window_title(window);
  out.class_name = window_class(window);
  out.pid = window_pid(window).value_or(0);
  if (auto rect = window_rect(window)) out.rect = *rect;
  out.visible = is_visible(window);
  out.minimized = is_minimized(window);
  out.maximized = is_maximized(window);
  return out;
}

WindowSystem& window_system() {
  if (WindowSystem* installed = g_installed.load()) return *installed;
  static X11WindowSystem system;
  return system;
}

void set_window_system(WindowSystem* system) { g_installed.store(system); }

}  // namespace torvik::platform
