// Space and Escape on the whole desktop through XInput2 raw key events.

#include "platform/key_listener.h"

#include <poll.h>

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <atomic>

#include <fmt/format.h>

#include "platform/environment.h"
#include "platform/linux/x11_connection.h"

namespace torvik::platform {
namespace {

constexpr int kTickMs = 50;

// The listener's own connection: closed when the listener ends, unless the
// server was lost (closing then can wait for ever inside Xlib).
class ListenerConnection {
 public:
  explicit ListenerConnection(Display* display) : display_(display) {
    XSetIOErrorExitHandler(display_, &ListenerConnection::on_lost, this);
  }
  ~ListenerConnection() {
    if (!lost_.load()) XCloseDisplay(display_);
  }
  ListenerConnection(const ListenerConnection&) = delete;
  ListenerConnection& operator=(const ListenerConnection&) = delete;

  Display* display() const { return display_; }
  bool lost() const { return lost_.load(); }

 private:
  static void on_lost(Display* /*display*/, void* self) {
    static_cast<ListenerConnection*>(self)->lost_ = true;
  }

  Display* display_;
  std::atomic<bool> lost_{false};
};

class XInputKeyListener final : public KeyListener {
 public:
  Status listen(std::stop_token stop, const KeyEventCallback& on_key) override {
    const std::optional<std::string> name = env::get_non_empty("DISPLAY");
    if (!name) return fail(ErrorCode::Unavailable, "cannot open X display (DISPLAY is not set)");
    x11::prepare_xlib();
    Display* opened = XOpenDisplay(name->c_str());
    if (opened == nullptr)
      return fail(ErrorCode::Unavailable, fmt::format("cannot open X display \"{}\"", *name));
    ListenerConnection connection(opened);
    Display* display = connection.display();

    int opcode = 0;
    int first_event = 0;
    int first_error = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &first_event, &first_error)) {
      return fail(ErrorCode::Unavailable, "the X server has no XInput extension");
    }
    int major = 2;
    int minor = 1;
    if (XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
      return fail(ErrorCode::Unavailable,
                  fmt::format("XInput 2.1 or later is needed (the X server offers {}.{})", major, minor));
    }

    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{};
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = sizeof bits;
    mask.mask = bits;
    {
      x11::ErrorTrap trap(display);
      XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
      if (auto error = trap.sync()) {
        return fail(ErrorCode::Unavailable, "cannot select raw key events: " + *error);
      }
    }

    const int fd = ConnectionNumber(display);
    while (!stop.stop_requested()) {
      while (!connection.lost() && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != opcode) continue;
        if (!XGetEventData(display, cookie)) continue;
        const bool pressed = cookie->evtype == XI_RawKeyPress;
        const bool released = cookie->evtype == XI_RawKeyRelease;
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        const KeySym sym = (pressed || released)
                               ? XkbKeycodeToKeysym(display, static_cast<KeyCode>(raw->detail), 0, 0)
                               : NoSymbol;
        XFreeEventData(display, cookie);
        if (sym == XK_space) on_key({ListenedKey::Space, pressed});
        if (sym == XK_Escape) on_key({ListenedKey::Escape, pressed});
      }
      if (connection.lost()) return fail(ErrorCode::Unavailable, "the X server connection was lost");
      pollfd waiting{fd, POLLIN, 0};
      (void)::poll(&waiting, 1, kTickMs);
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<KeyListener> desktop_key_listener() { return std::make_unique<XInputKeyListener>(); }

}  // namespace torvik::platform
