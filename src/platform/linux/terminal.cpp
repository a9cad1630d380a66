#include "platform/terminal.h"

#include <csignal>

#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace torvik::platform {

bool is_terminal(std::FILE* stream) {
  if (stream == nullptr) return false;
  int fd = ::fileno(stream);
  return fd >= 0 && ::isatty(fd) == 1;
}

void restore_line_mode(std::FILE* stream) {
  if (!is_terminal(stream)) return;
  int fd = ::fileno(stream);
  termios mode{};
  if (::tcgetattr(fd, &mode) != 0) return;
  mode.c_lflag |= ICANON | ECHO | ISIG;
  mode.c_iflag |= ICRNL;
  ::tcsetattr(fd, TCSANOW, &mode);
}

namespace {

volatile sig_atomic_t g_interrupt_fd = -1;
struct sigaction g_previous_interrupt {};

// Only async-signal-safe calls: tcgetattr, tcsetattr, sigaction, raise.
void restore_then_interrupt(int signal_number) {
  int fd = g_interrupt_fd;
  if (fd >= 0) {
    termios mode{};
    if (::tcgetattr(fd, &mode) == 0) {
      mode.c_lflag |= ICANON | ECHO | ISIG;
      mode.c_iflag |= ICRNL;
      ::tcsetattr(fd, TCSANOW, &mode);
    }
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  ::raise(signal_number);
}

}  // namespace

ScopedInterruptRestoresLineMode::ScopedInterruptRestoresLineMode(std::FILE* stream) {
  if (!is_terminal(stream)) return;
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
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

}  // namespace torvik::platform
