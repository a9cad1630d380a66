#pragma once

// The terminal behind a C stdio stream: whether there is one, its line mode
// and the echo of typed characters. Streams that are not terminals (pipes,
// files) are left alone by every function here.

#include <cstdio>

namespace torvik::platform {

// True when `stream` is connected to a terminal.
bool is_terminal(std::FILE* stream);

// Puts the terminal on `stream` back into line input with echo and signal
// keys, undoing a raw mode that a line editor or key hook may have left
// behind. Errors are ignored; a non-terminal is left unchanged.
void restore_line_mode(std::FILE* stream);

// While alive, characters typed on the terminal behind `stream` are not
// echoed; the previous mode is restored on destruction. When `stream` is not
// a terminal (or its mode cannot be changed) nothing changes and active() is
// false. Move-only; not thread-safe.
class ScopedEchoOff {
 public:
  explicit ScopedEchoOff(std::FILE* stream);
  ~ScopedEchoOff();
  ScopedEchoOff(const ScopedEchoOff&) = delete;
  ScopedEchoOff& operator=(const ScopedEchoOff&) = delete;

  // True when echo was switched off by this object.
  bool active() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  unsigned long saved_lflag_ = 0;
};

// While alive, an interrupt from the keyboard (Ctrl+C) first puts the
// terminal on `stream` back into line input with echo (restore_line_mode)
// and then ends the process as the interrupt would have, so that leaving a
// prompt whose echo is off does not leave the terminal silent (ending, as
// the default handling does, the children's groups that
// end_children_with_process keeps). Only takes
// effect when the interrupt's handling is the default one; the previous
// handling comes back on destruction. One at a time; not thread-safe.
class ScopedInterruptRestoresLineMode {
 public:
  explicit ScopedInterruptRestoresLineMode(std::FILE* stream);
  ~ScopedInterruptRestoresLineMode();
  ScopedInterruptRestoresLineMode(const ScopedInterruptRestoresLineMode&) = delete;
  ScopedInterruptRestoresLineMode& operator=(const ScopedInterruptRestoresLineMode&) = delete;

  bool active() const { return installed_; }

 private:
  bool installed_ = false;
};

// From now on, however the process ends (returning from main or calling
// exit, an interrupt, termination or hang-up signal that ends it through
// end_process_by_signal, a fault that calls restore_terminal_now before it
// aborts), the terminal behind `stream` is put back into the mode it has
// now (its line input, echo and signal keys as the shell left them) and
// bracketed paste (ScopedBracketedPaste), when on, is switched off, so
// that the shell after it finds the terminal as it was. Nothing happens
// when `stream` is not a terminal. Call it once, early, before other
// threads run; a second call changes nothing.
void restore_terminal_when_process_ends(std::FILE* stream);

// Puts the terminal back as restore_terminal_when_process_ends promises,
// now: bracketed paste off, and the saved mode when the terminal's mode is
// no longer that and this process is in the terminal's foreground (a
// process in the background leaves the terminal to the one in front).
// Safe in a signal handler; may be called any number of times.
void restore_terminal_now();

// True when a read of `stream` would not wait: bytes are in its buffer, or
// its descriptor is ready (a whole line on a terminal in line mode, data or
// the end of a pipe or file).
bool input_ready(std::FILE* stream);

// Drops whatever was typed on the terminal behind `stream` and not yet read
// (tcflush of the pending input). A non-terminal is left alone.
void discard_pending_input(std::FILE* stream);

// While alive, an interrupt (Ctrl+C, SIGINT) or a termination request
// (SIGTERM) first puts the terminal on `stream` back into the mode it had
// when this object was made, then ends the process as the signal would have
// (the children's groups that end_children_with_process keeps ending too).
// Only a signal whose handling is the default one is taken over; the
// previous handling comes back on destruction. One at a time; not
// thread-safe.
class ScopedSignalsRestoreTerminal {
 public:
  explicit ScopedSignalsRestoreTerminal(std::FILE* stream);
  ~ScopedSignalsRestoreTerminal();
  ScopedSignalsRestoreTerminal(const ScopedSignalsRestoreTerminal&) = delete;
  ScopedSignalsRestoreTerminal& operator=(const ScopedSignalsRestoreTerminal&) = delete;
  bool active() const { return installed_interrupt_ || installed_terminate_; }

 private:
  bool installed_interrupt_ = false;
  bool installed_terminate_ = false;
};

// While alive, the terminal behind `out` marks text pasted into it
// (bracketed paste: ESC [200~ before it, ESC [201~ after), so that a reader
// of keys tells pasted bytes from typed keys; a terminal that does not offer
// it ignores the request. Switched off on destruction, and also by the
// signal handling of ScopedInterruptRestoresLineMode and
// ScopedSignalsRestoreTerminal before they end the process. Nothing happens
// when `out` is not a terminal (active() false). One at a time in a
// process; not thread-safe.
class ScopedBracketedPaste {
 public:
  explicit ScopedBracketedPaste(std::FILE* out);
  ~ScopedBracketedPaste();
  ScopedBracketedPaste(const ScopedBracketedPaste&) = delete;
  ScopedBracketedPaste& operator=(const ScopedBracketedPaste&) = delete;

  bool active() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace torvik::platform
