#include "platform/key_state.h"

#include <X11/keysym.h>

#include <atomic>

#include "platform/linux/x11_connection.h"

namespace torvik::platform {
namespace {

// The X11 keymap of the display named by DISPLAY in the environment map,
// opened on first use. Xlib calls on the one connection are serialised; a
// lost X server leaves the key up until a new server answers.
class X11KeyState final : public KeyStateSource {
 public:
  bool is_escape_down() override {
    std::lock_guard lock(conn_.mutex());
    Display* display = conn_.display();
    if (display == nullptr) return false;
    if (display != opened_) {
      opened_ = display;
      escape_code_ = XKeysymToKeycode(display, XK_Escape);
    }
    if (escape_code_ == 0) return false;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    if (conn_.lost()) return false;
    return (static_cast<unsigned char>(keys[escape_code_ / 8]) >> (escape_code_ % 8)) & 1U;
  }

 private:
  x11::Connection conn_;
  Display* opened_ = nullptr;  // the connection escape_code_ was read from
  unsigned escape_code_ = 0;
};

std::atomic<KeyStateSource*> g_installed{nullptr};

KeyStateSource& system_source() {
  static X11KeyState source;
  return source;
}

}  // namespace

bool is_escape_key_down() {
  if (KeyStateSource* s = g_installed.load()) return s->is_escape_down();
  return system_source().is_escape_down();
}

void set_key_state_source(KeyStateSource* source) { g_installed.store(source); }

}  // namespace torvik::platform
