#pragma once

// The state of keys on the keyboard, read by polling (not by a hook), wherever
// the keyboard focus is. Thread-safe.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace torvik::platform {

// A source of key states. Implementations must be thread-safe.
class KeyStateSource {
 public:
  virtual ~KeyStateSource() = default;
  // True while the Escape key is held down at the moment of the call.
  virtual bool is_escape_down() = 0;
};

// True while the Escape key is down: once Escape was typed on the terminal
// of a running TerminalEscapeWatch, until the watch ends; otherwise the
// installed source, else the system's: on Linux the X11 keymap of the
// display named by DISPLAY (opened on first use, and again after a lost X
// server); without a display the key is never down there.
bool is_escape_key_down();

// While alive, an Escape key press that juvo itself synthesizes (to close a
// menu, say) is not taken for the user's: a reading of is_escape_key_down()
// that overlaps its life answers false, so that juvo's own key does not stop
// the task that sent it. Nests; any thread.
class OwnEscapePress {
 public:
  OwnEscapePress();
  ~OwnEscapePress();
  OwnEscapePress(const OwnEscapePress&) = delete;
  OwnEscapePress& operator=(const OwnEscapePress&) = delete;
};

// Installs `source` in place of the system's (tests); nullptr restores the
// system source. Not owned: it must stay alive while installed.
void set_key_state_source(KeyStateSource* source);

// The Escape key as the terminal behind `stream` reports it, for a console
// that runs a task: without an X display (SSH, a text console) the terminal
// is the only place the key shows. While alive, the terminal reads key by
// key without echo (Ctrl+C and the other signal keys keep their meaning), a
// thread reads every key typed and drops it, and an Escape makes
// is_escape_key_down() true from then until the watch ends, so that every
// poll of the task sees it, however late. An Escape is an ESC byte (or two)
// that nothing follows within 100 ms: a byte that comes sooner makes it the
// start of another key's sequence (an arrow, a function key, Alt with a key
// or with an arrow), whose bytes may come apart over a slow link and are
// dropped whole, however they arrive. When `out` is the terminal's output,
// it marks pasted text for the watch's time (ScopedBracketedPaste) and a
// paste is dropped whole, the ESC bytes in it taken for text. Once an Escape
// is seen no more is read: the keys typed after it stay in the terminal for
// the next prompt, so that a user who presses Escape and goes on typing
// loses nothing. On destruction the thread reads to its end a key or paste
// that has begun and stops, whatever else was typed and not yet read is
// dropped, and the terminal's mode comes back; an interrupt or termination
// signal meanwhile puts the mode back before it ends the process. A
// non-terminal is left alone (active() false). One watch at a time in a
// process; not thread-safe.
class TerminalEscapeWatch {
 public:
  explicit TerminalEscapeWatch(std::FILE* stream, std::FILE* out = nullptr);
  ~TerminalEscapeWatch();
  TerminalEscapeWatch(const TerminalEscapeWatch&) = delete;
  TerminalEscapeWatch& operator=(const TerminalEscapeWatch&) = delete;

  bool active() const { return state_ != nullptr; }

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// While alive, a running TerminalEscapeWatch stops reading keys and gives the
// terminal its own mode back, so that the caller can read a line from the
// terminal itself (a question asked in the middle of a task); the watch goes
// on when this ends. Without a running watch it does nothing. Any thread.
class TerminalEscapeWatchPause {
 public:
  TerminalEscapeWatchPause();
  ~TerminalEscapeWatchPause();
  TerminalEscapeWatchPause(const TerminalEscapeWatchPause&) = delete;
  TerminalEscapeWatchPause& operator=(const TerminalEscapeWatchPause&) = delete;

 private:
  std::uint64_t watch_number_ = 0;  // the watch paused; 0 for none
};

}  // namespace torvik::platform
