#include "platform/terminal.h"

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
