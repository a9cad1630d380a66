#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

}  // namespace

Status write_file_atomic(const std::filesystem::path& link_or_path, std::string_view data, FileAccess access) {
  namespace fs = std::filesystem;
  // A link (a config file kept among the user's dotfiles, say) is written
  // through: the file it points to is replaced, the link stays.
  std::error_code ec;
  fs::path path = link_or_path;
  if (fs::is_symlink(link_or_path, ec)) {
    if (fs::path target = fs::canonical(link_or_path, ec); !ec) path = target;
  }
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::random_device rd;
  fs::path tmp = dir / fmt::format(".{}.{:08x}.tmp", path.filename().string(), rd());
  mode_t mode = access == FileAccess::UserOnly ? 0600 : 0666;
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return failf("cannot create {}: {}", tmp.string(), errno_text(errno));
  if (access == FileAccess::UserOnly) ::fchmod(fd.get(), 0600);

  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::unlink(tmp.c_str());
      return failf("cannot write {}: {}", tmp.string(), errno_text(err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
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

}  // namespace torvik::platform
