#include "platform/input.h"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/key_state.h"
#include "platform/linux/x11_connection.h"
#include "platform/window_system.h"

namespace torvik::platform {
namespace {

// The keysym each Windows virtual-key code that the key tools name stands
// for; NoSymbol where there is none.
KeySym keysym_of_virtual_key(std::uint16_t vk) {
  if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
  if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  switch (vk) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x0C:
      return XK_Clear;
    case 0x0D:
      return XK_Return;
    case 0x10:
      return XK_Shift_L;
    case 0x11:
      return XK_Control_L;
    case 0x12:
      return XK_Alt_L;
    case 0x13:
      return XK_Pause;
    case 0x14:
      return XK_Caps_Lock;
    case 0x1B:
      return XK_Escape;
    case 0x20:
      return XK_space;
    case 0x21:
      return XK_Prior;
    case 0x22:
      return XK_Next;
    case 0x23:
      return XK_End;
    case 0x24:
      return XK_Home;
    case 0x25:
      return XK_Left;
    case 0x26:
      return XK_Up;
    case 0x27:
      return XK_Right;
    case 0x28:
      return XK_Down;
    case 0x29:
      return XK_Select;
    case 0x2A:
      return XK_Print;
    case 0x2B:
      return XK_Execute;
    case 0x2C:
      return XK_Print;
    case 0x2D:
      return XK_Insert;
    case 0x2E:
      return XK_Delete;
    case 0x2F:
      return XK_Help;
    case 0x5B:
      return XK_Super_L;
    case 0x5C:
      return XK_Super_R;
    case 0x5D:
      return XK_Menu;
    case 0x5F:
      return XF86XK_Sleep;
    case 0x6A:
      return XK_KP_Multiply;
    case 0x6B:
      return XK_KP_Add;
    case 0x6C:
      return XK_KP_Separator;
    case 0x6D:
      return XK_KP_Subtract;
    case 0x6E:
      return XK_KP_Decimal;
    case 0x6F:
      return XK_KP_Divide;
    case 0x90:
      return XK_Num_Lock;
    case 0x91:
      return XK_Scroll_Lock;
    case 0xA0:
      return XK_Shift_L;
    case 0xA1:
      return XK_Shift_R;
    case 0xA2:
      return XK_Control_L;
    case 0xA3:
      return XK_Control_R;
    case 0xA4:
      return XK_Alt_L;
    case 0xA5:
      return XK_Alt_R;
    case 0xA6:
      return XF86XK_Back;
    case 0xA7:
      return XF86XK_Forward;
    case 0xA8:
      return XF86XK_Refresh;
    case 0xA9:
      return XF86XK_Stop;
    case 0xAA:
      return XF86XK_Search;
    case 0xAB:
      return XF86XK_Favorites;
    case 0xAC:
      return XF86XK_HomePage;
    case 0xAD:
      return XF86XK_AudioMute;
    case 0xAE:
      return XF86XK_AudioLowerVolume;
    case 0xAF:
      return XF86XK_AudioRaiseVolume;
    case 0xB0:
      return XF86XK_AudioNext;
    case 0xB1:
      return XF86XK_AudioPrev;
    case 0xB2:
      return XF86XK_AudioStop;
    case 0xB3:
      return XF86XK_AudioPlay;
    case 0xB4:
      return XF86XK_Mail;
    case 0xB5:
      return XF86XK_AudioMedia;
    case 0xB6:
      return XF86XK_MyComputer;
    case 0xB7:
      return XF86XK_Calculator;
    case 0xBA:
      return XK_semicolon;
    case 0xBB:
      return XK_equal;
    case 0xBC:
      return XK_comma;
    case 0xBD:
      return XK_minus;
    case 0xBE:
      return XK_period;
    case 0xBF:
      return XK_slash;
    case 0xC0:
      return XK_grave;
    case 0xDB:
      return XK_bracketleft;
    case 0xDC:
      return XK_backslash;
    case 0xDD:
      return XK_bracketright;
    case 0xDE:
      return XK_apostrophe;
    default:
      return NoSymbol;
  }
}

// The keysym of a typed character.
KeySym keysym_of_character(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    case U'\b':
      return XK_BackSpace;
    default:
      break;
  }
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  if (c < 0x20 || c > 0x10FFFF) return NoSymbol;
  return 0x01000000 | c;
}

unsigned button_number(MouseButton b) {
  switch (b) {
    case MouseButton::Left:
      return 1;
    case MouseButton::Middle:
      return 2;
    case MouseButton::Right:
      return 3;
  }
  return 1;
}

constexpr unsigned kAnyButton = Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask;
// How long presses another client holds are followed until it hands them on.
constexpr auto kHoldLimit = std::chrono::seconds(2);

// Whether a pointer button is logically down: a press whose release the
// server has not taken in yet, as while another client's grab holds them.
bool buttons_down(Display* d) {
  Window root = None;
  Window child = None;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  return XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask) &&
         (mask & kAnyButton) != 0;
}

// The deepest window under the pointer (the root where there is none).
Window window_under_pointer(Display* d) {
  Window at = DefaultRootWindow(d);
  for (int depth = 0; depth < 64; ++depth) {
    Window root = None;
    Window child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, at, &root, &child, &rx, &ry, &wx, &wy, &mask) || child == None) break;
    at = child;
  }
  return at;
}

// Whether another client holds an active grab of the pointer: this
// connection tries one of its own (on the window under the pointer, so that
// no crossing event is made) and lets go of it at once.
bool pointer_grabbed(Display* d) {
  int result = XGrabPointer(d, window_under_pointer(d), False, 0, GrabModeAsync, GrabModeAsync, None, None,
                            CurrentTime);
  if (result == GrabNotViewable) {
    result = XGrabPointer(d, DefaultRootWindow(d), False, 0, GrabModeAsync, GrabModeAsync, None, None,
                          CurrentTime);
  }
  if (result == GrabSuccess) XUngrabPointer(d, CurrentTime);
  return result == AlreadyGrabbed || result == GrabFrozen;
}

// Whether `window` is one no window manager manages (a menu, a popup).
bool override_redirect(Display* d, Window window) {
  x11::ErrorTrap trap(d);
  XWindowAttributes attributes;
  return XGetWindowAttributes(d, window, &attributes) != 0 && !trap.first_error() &&
         attributes.override_redirect;
}

// The same for the keyboard, tried on the focus window (no focus event).
bool keyboard_grabbed(Display* d) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  const Window on = focus == None || focus == PointerRoot ? DefaultRootWindow(d) : focus;
  int result = XGrabKeyboard(d, on, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (result == GrabNotViewable)
    result = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (result == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
  return result == AlreadyGrabbed || result == GrabFrozen;
}

// What lies at a point while presses sent there are held by another client
// (a window manager's click binding): the X server hands a held press on to
// whatever is topmost at the point when that client lets it go. The root's
// children (top-level frames and popups) are followed in their stacking
// order through the structure events of the root, from the press under the
// server grab until no button is down any more: a change that can put
// another window at the point before then (the aimed window's frame moved,
// resized, unmapped or gone; another window mapped, moved or raised over
// the point above it) leaves the presses unconfirmed.
class PointWatch {
 public:
  // Under the server grab: the stacking and the aimed window's frame as
  // they are, and the root's structure events from here on.
  static PointWatch start(Display* d, Window aimed, int x, int y) {
    PointWatch w;
    w.x_ = x;
    w.y_ = y;
    const Window root = DefaultRootWindow(d);
    Window parent_of_root = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(d, root, &parent_of_root, &parent_of_root, &children, &count)) {
      w.stack_.assign(children, children + count);
      if (children != nullptr) XFree(children);
    }
    w.frame_ = frame_of(d, aimed);
    Window geometry_root = None;
    unsigned depth = 0;
    XGetGeometry(d, w.frame_, &geometry_root, &w.frame_box_.x, &w.frame_box_.y, &w.frame_box_.width,
                 &w.frame_box_.height, &w.frame_box_.border, &depth);
    XSelectInput(d, root, SubstructureNotifyMask);
    return w;
  }

  // After the server grab: waits until no button is down (the holder has
  // handed every press on); Delivered when nothing that could change what
  // lies at the point happened before that, Unconfirmed when something
  // did, Stalled when the presses were not handed on in time.
  Delivery follow_hold(Display* d) {
    const auto deadline = std::chrono::steady_clock::now() + kHoldLimit;
    unsigned long ended = 0;  // the request that first saw no button down
    for (int round = 0;; ++round) {
      ended = NextRequest(d);
      if (!buttons_down(d)) break;
      if (std::chrono::steady_clock::now() >= deadline) return Delivery::Stalled;
      // The holder usually acts within a millisecond or two.
      if (round > 20) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    bool changed = false;
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      // Events made after the request that saw the presses handed on come
      // after every press.
      if (event.xany.serial >= ended) continue;
      if (apply(d, event)) changed = true;
    }
    return changed ? Delivery::Unconfirmed : Delivery::Delivered;
  }

  // Ends the root's events for this connection and drops those left.
  void stop(Display* d) {
    XSelectInput(d, DefaultRootWindow(d), NoEventMask);
    XSync(d, False);
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
    }
  }

 private:
  struct Box {
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    bool holds(int px, int py) const {
      return px >= x && py >= y && px < std::int64_t{x} + width + 2 * border &&
             py < std::int64_t{y} + height + 2 * border;
    }
    bool operator==(const Box&) const = default;
  };

  // The root's child that holds `window`.
  static Window frame_of(Display* d, Window window) {
    const Window root = DefaultRootWindow(d);
    Window at = window;
    for (int depth = 0; depth < 64; ++depth) {
      Window r = None;
      Window parent = None;
      Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(d, at, &r, &parent, &children, &count)) break;
      if (children != nullptr) XFree(children);
      if (parent == root || parent == None) break;
      at = parent;
    }
    return at;
  }

  std::ptrdiff_t place(Window w) const {
    auto it = std::find(stack_.begin(), stack_.end(), w);
    return it == stack_.end() ? -1 : it - stack_.begin();
  }
  bool above_frame(Window w) const { return place(w) > place(frame_); }
  void remove(Window w) { std::erase(stack_, w); }
  // Puts `w` just above `sibling` (at the bottom for None; on top when the
  // sibling is not known).
  void restack(Window w, Window sibling) {
    remove(w);
    if (sibling == None) {
      stack_.insert(stack_.begin(), w);
      return;
    }
    auto it = std::find(stack_.begin(), stack_.end(), sibling);
    stack_.insert(it == stack_.end() ? stack_.end() : it + 1, w);
  }
  // Whether `w`, shown now, holds the point (a window that cannot be read
  // counts as holding it).
  bool shown_over_point(Display* d, Window w) const {
    x11::ErrorTrap trap(d);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, w, &attributes) || trap.first_error()) return true;
    const Box box{attributes.x, attributes.y, static_cast<unsigned>(attributes.width),
                  static_cast<unsigned>(attributes.height), static_cast<unsigned>(attributes.border_width)};
    return attributes.c_class == InputOutput && box.holds(x_, y_);
  }

  // Follows one structure event of the root; true when it may have put
  // another window than the aimed one at the point.
  bool apply(Display* d, const XEvent& event) {
    switch (event.type) {
      case CreateNotify:
        stack_.push_back(event.xcreatewindow.window);
        return false;
      case DestroyNotify:
        if (event.xdestroywindow.window == frame_) return true;
        remove(event.xdestroywindow.window);
        return false;
      case UnmapNotify:
        return event.xunmap.window == frame_;
      case ReparentNotify: {
        const XReparentEvent& r = event.xreparent;
        if (r.window == frame_) return true;
        if (r.parent == DefaultRootWindow(d)) {
          stack_.push_back(r.window);
        } else {
          remove(r.window);
        }
        return false;
      }
      case GravityNotify:
        return event.xgravity.window == frame_;
      case CirculateNotify: {
        const XCirculateEvent& c = event.xcirculate;
        restack(c.window, c.place == PlaceOnTop ? (stack_.empty() ? None : stack_.back()) : None);
        if (c.window == frame_) return false;
        return above_frame(c.window) && shown_over_point(d, c.window);
      }
      case ConfigureNotify: {
        const XConfigureEvent& c = event.xconfigure;
        restack(c.window, c.above);
        const Box box{c.x, c.y, static_cast<unsigned>(c.width), static_cast<unsigned>(c.height),
                      static_cast<unsigned>(c.border_width)};
        // The aimed frame raised stays where it was; moved or resized, its
        // controls are elsewhere.
        if (c.window == frame_) return !(box == frame_box_);
        return above_frame(c.window) && box.holds(x_, y_) && shown_over_point(d, c.window);
      }
      case MapNotify:
        if (event.xmap.window == frame_) return false;
        if (place(event.xmap.window) < 0) stack_.push_back(event.xmap.window);
        return above_frame(event.xmap.window) && shown_over_point(d, event.xmap.window);
      default:
        return false;
    }
  }

  int x_ = 0;
  int y_ = 0;
  Window frame_ = None;
  Box frame_box_;
  std::vector<Window> stack_;  // the root's children, bottom first
};

class X11Input final : public InputDevice {
 public:
  Status send(std::span<const InputEvent> events) override {
    JUVO_TRY(send_batch(events, std::nullopt));
    return {};
  }

  Result<Delivery> send_onto_window(WindowHandle window, std::int32_t x, std::int32_t y,
                                    std::span<const InputEvent> events) override {
    return send_batch(events, Target{window, x, y});
  }

  Status move_to_press_point(std::int32_t x, std::int32_t y) override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return no_display();
    x11::ErrorTrap trap(d);
    const bool free = grab_once_no_press_held(d);
    if (free) XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
    XUngrabServer(d);
    JUVO_TRY(finish(trap));
    if (!free) return fail(ErrorCode::Refused, std::string(kPointerHeldText));
    return {};
  }

  Result<bool> pointer_held_elsewhere() override { return held_elsewhere(pointer_grabbed); }

  Result<bool> keyboard_held_elsewhere() override { return held_elsewhere(keyboard_grabbed); }

  Result<CursorPosition> cursor_position() override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return no_display();
    Window root = None;
    Window child = None;
    int rx = 0;
    int ry = 0;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask) || conn_.lost()) {
      return fail(ErrorCode::Unavailable, "the pointer is on another screen");
    }
    return CursorPosition{rx, ry};
  }

  std::optional<KeyScan> key_scan(char32_t c) override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return std::nullopt;
    KeySym sym = keysym_of_character(c);
    if (sym == NoSymbol) return std::nullopt;
    return find_key(d, sym);
  }

  std::uint32_t keyboard_layout() override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return 0;
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return 0;
    std::optional<std::string> names = xkb_layouts(d);
    if (!names) return 0;
    std::string_view layouts = *names;
    for (int group = 0; group < state.group; ++group) {
      std::size_t comma = layouts.find(',');
      if (comma == std::string_view::npos) return 0;
      layouts.remove_prefix(comma + 1);
    }
    std::string_view layout = layouts.substr(0, layouts.find(','));
    return layout == "us" ? 0x0409 : 0;
  }

  Result<std::vector<std::string>> keyboard_layout_names() override {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return no_display();
    std::vector<std::string> out;
    std::optional<std::string> layouts = xkb_layouts(d);
    if (!layouts) return out;
    std::string_view rest(*layouts);
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view layout = rest.substr(0, comma);
      if (!layout.empty()) out.emplace_back(layout);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return out;
  }

 private:
  static std::unexpected<Error> no_display() { return fail(ErrorCode::Unavailable, "no X display"); }

  // Whether another client holds the device `grabbed` probes.
  Result<bool> held_elsewhere(bool (*grabbed)(Display*)) {
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return no_display();
    x11::ErrorTrap trap(d);
    const bool held = grabbed(d);
    JUVO_TRY(finish(trap));
    return held;
  }

  // Where a batch must land: the window at the point, else nowhere.
  struct Target {
    WindowHandle window = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
  };

  // Sends the batch; with a target, the pointer is put at its point first
  // and nothing is sent unless its window is there (NotThere), nor while
  // another client holds the pointer (Refused).
  Result<Delivery> send_batch(std::span<const InputEvent> events, std::optional<Target> target) {
    JUVO_TRY(check_keys(events));
    // An Escape juvo presses is its own, not the user's stopping the task;
    // the key is up again once the batch has been synced.
    std::optional<OwnEscapePress> own_escape;
    if (presses_escape(events)) own_escape.emplace();
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return no_display();
    x11::ErrorTrap trap(d);
    restore_old_spare_keys(d);
    bool there = true;
    bool held_elsewhere = false;
    std::optional<PointWatch> watch;
    if (target) {
      // The server serves this connection alone from the reading of the
      // window at the point until the events have been taken in: no other
      // program can map, raise or move a window over the point in between.
      // The grab ends with this connection should the process die inside it.
      const bool free = grab_once_no_press_held(d);
      // A grab another client holds (an open menu of any program, a drag)
      // would take every press, wherever the pointer is; but a press aimed
      // at a popup (an item of an open menu) goes to it through the grab
      // its own program holds.
      held_elsewhere = !free || (!override_redirect(d, target->window) && pointer_grabbed(d));
      there = !held_elsewhere &&
              x11::window_at_point(d, conn_.atom("WM_STATE"), target->x, target->y) == target->window;
      if (there && presses_a_button(events))
        watch = PointWatch::start(d, target->window, target->x, target->y);
      if (there) XTestFakeMotionEvent(d, -1, target->x, target->y, CurrentTime);
    }
    if (there) {
      for (const InputEvent& e : events) send_one(d, e);
    }
    Delivery delivery = there ? Delivery::Delivered : Delivery::NotThere;
    if (target) {
      // The server takes in this connection's fake input before its next
      // request: after this round trip the events went where the pointer
      // was, unless a button is still down: then another client's grab (a
      // window manager's click binding) holds the presses, and hands them
      // on only once this grab has ended.
      XSync(d, False);
      const bool held = watch && buttons_down(d);
      XUngrabServer(d);
      if (held) delivery = watch->follow_hold(d);
      if (watch) watch->stop(d);
    }
    JUVO_TRY(finish(trap));
    if (held_elsewhere) return fail(ErrorCode::Refused, std::string(kPointerHeldText));
    return delivery;
  }

  // Grabs the server once no button is down. A button down is a press in
  // progress: one another client's grab holds (a window manager's click
  // binding holds each press until it has acted on it, and the events
  // sent after that press wait behind it, to be taken where the pointer is
  // when they are let go), or a drag. Moving the pointer then would take
  // them elsewhere. False, with the server grabbed all the same, when a
  // button is still down after kHoldLimit.
  static bool grab_once_no_press_held(Display* d) {
    const auto deadline = std::chrono::steady_clock::now() + kHoldLimit;
    for (int round = 0;; ++round) {
      XGrabServer(d);
      if (!buttons_down(d)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      XUngrabServer(d);
      XFlush(d);
      // A window manager usually acts within a millisecond or two.
      std::this_thread::sleep_for(round < 20 ? std::chrono::microseconds(200) : std::chrono::milliseconds(2));
    }
  }

  static bool presses_a_button(std::span<const InputEvent> events) {
    return std::any_of(events.begin(), events.end(),
                       [](const InputEvent& e) { return e.kind == InputEvent::Kind::ButtonDown; });
  }

  // A virtual-key code without a keysym fails the batch before anything of
  // it is sent.
  static Status check_keys(std::span<const InputEvent> events) {
    for (const InputEvent& e : events) {
      if ((e.kind == InputEvent::Kind::KeyDown || e.kind == InputEvent::Kind::KeyUp) &&
          keysym_of_virtual_key(e.key) == NoSymbol) {
        return failf(ErrorCode::InvalidArgument, "no key for virtual-key code 0x{:02X}", e.key);
      }
    }
    return {};
  }

  static bool presses_escape(std::span<const InputEvent> events) {
    return std::any_of(events.begin(), events.end(), [](const InputEvent& e) {
      return e.kind == InputEvent::Kind::KeyDown && keysym_of_virtual_key(e.key) == XK_Escape;
    });
  }

  // Waits for the server to take in every request sent: a lost server or an
  // X error fails the batch.
  Status finish(x11::ErrorTrap& trap) {
    std::optional<std::string> error = trap.sync();
    if (conn_.lost()) return fail(ErrorCode::Unavailable, "the X server was lost");
    if (error) return fail(ErrorCode::Io, *error);
    return {};
  }

  // The layouts field of the root window's _XKB_RULES_NAMES (rules, model,
  // layouts, variants, options), e.g. "us,de"; nullopt when it is not set.
  std::optional<std::string> xkb_layouts(Display* d) {
    auto names = x11::get_bytes(d, DefaultRootWindow(d), conn_.atom("_XKB_RULES_NAMES"), XA_STRING);
    if (!names) return std::nullopt;
    std::string_view rest(*names);
    for (int i = 0; i < 2; ++i) {
      std::size_t end = rest.find('\0');
      if (end == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(end + 1);
    }
    return std::string(rest.substr(0, rest.find('\0')));
  }

  std::optional<KeyScan> find_key(Display* d, KeySym sym) {
    int min_code = 0;
    int max_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    for (int level = 0; level < 2; ++level) {
      for (int code = min_code; code <= max_code; ++code) {
        if (XkbKeycodeToKeysym(d, static_cast<KeyCode>(code), 0, level) == sym) {
          return KeyScan{static_cast<std::uint16_t>(code), static_cast<std::uint8_t>(level)};
        }
      }
    }
    return std::nullopt;
  }

  // A keycode bound to `sym`: a keycode of the map without symbols. The
  // binding outlives the batch, since the receiving program reads the map
  // only when it handles the key; bindings older than kKeepBound are
  // restored at the start of a later batch, and the oldest one is taken back
  // when no keycode is free.
  std::optional<KeyCode> bind_spare_key(Display* d, KeySym sym) {
    for (auto& b : bound_) {
      if (b.sym == sym) {
        b.since = Clock::now();
        return b.code;
      }
    }
    int min_code = 0;
    int max_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    int per_code = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    if (map == nullptr) return std::nullopt;
    std::optional<KeyCode> spare;
    for (int code = max_code; code >= min_code && !spare; --code) {
      bool empty = true;
      for (int i = 0; i < per_code; ++i) empty = empty && map[(code - min_code) * per_code + i] == NoSymbol;
      if (empty) spare = static_cast<KeyCode>(code);
    }
    XFree(map);
    if (!spare && !bound_.empty()) {
      auto oldest = std::min_element(bound_.begin(), bound_.end(),
                                     [](const Bound& a, const Bound& b) { return a.since < b.since; });
      spare = oldest->code;
      bound_.erase(oldest);
    }
    if (!spare) return std::nullopt;
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(d, *spare, 2, syms, 1);
    XSync(d, False);
    bound_.push_back({*spare, sym, Clock::now()});
    return spare;
  }

  void restore_old_spare_keys(Display* d) {
    if (bound_display_ != d) {
      // A new server starts with its own map.
      bound_.clear();
      bound_display_ = d;
    }
    auto now = Clock::now();
    bool changed = false;
    for (auto it = bound_.begin(); it != bound_.end();) {
      if (now - it->since < kKeepBound) {
        ++it;
        continue;
      }
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, it->code, 2, none, 1);
      it = bound_.erase(it);
      changed = true;
    }
    if (changed) XSync(d, False);
  }

  void press_keysym(Display* d, KeySym sym, bool down) {
    KeyCode code = XKeysymToKeycode(d, sym);
    if (code == 0) {
      std::optional<KeyCode> spare = bind_spare_key(d, sym);
      if (!spare) return;
      code = *spare;
    }
    XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
  }

  void type_character(Display* d, char32_t c) {
    KeySym sym = keysym_of_character(c);
    if (sym == NoSymbol) return;
    std::optional<KeyScan> scan = find_key(d, sym);
    KeyCode code = 0;
    bool shift = false;
    if (scan) {
      code = static_cast<KeyCode>(scan->keycode);
      shift = scan->level == 1;
    } else {
      std::optional<KeyCode> spare = bind_spare_key(d, sym);
      if (!spare) return;
      code = *spare;
    }
    KeyCode shift_code = XKeysymToKeycode(d, XK_Shift_L);
    if (shift) XTestFakeKeyEvent(d, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(d, shift_code, False, CurrentTime);
  }

  void wheel(Display* d, std::int32_t delta, bool horizontal) {
    std::int64_t& carry = horizontal ? carry_x_ : carry_y_;
    carry += delta;
    while (carry >= 120 || carry <= -120) {
      bool positive = carry > 0;
      unsigned button = horizontal ? (positive ? 7 : 6) : (positive ? 4 : 5);
      XTestFakeButtonEvent(d, button, True, CurrentTime);
      XTestFakeButtonEvent(d, button, False, CurrentTime);
      carry += positive ? -120 : 120;
    }
  }

  void send_one(Display* d, const InputEvent& e) {
    switch (e.kind) {
      case InputEvent::Kind::Move:
        XTestFakeMotionEvent(d, -1, e.x, e.y, CurrentTime);
        break;
      case InputEvent::Kind::ButtonDown:
      case InputEvent::Kind::ButtonUp:
        XTestFakeButtonEvent(d, button_number(e.button), e.kind == InputEvent::Kind::ButtonDown, CurrentTime);
        break;
      case InputEvent::Kind::Wheel:
        wheel(d, e.delta, e.horizontal);
        break;
      case InputEvent::Kind::KeyDown:
      case InputEvent::Kind::KeyUp:
        press_keysym(d, keysym_of_virtual_key(e.key), e.kind == InputEvent::Kind::KeyDown);
        break;
      case InputEvent::Kind::KeyCodeDown:
      case InputEvent::Kind::KeyCodeUp:
        XTestFakeKeyEvent(d, e.key, e.kind == InputEvent::Kind::KeyCodeDown, CurrentTime);
        break;
      case InputEvent::Kind::Character:
        type_character(d, e.character);
        break;
    }
  }

  x11::Connection conn_;
  using Clock = std::chrono::steady_clock;
  static constexpr auto kKeepBound = std::chrono::seconds(2);
  struct Bound {
    KeyCode code;
    KeySym sym;
    Clock::time_point since;
  };
  std::vector<Bound> bound_;  // spare keycodes bound to keysyms
  Display* bound_display_ = nullptr;
  std::int64_t carry_x_ = 0;
  std::int64_t carry_y_ = 0;
};

std::atomic<InputDevice*> g_installed{nullptr};

}  // namespace

Result<Delivery> InputDevice::send_onto_window(WindowHandle window, std::int32_t x, std::int32_t y,
                                               std::span<const InputEvent> events) {
  if (window_system().window_from_point(x, y) != window) return Delivery::NotThere;
  if (auto at = cursor_position(); !at || *at != CursorPosition{x, y}) {
    const InputEvent move = InputEvent::move(x, y);
    JUVO_TRY(send(std::span(&move, 1)));
  }
  JUVO_TRY(send(events));
  return Delivery::Delivered;
}

Status InputDevice::move_to_press_point(std::int32_t x, std::int32_t y) {
  const InputEvent move = InputEvent::move(x, y);
  return send(std::span(&move, 1));
}

Result<std::vector<std::string>> InputDevice::keyboard_layout_names() {
  return fail(ErrorCode::Unavailable, "no keyboard layouts");
}

InputDevice& input_device() {
  if (InputDevice* installed = g_installed.load()) return *installed;
  static X11Input device;
  return device;
}

void set_input_device(InputDevice* device) { g_installed.store(device); }

}  // namespace torvik::platform
