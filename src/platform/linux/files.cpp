#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <random>

namespace torvik::platform {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// Writes all of `data` to `fd`: one write() of the whole buffer, repeated
// for the rest only after a short or interrupted write. The errno of a
// failed write on error.
std::expected<void, int> write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view data, FileAccess access) {
  namespace fs = std::filesystem;
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::random_device rd;
  fs::path tmp = dir / fmt::format(".{}.{:08x}.tmp", path.filename().string(), rd());
  mode_t mode = access == FileAccess::UserOnly ? 0600 : 0666;
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return failf("cannot create {}: {}", tmp.string(), errno_text(errno));
  if (access == FileAccess::UserOnly) ::fchmod(fd.get(), 0600);

  if (auto written = write_all(fd.get(), data); !written) {
    ::unlink(tmp.c_str());
    return failf("cannot write {}: {}", tmp.string(), errno_text(written.error()));
  }
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return failf("cannot write {}: {}", tmp.string(), errno_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return failf("cannot replace {}: {}", path.string(), errno_text(err));
  }
  return {};
}

Status append_to_file(const std::filesystem::path& path, std::string_view data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return failf("cannot open {}: {}", path.string(), errno_text(errno));
  if (auto written = write_all(fd.get(), data); !written) {
    return failf("cannot write {}: {}", path.string(), errno_text(written.error()));
  }
  if (::close(fd.release()) != 0) return failf("cannot write {}: {}", path.string(), errno_text(errno));
  return {};
}

}  // namespace torvik::platform
