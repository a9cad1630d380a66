#pragma once

// Observing the Space and Escape keys on the whole desktop, whichever window
// has the focus: push-to-talk's listener. Nothing is grabbed: the focused
// window still gets every key. No other key is reported, kept or logged.
//
// Linux: XInput2 raw key events (2.1 or later) selected on the root window
// for all master devices, on a connection of the listener's own (DISPLAY from
// the environment map); keycodes become keysyms at group 0, level 0.

#include <functional>
#include <memory>
#include <stop_token>

#include "utils/result.h"

namespace torvik::platform {

enum class ListenedKey { Space, Escape };

struct KeyEvent {
  ListenedKey key = ListenedKey::Space;
  bool pressed = true;  // false: released

  bool operator==(const KeyEvent&) const = default;
};

using KeyEventCallback = std::function<void(const KeyEvent&)>;

class KeyListener {
 public:
  virtual ~KeyListener() = default;
  // Calls `on_key` on the calling thread for every press and release of
  // Space and Escape until `stop` is requested (seen within about 50 ms),
  // then releases everything and returns success. Fails at once when the
  // keys cannot be observed (no display, a refused connection, XInput below
  // 2.1: `cannot open X display ":5"`), and when the display server is lost.
  virtual Status listen(std::stop_token stop, const KeyEventCallback& on_key) = 0;
};

// The desktop's listener (XInput2 on Linux).
std::unique_ptr<KeyListener> desktop_key_listener();

}  // namespace torvik::platform
