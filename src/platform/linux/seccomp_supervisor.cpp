#include "platform/linux/seccomp_supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/limits.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/open_resolving.h"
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
  pid_t inner_tgid = 0;  // its process id as it sees it (in its own process-id namespace); 0: unknown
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
  if (const auto inner = status_numbers(status, "NStgid"); !inner.empty())
    caller.inner_tgid = static_cast<pid_t>(inner.back());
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
  // An object to open with `flags` once opening it no longer fails with
  // `waits_while` (a FIFO without a reader: ENXIO; a file under another
  // process's lease: EWOULDBLOCK), for a caller that waits.
  UniqueFd waits_for;
  int waits_while = 0;
  int flags = 0;
  // For truncate: what was opened is not handed over but cut to this size.
  std::optional<off_t> truncate_to;
};

Answer refuse(int error) {
  Answer answer;
  answer.error = error;
  return answer;
}

// A file that runs with the rights of its owner or group, or would once
// its group may run it: the set-user-ID or set-group-ID bit on a regular
// file, whatever its execute bits and ACL say (an ACL or a write keeps a
// set-group-ID bit that lacks group execute, and either can then give it).
bool is_set_id_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID)) != 0;
}

// One of the caller's descriptors as a path names it, and the links the
// kernel follows to reach it by that name.
struct OwnDescriptor {
  int fd = -1;
  int links = 0;
};

// "/proc/self/fd/<n>", "/proc/thread-self/fd/<n>", "/proc/<its own pid>/fd/<n>",
// "/dev/fd/<n>" or /dev/stdin, /dev/stdout, /dev/stderr: the caller's
// descriptor it names (fd -1 for none) (glibc's lchmod goes through such a
// path, and shells open the streams by these names; /proc/self names this
// process here, not the caller).
OwnDescriptor own_descriptor_path(const Caller& caller, std::string_view path) {
  // /dev/stdout leads to /proc/self/fd/1: itself, /proc/self and the
  // descriptor's own link.
  constexpr std::string_view kStreams[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
  for (int stream = 0; stream < 3; ++stream) {
    if (path == kStreams[stream]) return {stream, 3};
  }
  const std::string own =
      caller.inner_tgid > 0 ? fmt::format("/proc/{}/fd/", caller.inner_tgid) : std::string();
  const std::pair<std::string_view, int> prefixes[] = {
      {"/proc/self/fd/", 2}, {"/proc/thread-self/fd/", 2}, {"/dev/fd/", 3}, {own, 1}};
  for (const auto& [prefix, links] : prefixes) {
    if (prefix.empty() || !path.starts_with(prefix)) continue;
    const std::string_view digits = path.substr(prefix.size());
    int fd = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    if (ec == std::errc() && end == digits.data() + digits.size() && fd >= 0) return {fd, links};
  }
  return {};
}

// The caller's descriptor a path names, taken as opening that path would
// take it: a number the caller has no descriptor under names nothing there
// (ENOENT, as /proc gives). -1 with errno set.
int take_named_descriptor(const Caller& caller, int fd) {
  const int taken = take_descriptor(caller, fd);
  if (taken < 0 && errno == EBADF) errno = ENOENT;
  return taken;
}

// Opens (O_PATH) what the absolute `path` names inside the caller's root,
// which its mounts (its own /proc and /dev/shm) are seen through, as the
// caller would resolve it, with `flags`. -1 with errno set.
int open_in_caller_root(const Caller& caller, const std::string& path, std::uint64_t flags) {
  UniqueFd root(::open(fmt::format("/proc/{}/root", caller.tid).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.is_open()) return -1;
  open_how how{};
  how.flags = flags;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  return open_resolving(root.get(), path.c_str(), how);
}

// Opens (O_PATH) what `path` names for the caller, from the folder `base`
// (a descriptor of this process's, on the caller's mounts) unless it is
// absolute, as the caller would resolve it; the last component's link
// followed unless `nofollow`. -1 with errno set.
int open_from_as_caller(const Caller& caller, int base, const std::string& path, bool nofollow) {
  const std::uint64_t flags = O_PATH | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0);
  if (!path.empty() && path[0] == '/') return open_in_caller_root(caller, path, flags);
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  // A path without links resolves from the folder itself; one with links
  // (which could lead anywhere) from the caller's root, after the folder's
  // own path.
  open_how how{};
  how.flags = flags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const int opened = open_resolving(base, path.c_str(), how);
  if (opened >= 0 || errno != ELOOP) return opened;
  char folder[PATH_MAX];
  const std::string link = fmt::format("/proc/self/fd/{}", base);
  const ssize_t n = ::readlink(link.c_str(), folder, sizeof folder);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof folder || folder[0] != '/') {
    errno = ENOENT;
    return -1;
  }
  return open_in_caller_root(caller, std::string(folder, static_cast<std::size_t>(n)) + "/" + path, flags);
}

// Whether the caller may follow the link `link` (lstat) in the folder
// `folder` (an O_PATH descriptor), by the kernel's rule for links in
// sticky world-writable folders (fs.protected_symlinks): there only a link
// of the caller's own or of the folder's owner is followed.
bool may_follow_link(const Caller& caller, int folder, const struct stat& link) {
  if (read_small_file("/proc/sys/fs/protected_symlinks").starts_with("0")) return true;
  struct stat st {};
  if (::fstat(folder, &st) != 0) return false;
  if ((st.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return link.st_uid == caller.fsuid || link.st_uid == st.st_uid;
}

// `path` split into its folder ("." for none) and its last component.
std::pair<std::string, std::string> folder_and_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The kernel's limit on links followed in one resolution.
constexpr int kMostLinks = 40;

// The caller's descriptor that `path` leads to when its last component is
// a link, or a chain of them, to a name of one of the caller's own
// descriptors (a log file that is a link to /dev/stdout or
// /proc/self/fd/1): resolved here, such a name leads to nothing of the
// caller's (/proc/self is this process). Each link is followed as the
// kernel follows it, from the folder that holds it (at most 40, the
// protected-symlinks rule kept); `base` is the folder a relative `path`
// starts from. -1 when it leads to no such name; -2 when reaching the
// descriptor takes more links than the kernel follows (ELOOP).
int own_descriptor_through_links(const Caller& caller, int base, std::string path) {
  UniqueFd link_folder;
  for (int links = 0; links < kMostLinks; ++links) {
    auto [folder, name] = folder_and_name(path);
    if (name.empty() || name == "." || name == "..") return -1;
    UniqueFd parent(open_from_as_caller(caller, base, folder, false));
    if (!parent.is_open()) return -1;
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
      return -1;
    if (!may_follow_link(caller, parent.get(), st)) return -1;
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(parent.get(), name.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return -1;
    path.assign(target, static_cast<std::size_t>(n));
    if (const OwnDescriptor own = own_descriptor_path(caller, path); own.fd >= 0) {
      if (links + 1 + own.links > kMostLinks) return -2;
      return take_named_descriptor(caller, own.fd);
    }
    link_folder = std::move(parent);
    base = link_folder.get();
  }
  return -1;
}

// Opens (O_PATH) what `path` names for the caller, as the caller would
// resolve it: from its root for an absolute path, else from its working
// folder or its descriptor `dir_fd`; the last component's link followed
// unless `nofollow`, to one of the caller's own descriptors too. -1 with
// errno set.
int open_as_caller(const Caller& caller, int dir_fd, const std::string& path, bool nofollow) {
  if (const OwnDescriptor own = own_descriptor_path(caller, path); own.fd >= 0)
    return take_named_descriptor(caller, own.fd);
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  UniqueFd base;
  if (path[0] != '/') {
    base = UniqueFd(dir_fd == AT_FDCWD ? ::open(fmt::format("/proc/{}/cwd", caller.tid).c_str(),
                                                O_PATH | O_DIRECTORY | O_CLOEXEC)
                                       : take_descriptor(caller, dir_fd));
    if (!base.is_open()) return -1;
  }
  const int opened = open_from_as_caller(caller, base.get(), path, nofollow);
  // A link to a name of the caller's own descriptors fails to resolve here:
  // nothing there (/proc/self) or a descriptor link the resolution refuses.
  if (opened >= 0 || nofollow || (errno != ENOENT && errno != ELOOP)) return opened;
  const int error = errno;
  const int own = own_descriptor_through_links(caller, base.get(), path);
  if (own >= 0) return own;
  errno = own == -2 ? ELOOP : error;
  return -1;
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
// resolves its path) with `flags` for the caller: never a set-ID file
// (EPERM), and, besides regular files (which the caller's mounts let
// write only in its writable places), only what lies on a writable mount
// or is one of the memory devices (else EACCES, as the caller's Landlock
// rules answer); another device node only from a mount that carries
// devices, which the writable places never are (EACCES, as the kernel
// answers for a mount without them). Nothing is waited for, so that no caller's file can hold
// up the supervisor: a FIFO without a reader answers ENXIO, a file under
// another process's lease EWOULDBLOCK (the lease's holder is told to let
// go, as for any opening), and the caller's own O_NONBLOCK is kept or
// left. The opened descriptor, or the error.
std::expected<UniqueFd, int> open_object(int object, int flags) {
  struct stat st {};
  if (::fstat(object, &st) != 0) return std::unexpected(errno);
  if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);  // O_NOFOLLOW met a link
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (is_set_id_file(st)) return std::unexpected(EPERM);
  if (!S_ISREG(st.st_mode) && !is_open_device(st)) {
    struct statvfs mount {};
    if (::fstatvfs(object, &mount) != 0) return std::unexpected(errno);
    if ((mount.f_flag & ST_RDONLY) != 0) return std::unexpected(EACCES);
    const bool device = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
    if (device && (mount.f_flag & ST_NODEV) != 0) return std::unexpected(EACCES);
  }
  UniqueFd opened(::open(fmt::format("/proc/self/fd/{}", object).c_str(), reopen_flags(flags) | O_NONBLOCK));
  if (!opened.is_open()) return std::unexpected(errno);
  if ((flags & O_NONBLOCK) == 0) {
    const int now = ::fcntl(opened.get(), F_GETFL);
    if (now < 0 || ::fcntl(opened.get(), F_SETFL, now & ~O_NONBLOCK) != 0) return std::unexpected(errno);
  }
  return opened;
}

// The error an opening of `object` failed with that a caller who waits
// waits out (a FIFO without a reader, a file under a lease); 0 for any
// other.
int waited_out(int object, int error) {
  struct stat st {};
  if (::fstat(object, &st) != 0) return 0;
  if (error == ENXIO && S_ISFIFO(st.st_mode)) return ENXIO;
  if (error == EWOULDBLOCK && S_ISREG(st.st_mode)) return EWOULDBLOCK;
  return 0;
}

// True on a thread whose umask is its own (serve unshared it), which may
// then take each caller's umask while it creates for that caller.
thread_local bool umask_of_its_own = false;

// openat of `name` in the folder `parent` with `flags` (which create) and
// `mode`, the caller's `umask` applied as the kernel applies it: not at all
// in a folder with a default ACL, whose inherited ACL the mode alone
// narrows; elsewhere the mode less the umask. The kernel itself decides,
// with the caller's umask in effect for the call. -1 with errno set.
int create_with_umask(int parent, const std::string& name, int flags, mode_t mode, mode_t umask) {
  if (!umask_of_its_own) return ::openat(parent, name.c_str(), flags, mode & ~umask & 07777);
  const mode_t own = ::umask(umask);
  const int created = ::openat(parent, name.c_str(), flags, mode & 07777);
  const int error = errno;
  ::umask(own);
  errno = error;
  return created;
}

// Creates the file `path` names for the caller (relative to its descriptor
// `dir_fd`) with `mode` and the caller's umask, opened with `flags`: its
// folder resolved as the caller resolves it, the name itself never
// replaced. Where the name is a link to nothing (and neither O_EXCL nor
// O_NOFOLLOW was asked), the file it leads to is created, as the kernel
// does, link after link: resolved the same way, so that one leading out of
// the writable places meets the mounts that refuse it. The opened
// descriptor, or the error (EEXIST when something is there by now).
std::expected<UniqueFd, int> create_as_caller(const Caller& caller, int dir_fd, const std::string& path,
                                              int flags, mode_t mode) {
  auto [folder, name] = folder_and_name(path);
  if (name.empty() || name == "." || name == "..") return std::unexpected(EISDIR);
  UniqueFd parent(open_as_caller(caller, dir_fd, folder, false));
  if (!parent.is_open()) return std::unexpected(errno);
  for (int links = 0;; ++links) {
    UniqueFd created(create_with_umask(
        parent.get(), name, reopen_flags(flags) | O_CREAT | O_EXCL | O_NOFOLLOW, mode, caller.umask));
    if (created.is_open()) return created;
    if (errno != EEXIST || (flags & (O_EXCL | O_NOFOLLOW)) != 0) return std::unexpected(errno);
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::unexpected(EEXIST);  // gone again: looked at anew
      return std::unexpected(errno);
    }
    if (!S_ISLNK(st.st_mode)) return std::unexpected(EEXIST);
    if (links == kMostLinks) return std::unexpected(ELOOP);
    if (!may_follow_link(caller, parent.get(), st)) return std::unexpected(EACCES);
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(parent.get(), name.c_str(), target, sizeof target);
    if (n < 0) return std::unexpected(errno == EINVAL ? EEXIST : errno);
    if (n == 0) return std::unexpected(ENOENT);
    if (static_cast<std::size_t>(n) >= sizeof target) return std::unexpected(ENAMETOOLONG);
    auto [next_folder, next_name] = folder_and_name(std::string(target, static_cast<std::size_t>(n)));
    // A link ending in "/", ".." or "." names a folder: nothing to create.
    if (next_name.empty() || next_name == "." || next_name == "..") return std::unexpected(EISDIR);
    const int next = open_from_as_caller(caller, parent.get(), next_folder, false);
    const int error = errno;
    parent = UniqueFd(next);
    if (next < 0) return std::unexpected(error);
    name = std::move(next_name);
  }
}

// Truncates the regular file `opened` (opened with `flags`, which ask for
// O_TRUNC): itself when it was opened to write, else (O_RDONLY | O_TRUNC,
// which truncates all the same) through an opening to write. 0, or the
// error.
int truncate_opened(const UniqueFd& opened, int flags) {
  if ((flags & O_ACCMODE) != O_RDONLY) return ::ftruncate(opened.get(), 0) == 0 ? 0 : errno;
  auto writer = open_object(opened.get(), O_WRONLY | O_NONBLOCK);
  if (!writer) return writer.error();
  return ::ftruncate(writer->get(), 0) == 0 ? 0 : errno;
}

// The answer that hands over `opened`, opened for the caller with `flags`:
// looked at once more (its bits may have changed since the look) and
// truncated when asked.
Answer hand_over_opened(UniqueFd opened, int flags) {
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) return refuse(errno);
  if (is_set_id_file(st)) return refuse(EPERM);
  if ((flags & O_TRUNC) != 0 && S_ISREG(st.st_mode)) {
    if (const int cut = truncate_opened(opened, flags); cut != 0) return refuse(cut);
  }
  Answer answer;
  answer.hand_over = std::move(opened);
  answer.close_on_exec = (flags & O_CLOEXEC) != 0;
  return answer;
}

// open, openat and creat asking to write: done here, so that the
// descriptor the caller gets is the very file that was looked at, which is
// never a set-ID file (nothing can swap it between the look and the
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
      if (!opened && (flags & O_NONBLOCK) == 0) {
        if (const int waits_while = waited_out(object.get(), opened.error()); waits_while != 0) {
          Answer answer;
          answer.waits_for = std::move(object);
          answer.waits_while = waits_while;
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
    return hand_over_opened(std::move(*opened), flags);
  }
  return refuse(EEXIST);
}

// truncate: done here on the object the caller's path names, through an
// opening to write (as the kernel checks it), never of a set-ID file.
Answer answer_truncate(const Caller& caller, const seccomp_notif& request) {
  auto read = read_caller_string(caller, request.data.args[0]);
  if (!read) return refuse(read.error());
  const auto length = static_cast<off_t>(request.data.args[1]);
  if (length < 0) return refuse(EINVAL);
  if (read->empty()) return refuse(ENOENT);
  UniqueFd object(open_as_caller(caller, AT_FDCWD, *read, false));
  if (!object.is_open()) return refuse(errno);
  struct stat st {};
  if (::fstat(object.get(), &st) != 0) return refuse(errno);
  if (S_ISDIR(st.st_mode)) return refuse(EISDIR);
  if (!S_ISREG(st.st_mode)) return refuse(EINVAL);
  auto opened = open_object(object.get(), O_WRONLY);
  if (!opened) {
    if (waited_out(object.get(), opened.error()) == 0) return refuse(opened.error());
    Answer answer;
    answer.waits_for = std::move(object);
    answer.waits_while = opened.error();
    answer.flags = O_WRONLY;
    answer.truncate_to = length;
    return answer;
  }
  return refuse(::ftruncate(opened->get(), length) == 0 ? 0 : errno);
}

// The ids of the caller's user namespace map `file` (/proc/<tid>/uid_map
// or gid_map) gives, as "first inside, first outside, count" lines.
struct IdRange {
  std::uint32_t inside, outside, count;
};
std::vector<IdRange> id_map(const Caller& caller, const char* file) {
  std::vector<IdRange> ranges;
  const std::string text = read_small_file(fmt::format("/proc/{}/{}", caller.tid, file));
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = "\nx:" + text.substr(at, end - at);
    const auto numbers = status_numbers(line, "x");
    if (numbers.size() == 3) {
      ranges.push_back({static_cast<std::uint32_t>(numbers[0]), static_cast<std::uint32_t>(numbers[1]),
                        static_cast<std::uint32_t>(numbers[2])});
    }
    at = end + 1;
  }
  return ranges;
}

// Rewrites the user and group ids of the POSIX ACL `value` (as the caller
// wrote it, in its user namespace's ids) as this process names them, as
// the kernel would for the caller; EINVAL for an id the caller's namespace
// does not map, as the kernel answers it. A value that is no ACL is left
// for the kernel to refuse. 0, or the error.
int acl_ids_as_outside(const Caller& caller, std::string& value) {
  constexpr std::uint32_t kVersion = 2;
  constexpr std::uint16_t kUser = 0x02;
  constexpr std::uint16_t kGroup = 0x08;
  constexpr std::size_t kHeader = 4;
  constexpr std::size_t kEntry = 8;
  std::uint32_t version = 0;
  if (value.size() < kHeader || (value.size() - kHeader) % kEntry != 0) return 0;
  std::memcpy(&version, value.data(), sizeof version);
  if (version != kVersion) return 0;
  const std::vector<IdRange> users = id_map(caller, "uid_map");
  const std::vector<IdRange> groups = id_map(caller, "gid_map");
  for (std::size_t at = kHeader; at < value.size(); at += kEntry) {
    std::uint16_t tag = 0;
    std::uint32_t id = 0;
    std::memcpy(&tag, value.data() + at, sizeof tag);
    if (tag != kUser && tag != kGroup) continue;
    std::memcpy(&id, value.data() + at + 4, sizeof id);
    const auto& ranges = tag == kUser ? users : groups;
    const auto range = std::find_if(ranges.begin(), ranges.end(), [id](const IdRange& r) {
      return id >= r.inside && id - r.inside < r.count;
    });
    if (range == ranges.end()) return EINVAL;
    const std::uint32_t outside = range->outside + (id - range->inside);
    std::memcpy(value.data() + at + 4, &outside, sizeof outside);
  }
  return 0;
}

// setxattr, lsetxattr, fsetxattr, removexattr, lremovexattr and
// fremovexattr: done here on the object the caller names, never on a
// set-ID file (whose ACL could give its group execute, or take it, with
// the bit kept).
Answer answer_attribute_change(const Caller& caller, const seccomp_notif& request) {
  const auto& args = request.data.args;
  const long number = request.data.nr;
  const bool setting = number == __NR_setxattr || number == __NR_lsetxattr || number == __NR_fsetxattr;
  const bool by_descriptor = number == __NR_fsetxattr || number == __NR_fremovexattr;
  const bool nofollow = number == __NR_lsetxattr || number == __NR_lremovexattr;
  auto name = read_caller_string(caller, args[1]);
  if (!name) return refuse(name.error() == ENAMETOOLONG ? ERANGE : name.error());
  if (name->empty() || name->size() > XATTR_NAME_MAX) return refuse(ERANGE);
  std::string value;
  int flags = 0;
  if (setting) {
    const std::uint64_t size = args[3];
    flags = static_cast<int>(args[4]);
    if ((flags & ~(XATTR_CREATE | XATTR_REPLACE)) != 0) return refuse(EINVAL);
    if (size > XATTR_SIZE_MAX) return refuse(E2BIG);
    value.resize(static_cast<std::size_t>(size));
    if (size > 0) {
      iovec local{value.data(), value.size()};
      iovec remote{reinterpret_cast<void*>(args[2]), value.size()};
      if (::process_vm_readv(caller.tid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(size))
        return refuse(EFAULT);
    }
  }
  UniqueFd object;
  if (by_descriptor) {
    const int fd = static_cast<int>(args[0]);
    object = UniqueFd(take_descriptor(caller, fd));
    if (!object.is_open()) return refuse(errno);
    const int open_flags = descriptor_flags(caller, fd, object);
    if (open_flags >= 0 && (open_flags & O_PATH) != 0) return refuse(EBADF);
  } else {
    auto path = read_caller_string(caller, args[0]);
    if (!path) return refuse(path.error());
    if (path->empty()) return refuse(ENOENT);
    object = UniqueFd(open_as_caller(caller, AT_FDCWD, *path, nofollow));
    if (!object.is_open()) return refuse(errno);
  }
  struct stat st {};
  if (::fstat(object.get(), &st) != 0) return refuse(errno);
  if (is_set_id_file(st)) return refuse(EPERM);
  // A link itself takes no attribute a caller without capabilities may
  // set (the kernel answers so for ACLs, and EPERM for the rest).
  if (S_ISLNK(st.st_mode)) return refuse(name->starts_with("system.") ? EOPNOTSUPP : EPERM);
  if (setting && (*name == "system.posix_acl_access" || *name == "system.posix_acl_default")) {
    if (const int error = acl_ids_as_outside(caller, value); error != 0) return refuse(error);
  }
  const std::string object_path = fmt::format("/proc/self/fd/{}", object.get());
  const int done = setting ? ::setxattr(object_path.c_str(), name->c_str(), value.data(), value.size(), flags)
                           : ::removexattr(object_path.c_str(), name->c_str());
  return refuse(done == 0 ? 0 : errno);
}

// ---- serving ------------------------------------------------------------------------

// The sizes of the supervisor's messages on this kernel.
const seccomp_notif_sizes& notif_sizes() {
  static const seccomp_notif_sizes sizes = [] {
    seccomp_notif_sizes found{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &found) != 0) found = {};
    return found;
  }();
  return sizes;
}

bool is_mode_change(long number) {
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

bool is_attribute_change(long number) {
  switch (number) {
    case __NR_setxattr:
    case __NR_lsetxattr:
    case __NR_fsetxattr:
    case __NR_removexattr:
    case __NR_lremovexattr:
    case __NR_fremovexattr:
      return true;
    default:
      return false;
  }
}

// Opening the object of `answer` done: a descriptor to hand over, or, for
// truncate, the call's own result.
void finish(Answer& answer) {
  if (!answer.truncate_to || !answer.hand_over.is_open()) return;
  const int cut = ::ftruncate(answer.hand_over.get(), *answer.truncate_to) == 0 ? 0 : errno;
  answer = refuse(cut);
}

// Sends `answer` to the call `id` waiting on `listener`.
void send(int listener, std::uint64_t id, const Answer& answer) {
  std::vector<std::uint64_t> response_space(
      std::max<std::size_t>(notif_sizes().seccomp_notif_resp, sizeof(seccomp_notif_resp)) / 8 + 1);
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

// Opens the object of `answer` once opening it no longer fails with what
// it waits out, or gives up when the call `id` no longer waits. (A file
// under a lease is opened once its holder lets go, or once the kernel
// takes the lease back after its break time.)
void wait_to_open(int listener, std::uint64_t id, Answer& answer) {
  for (;;) {
    auto opened = open_object(answer.waits_for.get(), answer.flags);
    if (opened) {
      Answer done = hand_over_opened(std::move(*opened), answer.flags);
      done.truncate_to = answer.truncate_to;
      answer = std::move(done);
      return;
    }
    std::uint64_t waiting = id;
    if (opened.error() != answer.waits_while ||
        ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &waiting) != 0) {
      answer = refuse(opened.error());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Takes one call from `listener` and answers it.
void answer_one(int listener) {
  std::vector<std::uint64_t> request_space(
      std::max<std::size_t>(notif_sizes().seccomp_notif, sizeof(seccomp_notif)) / 8 + 1);
  auto* request = reinterpret_cast<seccomp_notif*>(request_space.data());
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) return;  // the caller has gone meanwhile
  Answer answer;
  if (std::optional<Caller> caller = find_caller(listener, *request)) {
    const long number = request->data.nr;
    answer = is_mode_change(number)        ? answer_mode_change(*caller, *request)
             : is_attribute_change(number) ? answer_attribute_change(*caller, *request)
             : number == __NR_truncate     ? answer_truncate(*caller, *request)
                                           : answer_write_open(*caller, *request);
  } else {
    answer = refuse(EPERM);
  }
  if (answer.waits_for.is_open()) {
    // Waited out on a thread of its own, so that the caller's other calls
    // are answered meanwhile.
    UniqueFd own_listener(::fcntl(listener, F_DUPFD_CLOEXEC, 0));
    if (own_listener.is_open()) {
      try {
        std::thread([own = std::move(own_listener), id = request->id, answer = std::move(answer)]() mutable {
          wait_to_open(own.get(), id, answer);
          finish(answer);
          send(own.get(), id, answer);
        }).detach();
        return;
      } catch (const std::system_error&) {
        answer = refuse(EAGAIN);  // no thread to wait on
      }
    } else {
      answer = refuse(EAGAIN);
    }
  }
  finish(answer);
  send(listener, request->id, answer);
}

// Serves the calls on `listener` until every process under its filter has
// ended. Each confined start has a thread of its own, so that a call that
// takes long (a slow file system) holds up only the start it came from.
void serve(int listener) {
  // This thread opens, creates and changes files for callers that have
  // no capability: it uses none either (the system's permission checks
  // then answer as they answer the callers), and a umask of its own, which
  // is 0 except while it creates a file with a caller's. (Threads it starts
  // inherit both; they only open what exists.)
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, caps) == 0) {
    for (auto& set : caps) set.effective = 0;
    (void)::syscall(SYS_capset, &header, caps);
  }
  if (::unshare(CLONE_FS) == 0) {
    ::umask(0);
    umask_of_its_own = true;
  }
  for (;;) {
    pollfd waiting{listener, POLLIN, 0};
    const int n = ::poll(&waiting, 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((waiting.revents & POLLIN) != 0) {
      answer_one(listener);
    } else if ((waiting.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      return;  // every process under its filter has ended
    }
  }
}

}  // namespace

void supervise_confined_start(UniqueFd listener) {
  try {
    std::thread([listener = std::move(listener)] { serve(listener.get()); }).detach();
  } catch (const std::system_error&) {
    // Without a thread to serve it the listener closes, and every call it
    // would have taken fails (ENOSYS): nothing supervised goes through.
  }
}

}  // namespace torvik::platform
