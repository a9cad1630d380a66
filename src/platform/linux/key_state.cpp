#include "platform/key_state.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "platform/environment.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace torvik::platform {
namespace {

// The X11 keymap of the display named by DISPLAY in the environment map,
// opened once on first use. Xlib calls on the one connection are serialised.
class X11KeyState final : public KeyStateSource {
 public:
  bool is_escape_down() override {
    std::lock_guard lock(mutex_);
    std::call_once(opened_, [this] { open(); });
    if (display_ == nullptr || escape_code_ == 0) return false;
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    return (static_cast<unsigned char>(keys[escape_code_ / 8]) >> (escape_code_ % 8)) & 1U;
  }

 private:
  void open() {
    std::optional<std::string> name = env::get_non_empty("DISPLAY");
    if (!name) return;
    display_ = XOpenDisplay(name->c_str());
    if (display_ == nullptr) return;
    escape_code_ = XKeysymToKeycode(display_, XK_Escape);
  }

  std::mutex mutex_;
  std::once_flag opened_;
  Display* display_ = nullptr;  // kept open for the life of the process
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
