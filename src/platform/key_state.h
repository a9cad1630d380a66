#pragma once

// The state of keys on the keyboard, read by polling (not by a hook), wherever
// the keyboard focus is. Thread-safe.

namespace torvik::platform {

// A source of key states. Implementations must be thread-safe.
class KeyStateSource {
 public:
  virtual ~KeyStateSource() = default;
  // True while the Escape key is held down at the moment of the call.
  virtual bool is_escape_down() = 0;
};

// True while the Escape key is down. Reads the installed source, else the
// system's: on Linux the X11 keymap of the display named by DISPLAY (opened
// on first use, and again after a lost X server); without a display the key
// is never down.
bool is_escape_key_down();

// Installs `source` in place of the system's (tests); nullptr restores the
// system source. Not owned: it must stay alive while installed.
void set_key_state_source(KeyStateSource* source);

}  // namespace torvik::platform
