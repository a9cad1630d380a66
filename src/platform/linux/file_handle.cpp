#include "platform/file_handle.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "platform/linux/file_info.h"
#include "platform/signals.h"

namespace torvik::platform {
namespace {

std::unexpected<Error> os_error(int err) { return fail(Error::from_errno(err, std::strerror(err))); }

}  // namespace

std::string_view file_kind_text(FileKind kind) {
  switch (kind) {
    case FileKind::Regular:
      return "a regular file";
    case FileKind::Directory:
      return "a folder";
    case FileKind::Link:
      return "a symbolic link";
    case FileKind::Fifo:
      return "a FIFO (named pipe)";
    case FileKind::Socket:
      return "a socket";
    case FileKind::CharacterDevice:
      return "a character device";
    case FileKind::BlockDevice:
      return "a block device";
    case FileKind::Other:
      break;
  }
  return "a special file";
}

namespace {

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::Link;
  if (S_ISFIFO(mode)) return FileKind::Fifo;
  if (S_ISSOCK(mode)) return FileKind::Socket;
  if (S_ISCHR(mode)) return FileKind::CharacterDevice;
  if (S_ISBLK(mode)) return FileKind::BlockDevice;
  return FileKind::Other;
}

}  // namespace

FileInfo file_info(const struct stat& st) {
  using namespace std::chrono;
  auto modified = system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  return FileInfo{S_ISREG(st.st_mode),
                  S_ISDIR(st.st_mode),
                  static_cast<std::uint64_t>(st.st_nlink),
                  static_cast<std::uint32_t>(st.st_uid),
                  static_cast<std::uint32_t>(st.st_gid),
                  static_cast<std::filesystem::perms>(st.st_mode) & std::filesystem::perms::all,
                  FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                  file_clock::from_sys(modified),
                  kind_of(st.st_mode)};
}

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool on_kernel_file_system(const std::filesystem::path& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  return is_kernel_file_system(fs);
}

bool is_kernel_file_system(const struct statfs& fs) {
  return fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC;
}

Result<File> File::open_read(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.is_open()) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return fail(ErrorCode::InvalidArgument, "not a regular file");
  return File(std::move(fd));
}

Result<File> File::open_write(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.is_open()) return os_error(errno);
  return File(std::move(fd));
}

Result<File> File::open_append(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd.is_open()) return os_error(errno);
  return File(std::move(fd));
}

Result<File> File::create_truncate(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd.is_open()) return os_error(errno);
  return File(std::move(fd));
}

Result<std::optional<File>> File::create_new(const std::filesystem::path& path,
                                             std::optional<std::filesystem::perms> permissions) {
  mode_t mode = permissions ? static_cast<mode_t>(*permissions & std::filesystem::perms::mask) : 0666;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.is_open()) {
    if (errno == EEXIST) return std::optional<File>{};
    return os_error(errno);
  }
  File file(std::move(fd));
  // The umask may have narrowed the bits asked for; set them exactly. A file
  // that cannot get them is not left behind.
  if (permissions && ::fchmod(file.fd_.get(), mode) != 0) {
    int err = errno;
    (void)file.close();
    ::unlink(path.c_str());
    return os_error(err);
  }
  return std::optional<File>(std::move(file));
}

Result<std::size_t> File::read(char* buffer, std::size_t size) {
  while (true) {
    ssize_t n = ::read(fd_.get(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

Status File::write_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status File::seek(std::uint64_t offset) {
  if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return os_error(errno);
  return {};
}

Result<std::uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return os_error(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

Result<FileInfo> File::info() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return os_error(errno);
  return file_info(st);
}

Result<std::filesystem::path> File::resolved_path() const {
  std::error_code ec;
  std::filesystem::path path =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd_.get()), ec);
  if (ec) return os_error(ec.value());
  return path;
}

Status File::truncate(std::uint64_t size) {
  while (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return {};
}

Status File::set_owner(std::uint32_t owner, std::uint32_t group) {
  if (::fchown(fd_.get(), static_cast<uid_t>(owner), static_cast<gid_t>(group)) != 0) return os_error(errno);
  return {};
}

Status File::set_permissions(std::filesystem::perms permissions) {
  auto mode = static_cast<mode_t>(permissions & std::filesystem::perms::mask);
  if (::fchmod(fd_.get(), mode) != 0) return os_error(errno);
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> File::kept_attributes() const {
  std::vector<std::pair<std::string, std::string>> kept;
  // Sized by the kernel first; a list or value that grows in between is
  // asked for again.
  std::string names;
  for (;;) {
    const ssize_t size = ::flistxattr(fd_.get(), nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return kept;  // a file system without extended attributes
      return os_error(errno);
    }
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::flistxattr(fd_.get(), names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return os_error(errno);
  }
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = std::min(names.find('\0', at), names.size());
    std::string name = names.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name.starts_with("security.")) continue;
    std::string value;
    for (;;) {
      const ssize_t size = ::fgetxattr(fd_.get(), name.c_str(), nullptr, 0);
      if (size < 0 && errno == ENODATA) break;  // removed meanwhile
      if (size < 0) return os_error(errno);
      value.resize(static_cast<std::size_t>(size));
      const ssize_t got = ::fgetxattr(fd_.get(), name.c_str(), value.data(), value.size());
      if (got >= 0) {
        value.resize(static_cast<std::size_t>(got));
        kept.emplace_back(std::move(name), std::move(value));
        break;
      }
      if (errno == ENODATA) break;
      if (errno != ERANGE) return os_error(errno);
    }
  }
  return kept;
}

Status File::set_attribute(const std::string& name, std::string_view value) {
  if (::fsetxattr(fd_.get(), name.c_str(), value.data(), value.size(), 0) != 0) return os_error(errno);
  return {};
}

Status File::remove_attribute(const std::string& name) {
  if (::fremovexattr(fd_.get(), name.c_str()) != 0 && errno != ENODATA && errno != ENOTSUP)
    return os_error(errno);
  return {};
}

Status File::sync() {
  if (::fsync(fd_.get()) != 0) return os_error(errno);
  return {};
}

Result<bool> File::try_lock() {
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return os_error(errno);
  }
  return true;
}

Result<bool> File::opened_elsewhere() {
  // The kernel grants a write lease only while no other opening of the
  // file exists; once granted it is given back before anyone could wait
  // on it. Whoever opens it meanwhile makes the kernel send the lease
  // signal, which is handled.
  quiet_lease_signal();
  if (::fcntl(fd_.get(), F_SETSIG, lease_signal()) != 0) return os_error(errno);
  if (::fcntl(fd_.get(), F_SETLEASE, F_WRLCK) != 0) {
    if (errno == EAGAIN || errno == EBUSY) return true;
    return os_error(errno);
  }
  if (::fcntl(fd_.get(), F_SETLEASE, F_UNLCK) != 0) return os_error(errno);
  return false;
}

Status File::close() {
  if (int err = fd_.close(); err != 0) return os_error(err);
  return {};
}

Result<BoundedContent> read_bounded(File& file, std::uint64_t max_bytes) {
  BoundedContent out;
  JUVO_ASSIGN_OR_RETURN(out.size, file.size());
  if (out.size > max_bytes) return out;
  std::string text;
  char buffer[16384];
  while (true) {
    JUVO_ASSIGN_OR_RETURN(std::size_t n, file.read(buffer, sizeof buffer));
    if (n == 0) break;
    text.append(buffer, n);
    if (text.size() > max_bytes) {
      out.size = std::max<std::uint64_t>(out.size, text.size());
      return out;
    }
  }
  out.text = std::move(text);
  return out;
}

}  // namespace torvik::platform
