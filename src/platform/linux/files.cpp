#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/unique_fd.h"

namespace torvik::platform {
namespace {

// "<what> <path>: <OS text>", an error of the kind `err` names.
std::unexpected<Error> os_failure(int err, std::string_view what, const std::filesystem::path& path) {
  return fail(Error::from_errno(err, fmt::format("{} {}: {}", what, path.string(), std::strerror(err))));
}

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
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.is_open()) return os_failure(errno, "cannot create", tmp);
  if (access == FileAccess::UserOnly) ::fchmod(fd.get(), 0600);

  if (auto written = write_all(fd.get(), data); !written) {
    ::unlink(tmp.c_str());
    return os_failure(written.error(), "cannot write", tmp);
  }
  int err = ::fsync(fd.get()) != 0 ? errno : fd.close();
  if (err != 0) {
    ::unlink(tmp.c_str());
    return os_failure(err, "cannot write", tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return os_failure(err, "cannot replace", path);
  }
  return {};
}

Status append_to_file(const std::filesystem::path& path, std::string_view data, FileAccess access) {
  // The mode given to open() applies only when the file is created.
  const mode_t mode = access == FileAccess::UserOnly ? 0600 : 0666;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
  if (!fd.is_open()) return os_failure(errno, "cannot open", path);
  if (auto written = write_all(fd.get(), data); !written)
    return os_failure(written.error(), "cannot write", path);
  if (int err = fd.close(); err != 0) return os_failure(err, "cannot write", path);
  return {};
}

Status create_folders(const std::filesystem::path& path, FileAccess access) {
  if (access == FileAccess::Default) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(Error::from_errno(ec.value(), ec.message()));
    return {};
  }
  // Each missing component from the top down, so that every folder made
  // here is owner-only and none made by another process is touched.
  std::filesystem::path prefix;
  for (const std::filesystem::path& part : path) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // The umask may have taken owner rights away; no more than 0700 was asked.
      if (::chmod(prefix.c_str(), 0700) != 0) return fail(Error::from_errno(errno, std::strerror(errno)));
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(
        Error::from_errno(err == EEXIST ? ENOTDIR : err, std::strerror(err == EEXIST ? ENOTDIR : err)));
  }
  return {};
}

Result<std::FILE*> open_unnamed_temp_file(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd.is_open() && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // The file system makes no unnamed files: a named one, unnamed at once.
    std::random_device rd;
    for (int attempt = 0; attempt < 16 && !fd.is_open(); ++attempt) {
      const std::filesystem::path name = folder / fmt::format(".juvo-spool.{:08x}{:08x}", rd(), rd());
      fd = UniqueFd(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (fd.is_open()) {
        ::unlink(name.c_str());
      } else if (errno != EEXIST) {
        break;
      }
    }
  }
  if (!fd.is_open()) return os_failure(errno, "cannot create a temporary file in", folder);
  std::FILE* file = ::fdopen(fd.get(), "w+b");
  if (file == nullptr) return os_failure(errno, "cannot open a temporary file in", folder);
  (void)fd.release();
  return file;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool process_exists(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 only checks: EPERM means it exists but belongs to another.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

namespace {

// The first line of a small file under /proc, without its line feed; empty
// when it cannot be read.
std::string read_proc_line(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.is_open()) return {};
  std::string text;
  char buffer[1024];
  // A stat line is well under 1 KiB past the command name; the bound keeps
  // a strange file from being read without end.
  while (text.size() < 8192) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  return text;
}

// The start time (clock ticks after boot) in a /proc/<pid>/stat line:
// field 22, counted after the command name, which is in parentheses and may
// itself hold spaces and parentheses. Empty when the line has no such field.
std::string start_time_of(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return {};
  std::string_view rest = stat.substr(close + 1);
  // After ")" come fields 3, 4, ...: field 22 is the 20th.
  for (int field = 3;; ++field) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return {};
    rest.remove_prefix(begin);
    const auto end = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      const std::string_view value = rest.substr(0, end);
      if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return {};
      return std::string(value);
    }
    rest.remove_prefix(end);
  }
}

// The mark of the process whose stat file is at `stat_path`, without its
// namespace: "<boot id>:<start time>".
std::string process_mark(const char* stat_path) {
  static const std::string boot = read_proc_line("/proc/sys/kernel/random/boot_id");
  if (boot.empty()) return {};
  const std::string start = start_time_of(read_proc_line(stat_path));
  if (start.empty()) return {};
  return boot + ":" + start;
}

// The inode number of this process's process-id namespace, in decimal;
// empty when it cannot be read.
std::string own_pid_namespace() {
  struct stat st {};
  if (::stat("/proc/self/ns/pid", &st) != 0) return {};
  return std::to_string(st.st_ino);
}

// Whether /proc numbers processes as this process's process-id namespace
// does (not so in a namespace of its own without a /proc of its own):
// /proc/self then names this process's own id.
bool proc_numbers_as_we_do() {
  char link[32];
  const ssize_t n = ::readlink("/proc/self", link, sizeof link - 1);
  return n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == std::to_string(::getpid());
}

}  // namespace

// Read anew at each call (not cached), so that a forked child never takes
// its parent's mark for its own.
std::string current_process_mark() {
  std::string mark = process_mark("/proc/self/stat");
  const std::string ns = own_pid_namespace();
  if (mark.empty() || ns.empty()) return mark;
  return mark + ":" + ns;
}

std::optional<bool> same_process(std::uint32_t pid, std::string_view mark) {
  // "<boot>:<start>" and, in marks that name it, ":<namespace>".
  std::string_view start_mark = mark;
  if (const auto first = mark.find(':'); first != std::string_view::npos) {
    if (const auto second = mark.find(':', first + 1); second != std::string_view::npos) {
      start_mark = mark.substr(0, second);
      const std::string own = own_pid_namespace();
      // Numbered in another namespace, the id tells nothing here.
      if (own.empty() || mark.substr(second + 1) != own) return std::nullopt;
    }
  }
  if (!process_exists(pid)) return false;
  if (mark.empty()) return std::nullopt;
  std::string now;
  if (pid == current_process_id()) {
    now = process_mark("/proc/self/stat");
  } else if (proc_numbers_as_we_do()) {
    now = process_mark(fmt::format("/proc/{}/stat", pid).c_str());
  }
  if (now.empty()) return std::nullopt;
  return now == start_mark;
}

bool is_same_process(std::uint32_t pid, std::string_view mark) {
  return same_process(pid, mark).value_or(true);
}

SlotHold::SlotHold() = default;

SlotHold::~SlotHold() {
  if (fd_ >= 0) ::close(fd_);
}

SlotHold::SlotHold(SlotHold&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), slot_(other.slot_), file_(other.file_) {}

SlotHold& SlotHold::operator=(SlotHold&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    slot_ = other.slot_;
    file_ = other.file_;
  }
  return *this;
}

namespace {

// An open-file-description lock on byte `slot`: it belongs to the open file,
// not to the process, so two holds of one process exclude each other too.
struct flock slot_lock(short type, std::uint32_t slot) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(slot);
  lock.l_len = 1;
  return lock;
}

// The identity of the regular file open at `fd`; nullopt for anything else.
std::optional<FileIdentity> regular_file_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

Result<SlotHold> SlotHold::take_free(const std::filesystem::path& path, std::uint32_t slots) {
  // O_NONBLOCK: a FIFO or device put at the path is opened without waiting
  // for a peer, and then refused as not a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd.is_open()) return os_failure(errno, "opening", path);
  const auto identity = regular_file_identity(fd.get());
  if (!identity) return os_failure(EINVAL, "not a regular file:", path);
  for (std::uint32_t slot = 0; slot < slots; ++slot) {
    struct flock lock = slot_lock(F_WRLCK, slot);
    if (::fcntl(fd.get(), F_OFD_SETLK, &lock) == 0) {
      SlotHold hold;
      hold.fd_ = fd.release();
      hold.slot_ = slot;
      hold.file_ = *identity;
      return hold;
    }
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return os_failure(errno, "locking", path);
  }
  return fail(ErrorCode::Unavailable, fmt::format("every slot of {} is held", path.string()));
}

std::optional<bool> slot_held(const std::filesystem::path& path, std::uint32_t slot,
                              const FileIdentity& file) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.is_open()) return std::nullopt;
  if (regular_file_identity(fd.get()) != file) return std::nullopt;
  // A read lock asked for: any write lock on the byte is in its way.
  struct flock lock = slot_lock(F_RDLCK, slot);
  if (::fcntl(fd.get(), F_OFD_GETLK, &lock) != 0) return std::nullopt;
  return lock.l_type != F_UNLCK;
}

}  // namespace torvik::platform
