#include "platform/terminal.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "platform/linux/child_groups.h"

namespace torvik::platform {

bool is_terminal(std::FILE* stream) {
  if (stream == nullptr) return false;
  int fd = ::fileno(stream);
  return fd >= 0 && ::isatty(fd) == 1;
}

namespace {

// Line input with echo and signal keys on terminal `fd`. Only calls that are
// safe in a signal handler.
void restore_line_mode_fd(int fd) {
  termios mode{};
  if (::tcgetattr(fd, &mode) != 0) return;
  mode.c_lflag |= ICANON | ECHO | ISIG;
  mode.c_iflag |= ICRNL;
  ::tcsetattr(fd, TCSANOW, &mode);
}

}  // namespace

void restore_line_mode(std::FILE* stream) {
  if (!is_terminal(stream)) return;
  restore_line_mode_fd(::fileno(stream));
}

namespace {

// The terminal whose bracketed paste is on (ScopedBracketedPaste), and the
// requests that switch it on and off.
volatile sig_atomic_t g_paste_fd = -1;
constexpr char kPasteOn[] = "\x1b[?2004h";
constexpr char kPasteOff[] = "\x1b[?2004l";

// Switches bracketed paste off again before the process ends by a signal.
// Only calls that are safe in a signal handler.
void end_bracketed_paste() {
  if (int fd = g_paste_fd; fd >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(fd, kPasteOff, sizeof kPasteOff - 1);
  }
}

volatile sig_atomic_t g_interrupt_fd = -1;
struct sigaction g_previous_interrupt {};

// Only calls that are safe in a signal handler: tcgetattr, tcsetattr, kill,
// sigaction, raise.
void restore_then_interrupt(int signal_number) {
  if (int fd = g_interrupt_fd; fd >= 0) restore_line_mode_fd(fd);
  end_bracketed_paste();
  end_process_by_signal(signal_number);
}

}  // namespace

ScopedInterruptRestoresLineMode::ScopedInterruptRestoresLineMode(std::FILE* stream) {
  if (!is_terminal(stream)) return;
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0 || !is_default_signal_handling(current)) return;
  g_interrupt_fd = ::fileno(stream);
  struct sigaction action {};
  action.sa_handler = restore_then_interrupt;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGINT, &action, &g_previous_interrupt) != 0) {
    g_interrupt_fd = -1;
    return;
  }
  installed_ = true;
}

ScopedInterruptRestoresLineMode::~ScopedInterruptRestoresLineMode() {
  if (!installed_) return;
  ::sigaction(SIGINT, &g_previous_interrupt, nullptr);
  g_interrupt_fd = -1;
}

namespace {

// The terminal and the mode it had when restore_terminal_when_process_ends
// was called; written before any handler can read them.
volatile sig_atomic_t g_ending_fd = -1;
termios g_ending_mode{};

bool same_mode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

void restore_terminal_at_exit() { restore_terminal_now(); }

}  // namespace

void restore_terminal_when_process_ends(std::FILE* stream) {
  static std::once_flag once;
  std::call_once(once, [stream] {
    if (!is_terminal(stream)) return;
    const int fd = ::fileno(stream);
    if (::tcgetattr(fd, &g_ending_mode) != 0) return;
    g_ending_fd = fd;
    std::atexit(&restore_terminal_at_exit);
  });
}

// Only calls that are safe in a signal handler: write, tcgetpgrp, getpgrp,
// tcgetattr, tcsetattr.
void restore_terminal_now() {
  end_bracketed_paste();
  const int fd = g_ending_fd;
  if (fd < 0 || ::tcgetpgrp(fd) != ::getpgrp()) return;
  termios now{};
  if (::tcgetattr(fd, &now) == 0 && same_mode(now, g_ending_mode)) return;
  ::tcsetattr(fd, TCSANOW, &g_ending_mode);
}

bool input_ready(std::FILE* stream) {
  // The stream's own buffer first (glibc's read pointers): lines read ahead
  // from a pipe wait there, not at the descriptor.
  if (stream->_IO_read_ptr < stream->_IO_read_end) return true;
  pollfd p{::fileno(stream), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void discard_pending_input(std::FILE* stream) {
  if (!is_terminal(stream)) return;
  ::tcflush(::fileno(stream), TCIFLUSH);
}

namespace {

// The terminal and its mode to put back; written before the handlers are
// installed and only read inside them.
volatile sig_atomic_t g_saved_fd = -1;
termios g_saved_mode{};
struct sigaction g_previous_terminate {};
struct sigaction g_previous_interrupt_saved {};

// Only calls that are safe in a signal handler: tcsetattr, kill, sigaction,
// raise.
void restore_saved_then_signal(int signal_number) {
  if (int fd = g_saved_fd; fd >= 0) ::tcsetattr(fd, TCSANOW, &g_saved_mode);
  end_bracketed_paste();
  end_process_by_signal(signal_number);
}

bool take_over(int signal_number, struct sigaction& previous) {
  struct sigaction current {};
  if (::sigaction(signal_number, nullptr, &current) != 0 || !is_default_signal_handling(current))
    return false;
  struct sigaction action {};
  action.sa_handler = restore_saved_then_signal;
  sigemptyset(&action.sa_mask);
  return ::sigaction(signal_number, &action, &previous) == 0;
}

}  // namespace

ScopedSignalsRestoreTerminal::ScopedSignalsRestoreTerminal(std::FILE* stream) {
  if (!is_terminal(stream)) return;
  const int fd = ::fileno(stream);
  if (::tcgetattr(fd, &g_saved_mode) != 0) return;
  g_saved_fd = fd;
  installed_interrupt_ = take_over(SIGINT, g_previous_interrupt_saved);
  installed_terminate_ = take_over(SIGTERM, g_previous_terminate);
  if (!active()) g_saved_fd = -1;
}

ScopedSignalsRestoreTerminal::~ScopedSignalsRestoreTerminal() {
  if (installed_interrupt_) ::sigaction(SIGINT, &g_previous_interrupt_saved, nullptr);
  if (installed_terminate_) ::sigaction(SIGTERM, &g_previous_terminate, nullptr);
  g_saved_fd = -1;
}

ScopedEchoOff::ScopedEchoOff(std::FILE* stream) {
  if (!is_terminal(stream)) return;
  int fd = ::fileno(stream);
  termios mode{};
  if (::tcgetattr(fd, &mode) != 0) return;
  saved_lflag_ = mode.c_lflag;
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  mode.c_lflag |= ECHONL;                            // the Enter that ends the line still moves on
  if (::tcsetattr(fd, TCSANOW, &mode) != 0) return;  // keep typed-ahead input
  fd_ = fd;
}

ScopedEchoOff::~ScopedEchoOff() {
  if (fd_ < 0) return;
  termios mode{};
  if (::tcgetattr(fd_, &mode) != 0) return;
  mode.c_lflag = static_cast<tcflag_t>(saved_lflag_);
  ::tcsetattr(fd_, TCSANOW, &mode);
}

ScopedBracketedPaste::ScopedBracketedPaste(std::FILE* out) {
  if (!is_terminal(out)) return;
  std::fflush(out);
  const int fd = ::fileno(out);
  if (::write(fd, kPasteOn, sizeof kPasteOn - 1) != static_cast<ssize_t>(sizeof kPasteOn - 1)) return;
  fd_ = fd;
  g_paste_fd = fd;
}

ScopedBracketedPaste::~ScopedBracketedPaste() {
  if (fd_ < 0) return;
  g_paste_fd = -1;
  [[maybe_unused]] const ssize_t n = ::write(fd_, kPasteOff, sizeof kPasteOff - 1);
}

}  // namespace torvik::platform
