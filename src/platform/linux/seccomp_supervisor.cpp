#include "platform/linux/seccomp_supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/unique_dir.h"

#ifndef __NR_fchmodat2
#define __NR_fchmodat2 452
#endif
#ifndef SECCOMP_ADDFD_FLAG_SEND
#define SECCOMP_ADDFD_FLAG_SEND (1UL << 1)
#endif
#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif

namespace torvik::platform {
namespace {

// ---- the caller --------------------------------------------------------------------

// The thread that made a call, as this process sees it: its thread id, a
// pidfd for it (none for a thread that is not its process's first before
// Linux 6.9), and its credentials at the time of the call.
struct Caller {
  int listener = -1;
  std::uint64_t id = 0;  // the call's
  pid_t tid = 0;
  pid_t tgid = 0;
  UniqueFd pidfd;
  mode_t umask = 022;
  uid_t fsuid = 0;
  gid_t fsgid = 0;
  std::vector<gid_t> groups;
};

// The numbers on the line "<key>:" of /proc/<tid>/status text (given
// with a leading newline).
std::vector<unsigned long> status_numbers(std::string_view status, std::string_view key) {
  std::vector<unsigned long> numbers;
  const std::size_t line = status.find(fmt::format("\n{}:", key));
  if (line == std::string_view::npos) return numbers;
  std::size_t at = line + key.size() + 2;
  const std::size_t end = std::min(status.find('\n', at), status.size());
  while (at < end) {
    while (at < end && (status[at] == ' ' || status[at] == '\t')) ++at;
    unsigned long value = 0;
    const auto [next, ec] = std::from_chars(status.data() + at, status.data() + end, value);
    if (ec != std::errc()) break;
    numbers.push_back(value);
    at = static_cast<std::size_t>(next - status.data());
  }
  return numbers;
}

// Reads all of the small file `path` (a /proc file); empty when it cannot.
std::string read_small_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd.is_open()) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// True while the caller's call still waits, so that its thread id still
// names it.
bool still_waiting(const Caller& caller) {
  std::uint64_t id = caller.id;
  return ::ioctl(caller.listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

// The caller of `request`, once it is sure that its thread id still names
// it (the call is still waiting); nullopt when it has gone.
std::optional<Caller> find_caller(int listener, const seccomp_notif& request) {
  Caller caller;
  caller.listener = listener;
  caller.id = request.id;
  caller.tid = static_cast<pid_t>(request.pid);
  long pidfd = ::syscall(SYS_pidfd_open, caller.tid, PIDFD_THREAD);
  // Before Linux 6.9 only a process's first thread has a pidfd; the others'
  // descriptors are reached through /proc.
  if (pidfd < 0 && errno == EINVAL) pidfd = ::syscall(SYS_pidfd_open, caller.tid, 0);
  if (pidfd >= 0) caller.pidfd = UniqueFd(static_cast<int>(pidfd));
  const std::string status = "\n" + read_small_file(fmt::format("/proc/{}/status", caller.tid));
  const auto tgid = status_numbers(status, "Tgid");
  const auto uids = status_numbers(status, "Uid");
  const auto gids = status_numbers(status, "Gid");
  if (tgid.size() != 1 || uids.size() != 4 || gids.size() != 4) return std::nullopt;
  caller.tgid = static_cast<pid_t>(tgid[0]);
  // The umask is written in octal.
  if (const std::size_t line = status.find("\nUmask:"); line != std::string::npos) {
    std::size_t at = line + 7;
    while (at < status.size() && (status[at] == ' ' || status[at] == '\t')) ++at;
    unsigned value = 0;
    if (std::from_chars(status.data() + at, status.data() + status.size(), value, 8).ec == std::errc())
      caller.umask = static_cast<mode_t>(value & 0777);
  }
  caller.fsuid = static_cast<uid_t>(uids[3]);
  caller.fsgid = static_cast<gid_t>(gids[3]);
  for (unsigned long group : status_numbers(status, "Groups"))
    caller.groups.push_back(static_cast<gid_t>(group));
  // What was read belongs to the caller only while its call still waits.
  if (!still_waiting(caller)) return std::nullopt;
  return caller;
}

// The caller's descriptor `fd`: duplicated here, or, for a caller without
// a pidfd, the object it refers to (O_PATH). -1 with errno set.
int take_descriptor(const Caller& caller, int fd) {
  if (caller.pidfd.is_open()) return static_cast<int>(::syscall(SYS_pidfd_getfd, caller.pidfd.get(), fd, 0));
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  UniqueFd object(::open(fmt::format("/proc/{}/fd/{}", caller.tid, fd).c_str(), O_PATH | O_CLOEXEC));
  if (!object.is_open()) {
    if (errno == ENOENT) errno = EBADF;
    return -1;
  }
  if (!still_waiting(caller)) {
    errno = ESRCH;
    return -1;
  }
  return object.release();
}

// The open flags of the caller's descriptor `fd`, of which `taken` is what
// take_descriptor gave; -1 when unknown.
int descriptor_flags(const Caller& caller, int fd, const UniqueFd& taken) {
  if (caller.pidfd.is_open()) return ::fcntl(taken.get(), F_GETFL);
  const std::string info = "\n" + read_small_file(fmt::format("/proc/{}/fdinfo/{}", caller.tid, fd));
  const std::size_t at = info.find("\nflags:");
  if (at == std::string::npos || !still_waiting(caller)) return -1;
  std::size_t digits = at + 7;
  while (digits < info.size() && (info[digits] == ' ' || info[digits] == '\t')) ++digits;
  int flags = -1;
  const auto [end, ec] = std::from_chars(info.data() + digits, info.data() + info.size(), flags, 8);
  return ec == std::errc() ? flags : -1;
}

// The null-terminated string at `address` in the caller's memory (at most
// PATH_MAX bytes with its null); the error when it cannot be read.
std::expected<std::string, int> read_caller_string(const Caller& caller, std::uint64_t address) {
  std::string text;
  constexpr std::uint64_t kPage = 4096;
  while (text.size() < PATH_MAX) {
    char chunk[kPage];
    const std::uint64_t to_page_end = kPage - (address % kPage);
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(to_page_end, PATH_MAX - text.size()));
    iovec local{chunk, wanted};
    iovec remote{reinterpret_cast<void*>(address), wanted};
    const ssize_t n = ::process_vm_readv(caller.tid, &local, 1, &remote, 1, 0);
    if (n <= 0) return std::unexpected(EFAULT);
    const auto* end = static_cast<const char*>(std::memchr(chunk, '\0', static_cast<std::size_t>(n)));
    if (end != nullptr) {
      text.append(chunk, static_cast<std::size_t>(end - chunk));
      return text;
    }
    text.append(chunk, static_cast<std::size_t>(n));
    address += static_cast<std::uint64_t>(n);
  }
  return std::unexpected(ENAMETOOLONG);
}

// ---- the answers --------------------------------------------------------------------

// An answer: go on with the call, or end it with `error` (0: success,
// the call done here).
struct Answer {
  bool go_on = false;
  int error = 0;
  UniqueFd hand_over;          // a descriptor the call returns, installed in the caller
  bool close_on_exec = false;  // for hand_over
  UniqueFd waits_for_reader;   // a FIFO to open with `flags` once it has a reader
  int flags = 0;
};

Answer refuse(int error) {
  Answer answer;
  answer.error = error;
  return answer;
}

// A program that runs with the rights of its owner or group.
bool is_set_id_program(const struct stat& st) {
  return S_ISREG(st.st_mode) &&
         ((st.st_mode & S_ISUID) != 0 || (st.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP));
}

// "/proc/self/fd/<n>", "/proc/thread-self/fd/<n>", "/dev/fd/<n>" or
// /dev/stdin, /dev/stdout, /dev/stderr: the caller's descriptor it names,
// or -1 (glibc's lchmod goes through such a path, and shells open the
// streams by these names; /proc/self names this process here, not the
// caller).
int own_descriptor_path(std::string_view path) {
  constexpr std::string_view kStreams[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
  for (int stream = 0; stream < 3; ++stream) {
    if (path == kStreams[stream]) return stream;
  }
  for (std::string_view prefix : {"/proc/self/fd/", "/proc/thread-self/fd/", "/dev/fd/"}) {
    if (!path.starts_with(prefix)) continue;
    const std::string_view digits = path.substr(prefix.size());
    int fd = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    if (ec == std::errc() && end == digits.data() + digits.size() && fd >= 0) return fd;
  }
  return -1;
}

// Opens (O_PATH) what `path` names for the caller, as the caller would
// resolve it: from its root for an absolute path, else from its working
// folder or its descriptor `dir_fd`; the last component's link followed
// unless `nofollow`. -1 with errno set.
int open_as_caller(const Caller& caller, int dir_fd, const std::string& path, bool nofollow) {
  if (const int fd = own_descriptor_path(path); fd >= 0) return take_descriptor(caller, fd);
  const std::uint64_t flags = O_PATH | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0);
  // Resolved inside the caller's root, which its mounts (its own /proc and
  // /dev/shm) are seen through.
  UniqueFd root(::open(fmt::format("/proc/{}/root", caller.tid).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.is_open()) return -1;
  auto in_root = [&](const std::string& absolute) {
    open_how how{};
    how.flags = flags;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, root.get(), absolute.c_str(), &how, sizeof how));
  };
  if (!path.empty() && path[0] == '/') return in_root(path);
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  UniqueFd base(dir_fd == AT_FDCWD ? ::open(fmt::format("/proc/{}/cwd", caller.tid).c_str(),
                                            O_PATH | O_DIRECTORY | O_CLOEXEC)
                                   : take_descriptor(caller, dir_fd));
  if (!base.is_open()) return -1;
  // A path without links resolves from the folder itself; one with links
  // (which could lead anywhere) from the caller's root, after the folder's
  // own path.
  open_how how{};
  how.flags = flags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long opened = ::syscall(SYS_openat2, base.get(), path.c_str(), &how, sizeof how);
  if (opened >= 0 || errno != ELOOP) return static_cast<int>(opened);
  char folder[PATH_MAX];
  const std::string link = fmt::format("/proc/self/fd/{}", base.get());
  const ssize_t n = ::readlink(link.c_str(), folder, sizeof folder);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof folder || folder[0] != '/') {
    errno = ENOENT;
    return -1;
  }
  return in_root(std::string(folder, static_cast<std::size_t>(n)) + "/" + path);
}

// Gives the folder `object` (an O_PATH descriptor) `mode` for the caller,
// as chmod would: only its owner may, and the set-group-ID bit stays only
// when the folder's group is one of the caller's. Anything but a folder
// never gets the bit. 0, or the error.
int set_folder_mode(const Caller& caller, int object, mode_t mode, bool nofollow) {
  struct stat st {};
  if (::fstat(object, &st) != 0) return errno;
  if (S_ISLNK(st.st_mode) && nofollow) return EOPNOTSUPP;
  if (!S_ISDIR(st.st_mode)) return EPERM;
  if (st.st_uid != caller.fsuid) return EPERM;
  const bool in_group = st.st_gid == caller.fsgid || std::find(caller.groups.begin(), caller.groups.end(),
                                                               st.st_gid) != caller.groups.end();
  if (!in_group) mode &= ~static_cast<mode_t>(S_ISGID);
  if (::fchmodat(AT_FDCWD, fmt::format("/proc/self/fd/{}", object).c_str(), mode & 07777, 0) != 0)
    return errno;
  return 0;
}

Answer answer_mode_change(const Caller& caller, const seccomp_notif& request) {
  const auto& args = request.data.args;
  int dir_fd = AT_FDCWD;
  std::uint64_t path_address = 0;
  mode_t mode = 0;
  unsigned flags = 0;
  bool by_descriptor = false;
  switch (request.data.nr) {
    case __NR_fchmod:
      dir_fd = static_cast<int>(args[0]);
      mode = static_cast<mode_t>(args[1]);
      by_descriptor = true;
      break;
#ifdef __NR_chmod
    case __NR_chmod:
      path_address = args[0];
      mode = static_cast<mode_t>(args[1]);
      break;
#endif
    case __NR_fchmodat2:
      flags = static_cast<unsigned>(args[3]);
      [[fallthrough]];
    case __NR_fchmodat:
      dir_fd = static_cast<int>(args[0]);
      path_address = args[1];
      mode = static_cast<mode_t>(args[2]);
      break;
    default:
      return refuse(ENOSYS);
  }
  if ((flags & ~static_cast<unsigned>(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0) return refuse(EINVAL);
  const bool nofollow = (flags & AT_SYMLINK_NOFOLLOW) != 0;
  std::string path;
  if (!by_descriptor) {
    auto read = read_caller_string(caller, path_address);
    if (!read) return refuse(read.error());
    path = std::move(*read);
    if (path.empty() && (flags & AT_EMPTY_PATH) != 0) by_descriptor = true;
  }
  UniqueFd object(!by_descriptor       ? open_as_caller(caller, dir_fd, path, nofollow)
                  : dir_fd == AT_FDCWD ? ::open(fmt::format("/proc/{}/cwd", caller.tid).c_str(),
                                                O_PATH | O_DIRECTORY | O_CLOEXEC)
                                       : take_descriptor(caller, dir_fd));
  if (!object.is_open()) return refuse(errno);
  if (by_descriptor && request.data.nr == __NR_fchmod) {
    const int flags = descriptor_flags(caller, dir_fd, object);
    if (flags >= 0 && (flags & O_PATH) != 0) return refuse(EBADF);  // fchmod takes no O_PATH descriptor
  }
  return refuse(set_folder_mode(caller, object.get(), mode, nofollow));
}

// True for the memory devices every program may write (/dev/null,
// /dev/zero, /dev/full, /dev/random, /dev/urandom), wherever they lie.
bool is_open_device(const struct stat& st) {
  if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != 1) return false;
  const unsigned minor_number = minor(st.st_rdev);
  return minor_number == 3 || minor_number == 5 || minor_number == 7 || minor_number == 8 ||
         minor_number == 9;
}

// The flags this process opens a file with for a caller that asked for
// `flags`: never a controlling terminal, never inherited by a program here;
// creating, truncating and the last link are dealt with apart.
int reopen_flags(int flags) {
  return (flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC)) | O_NOCTTY | O_CLOEXEC;
}

// Opens the object `object` (an O_PATH descriptor, resolved as the caller
// resolves its path) with `flags` for the caller: never a set-ID program
// (EPERM), and, besides regular files (which the caller's mounts let
// write only in its writable places), only what lies on a writable mount
// or is one of the memory devices (else EACCES, as the caller's Landlock
// rules answer). A FIFO is opened without waiting: ENXIO while it has no
// reader. The opened descriptor, or the error.
std::expected<UniqueFd, int> open_object(int object, int flags) {
  struct stat st {};
  if (::fstat(object, &st) != 0) return std::unexpected(errno);
  if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);  // O_NOFOLLOW met a link
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (is_set_id_program(st)) return std::unexpected(EPERM);
  if (!S_ISREG(st.st_mode) && !is_open_device(st)) {
    struct statvfs mount {};
    if (::fstatvfs(object, &mount) != 0) return std::unexpected(errno);
    if ((mount.f_flag & ST_RDONLY) != 0) return std::unexpected(EACCES);
  }
  const bool fifo = S_ISFIFO(st.st_mode);
  UniqueFd opened(
      ::open(fmt::format("/proc/self/fd/{}", object).c_str(), reopen_flags(flags) | (fifo ? O_NONBLOCK : 0)));
  if (!opened.is_open()) return std::unexpected(errno);
  if (fifo && (flags & O_NONBLOCK) == 0 && ::fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(errno);
  return opened;
}

// Creates the file `path` names for the caller (relative to its descriptor
// `dir_fd`) with `mode` (its umask applied), opened with `flags`: its
// folder resolved as the caller resolves it, the name itself never a link
// followed. The opened descriptor, or the error (EEXIST when something is
// there by now).
std::expected<UniqueFd, int> create_as_caller(const Caller& caller, int dir_fd, const std::string& path,
                                              int flags, mode_t mode) {
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  if (slash == 0) folder = "/";
  if (name.empty() || name == "." || name == "..") return std::unexpected(EISDIR);
  UniqueFd parent(open_as_caller(caller, dir_fd, folder, false));
  if (!parent.is_open()) return std::unexpected(errno);
  UniqueFd created(::openat(parent.get(), name.c_str(), reopen_flags(flags) | O_CREAT | O_EXCL | O_NOFOLLOW,
                            mode & ~caller.umask & 07777));
  if (!created.is_open()) return std::unexpected(errno);
  return created;
}

// open, openat and creat asking to write: done here, so that the
// descriptor the caller gets is the very file that was looked at, which is
// never a set-ID program (nothing can swap it between the look and the
// use). A missing file is created when asked; an existing one is opened
// (and truncated when asked) as the object the caller's path names.
Answer answer_write_open(const Caller& caller, const seccomp_notif& request) {
  const auto& args = request.data.args;
  int dir_fd = AT_FDCWD;
  std::uint64_t path_address = 0;
  int flags = 0;
  mode_t mode = 0;
  switch (request.data.nr) {
    case __NR_openat:
      dir_fd = static_cast<int>(args[0]);
      path_address = args[1];
      flags = static_cast<int>(args[2]);
      mode = static_cast<mode_t>(args[3]);
      break;
#ifdef __NR_open
    case __NR_open:
      path_address = args[0];
      flags = static_cast<int>(args[1]);
      mode = static_cast<mode_t>(args[2]);
      break;
#endif
#ifdef __NR_creat
    case __NR_creat:
      path_address = args[0];
      flags = O_CREAT | O_WRONLY | O_TRUNC;
      mode = static_cast<mode_t>(args[1]);
      break;
#endif
    default:
      return refuse(ENOSYS);
  }
  auto read = read_caller_string(caller, path_address);
  if (!read) return refuse(read.error());
  const std::string path = std::move(*read);
  if (path.empty()) return refuse(ENOENT);
  const bool nofollow = (flags & O_NOFOLLOW) != 0;
  // A name that appears between the look and the creation is looked at
  // again: a few times, then the caller is told the truth.
  for (int attempt = 0; attempt < 4; ++attempt) {
    UniqueFd object(open_as_caller(caller, dir_fd, path, nofollow));
    std::expected<UniqueFd, int> opened = std::unexpected(ENOENT);
    if (object.is_open()) {
      if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return refuse(EEXIST);
      opened = open_object(object.get(), flags);
      if (!opened && opened.error() == ENXIO && (flags & O_NONBLOCK) == 0) {
        struct stat st {};
        if (::fstat(object.get(), &st) == 0 && S_ISFIFO(st.st_mode)) {
          Answer answer;
          answer.waits_for_reader = std::move(object);
          answer.flags = flags;
          answer.close_on_exec = (flags & O_CLOEXEC) != 0;
          return answer;
        }
      }
    } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
      return refuse(errno);
    } else {
      opened = create_as_caller(caller, dir_fd, path, flags, mode);
      if (!opened && opened.error() == EEXIST && (flags & O_EXCL) == 0) continue;
    }
    if (!opened) return refuse(opened.error());
    // What was opened, once more: its bits may have changed since the look.
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) return refuse(errno);
    if (is_set_id_program(st)) return refuse(EPERM);
    if ((flags & O_TRUNC) != 0 && S_ISREG(st.st_mode) && ::ftruncate(opened->get(), 0) != 0)
      return refuse(errno);
    Answer answer;
    answer.hand_over = std::move(*opened);
    answer.close_on_exec = (flags & O_CLOEXEC) != 0;
    return answer;
  }
  return refuse(EEXIST);
}

// ---- serving ------------------------------------------------------------------------

class Supervisor {
 public:
  static Supervisor& instance() {
    static Supervisor* supervisor = new Supervisor();  // serves until the process ends
    return *supervisor;
  }

  void add(UniqueFd listener) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
      seccomp_notif_sizes sizes{};
      if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) == 0) sizes_ = sizes;
      std::thread([this] { serve(); }).detach();
      started_ = true;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener.get();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener.get(), &event) == 0) {
      const int fd = listener.get();
      listeners_.emplace(fd, std::move(listener));
    }
  }

 private:
  Supervisor() = default;

  void serve() {
    // This thread opens, creates and changes files for callers that have
    // no capability: it uses none either (the system's permission checks
    // then answer as they answer the callers), and a umask of its own, 0,
    // since each caller's is applied by hand.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, caps) == 0) {
      for (auto& set : caps) set.effective = 0;
      (void)::syscall(SYS_capset, &header, caps);
    }
    if (::unshare(CLONE_FS) == 0) ::umask(0);
    epoll_event events[16];
    for (;;) {
      const int n = ::epoll_wait(epoll_.get(), events, 16, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        const int listener = events[i].data.fd;
        if ((events[i].events & EPOLLIN) != 0) {
          answer_one(listener);
        } else if ((events[i].events & (EPOLLHUP | EPOLLERR)) != 0) {
          // Every process under its filter has ended.
          std::lock_guard lock(mutex_);
          ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener, nullptr);
          listeners_.erase(listener);
        }
      }
    }
  }

  void answer_one(int listener) {
    std::vector<std::uint64_t> request_space(
        std::max<std::size_t>(sizes_.seccomp_notif, sizeof(seccomp_notif)) / 8 + 1);
    auto* request = reinterpret_cast<seccomp_notif*>(request_space.data());
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) return;  // the caller has gone meanwhile
    Answer answer;
    if (std::optional<Caller> caller = find_caller(listener, *request)) {
      answer = is_mode_change(request->data.nr) ? answer_mode_change(*caller, *request)
                                                : answer_write_open(*caller, *request);
    } else {
      answer = refuse(EPERM);
    }
    if (answer.waits_for_reader.is_open()) {
      // A FIFO without a reader: waited for on a thread of its own, so that
      // other calls are answered meanwhile.
      UniqueFd own_listener(::fcntl(listener, F_DUPFD_CLOEXEC, 0));
      if (own_listener.is_open()) {
        std::thread([this, own = std::move(own_listener), id = request->id,
                     answer = std::move(answer)]() mutable {
          wait_for_reader(own.get(), id, answer);
          send(own.get(), id, answer);
        }).detach();
        return;
      }
      answer = refuse(EAGAIN);
    }
    send(listener, request->id, answer);
  }

  // Opens the FIFO of `answer` once it has a reader, or gives up when the
  // call `id` no longer waits.
  static void wait_for_reader(int listener, std::uint64_t id, Answer& answer) {
    for (;;) {
      auto opened = open_object(answer.waits_for_reader.get(), answer.flags);
      if (opened) {
        answer.hand_over = std::move(*opened);
        answer.waits_for_reader.reset();
        return;
      }
      std::uint64_t waiting = id;
      if (opened.error() != ENXIO || ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &waiting) != 0) {
        answer = refuse(opened.error());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Sends `answer` to the call `id` waiting on `listener`.
  void send(int listener, std::uint64_t id, const Answer& answer) const {
    std::vector<std::uint64_t> response_space(
        std::max<std::size_t>(sizes_.seccomp_notif_resp, sizeof(seccomp_notif_resp)) / 8 + 1);
    auto* response = reinterpret_cast<seccomp_notif_resp*>(response_space.data());
    response->id = id;
    if (answer.hand_over.is_open()) {
      // The descriptor is installed and returned by the call at once.
      seccomp_notif_addfd add{};
      add.id = id;
      add.flags = SECCOMP_ADDFD_FLAG_SEND;
      add.srcfd = static_cast<std::uint32_t>(answer.hand_over.get());
      add.newfd_flags = answer.close_on_exec ? O_CLOEXEC : 0;
      if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &add) >= 0) return;
      if (errno != EINVAL) {
        response->error = -errno;
      } else {
        // Before Linux 5.14: installed first, then returned as the answer.
        add.flags = 0;
        const int installed = ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &add);
        if (installed >= 0) {
          response->val = installed;
        } else {
          response->error = -errno;
        }
      }
    } else if (answer.go_on) {
      response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else {
      response->error = -answer.error;
    }
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response);
  }

  static bool is_mode_change(long number) {
    switch (number) {
      case __NR_fchmod:
      case __NR_fchmodat:
      case __NR_fchmodat2:
#ifdef __NR_chmod
      case __NR_chmod:
#endif
        return true;
      default:
        return false;
    }
  }

  std::mutex mutex_;
  bool started_ = false;
  UniqueFd epoll_;
  seccomp_notif_sizes sizes_{};
  std::map<int, UniqueFd> listeners_;
};

}  // namespace

void supervise_confined_start(UniqueFd listener) { Supervisor::instance().add(std::move(listener)); }

}  // namespace torvik::platform
