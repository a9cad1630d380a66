#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace torvik::platform {

void UniqueFd::reset(int fd) noexcept {
  int old = std::exchange(fd_, fd);
  if (old >= 0) ::close(old);
}

int UniqueFd::close() noexcept {
  int old = std::exchange(fd_, -1);
  if (old >= 0 && ::close(old) != 0) return errno;
  return 0;
}

std::expected<UniqueFd, int> move_above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(errno);
  return UniqueFd(moved);
}

}  // namespace torvik::platform
