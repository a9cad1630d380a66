#include "platform/linux/seccomp_supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
  unsigned threads = 0;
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
  const auto threads = status_numbers(status, "Threads");
  const auto uids = status_numbers(status, "Uid");
  const auto gids = status_numbers(status, "Gid");
  if (tgid.size() != 1 || threads.size() != 1 || uids.size() != 4 || gids.size() != 4) return std::nullopt;
  caller.tgid = static_cast<pid_t>(tgid[0]);
  caller.threads = static_cast<unsigned>(threads[0]);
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

// ---- holding a process still -----------------------------------------------------------

// The state letter of thread `tid` of process `tgid`; '?' when unknown.
char thread_state(pid_t tgid, const char* tid) {
  const std::string stat = read_small_file(fmt::format("/proc/{}/task/{}/stat", tgid, tid));
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// The threads of the caller's process but the caller, each with its state
// letter ('?' when unknown).
std::vector<std::pair<pid_t, char>> other_threads(const Caller& caller) {
  std::vector<std::pair<pid_t, char>> threads;
  UniqueDir tasks(::opendir(fmt::format("/proc/{}/task", caller.tgid).c_str()));
  if (!tasks) return threads;
  while (const dirent* entry = ::readdir(tasks.get())) {
    pid_t tid = 0;
    const std::string_view name(entry->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), tid).ec != std::errc() || tid == caller.tid)
      continue;
    threads.emplace_back(tid, thread_state(caller.tgid, entry->d_name));
  }
  return threads;
}

bool stopped_or_gone(char state) {
  return state == 'T' || state == 't' || state == 'Z' || state == 'X' || state == 'x';
}

// The longest a call waits for the other threads of its process to stop.
constexpr auto kStopWait = std::chrono::seconds(2);

// Stops the caller's process and waits until its other threads have
// stopped, so that none changes the descriptor table the caller shares
// with them; the caller, waiting for its answer, stops only once answered
// and its call done (see let_go).
// The stop is sent to the other threads themselves: a signal sent to the
// process could wake only the caller, which cannot take it meanwhile (and
// any thread that takes it stops them all). The process's pidfd, to
// continue it with once answered; closed with errno set when it could not
// be held still.
UniqueFd hold_still(const Caller& caller) {
  UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, caller.tgid, 0)));
  if (!process.is_open()) return process;
  for (const auto& [tid, state] : other_threads(caller))
    (void)::syscall(SYS_tgkill, caller.tgid, tid, SIGSTOP);
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  for (;;) {
    const auto threads = other_threads(caller);
    if (std::all_of(threads.begin(), threads.end(),
                    [](const auto& thread) { return stopped_or_gone(thread.second); }))
      return process;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  (void)::syscall(SYS_pidfd_send_signal, process.get(), SIGCONT, nullptr, 0);
  process.reset();
  errno = EAGAIN;
  return process;
}

// Continues the process `held` (from hold_still) once the caller, answered,
// has made its call and stopped too (or has gone), so that no other thread
// runs before the call has taken its descriptor; at once when `answered`
// is false (the caller never got the answer).
void let_go(const UniqueFd& held, pid_t tgid, pid_t tid, bool answered) {
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  const std::string own = std::to_string(tid);
  while (answered && !stopped_or_gone(thread_state(tgid, own.c_str())) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  (void)::syscall(SYS_pidfd_send_signal, held.get(), SIGCONT, nullptr, 0);
}

// ---- the answers --------------------------------------------------------------------

// An answer: go on with the call, or end it with `error` (0: success,
// the call done here).
struct Answer {
  bool go_on = false;
  int error = 0;
  UniqueFd to_continue;  // a process held still, continued once answered
  pid_t tgid = 0;        // its process and the caller, with to_continue
  pid_t tid = 0;
};

Answer refuse(int error) { return {false, error, {}}; }

// A program that runs with the rights of its owner or group.
bool is_set_id_program(const struct stat& st) {
  return S_ISREG(st.st_mode) &&
         ((st.st_mode & S_ISUID) != 0 || (st.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP));
}

Answer answer_shared_mapping(const Caller& caller, int fd, bool killable) {
  Answer answer;
  // Only a call that a signal cannot cut short may hold its process still
  // (a cut call would be made again, and held again).
  if (caller.threads > 1 && killable) {
    answer.to_continue = hold_still(caller);
    if (!answer.to_continue.is_open()) return refuse(errno == EAGAIN ? EAGAIN : EPERM);
    answer.tgid = caller.tgid;
    answer.tid = caller.tid;
  }
  UniqueFd file(take_descriptor(caller, fd));
  if (!file.is_open()) {
    answer.error = errno == EBADF ? EBADF : EPERM;
    return answer;
  }
  struct stat st {};
  const int flags = descriptor_flags(caller, fd, file);
  if (::fstat(file.get(), &st) != 0 || flags < 0) {
    answer.error = EPERM;
    return answer;
  }
  if (is_set_id_program(st) && (flags & O_ACCMODE) != O_RDONLY) {
    answer.error = EPERM;
    return answer;
  }
  answer.go_on = true;
  return answer;
}

// "/proc/self/fd/<n>" or "/proc/thread-self/fd/<n>": the descriptor it
// names, or -1 (glibc's lchmod goes through such a path).
int own_descriptor_path(std::string_view path) {
  for (std::string_view prefix : {"/proc/self/fd/", "/proc/thread-self/fd/"}) {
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

// ---- serving ------------------------------------------------------------------------

class Supervisor {
 public:
  static Supervisor& instance() {
    static Supervisor* supervisor = new Supervisor();  // serves until the process ends
    return *supervisor;
  }

  void add(UniqueFd listener, bool killable) {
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
      listeners_.emplace(fd, Served{std::move(listener), killable});
    }
  }

 private:
  Supervisor() = default;

  void serve() {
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
    std::vector<std::uint64_t> response_space(
        std::max<std::size_t>(sizes_.seccomp_notif_resp, sizeof(seccomp_notif_resp)) / 8 + 1);
    auto* request = reinterpret_cast<seccomp_notif*>(request_space.data());
    auto* response = reinterpret_cast<seccomp_notif_resp*>(response_space.data());
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) return;  // the caller has gone meanwhile
    bool killable = false;
    {
      std::lock_guard lock(mutex_);
      auto served = listeners_.find(listener);
      killable = served != listeners_.end() && served->second.killable;
    }
    Answer answer;
    if (std::optional<Caller> caller = find_caller(listener, *request)) {
      answer = request->data.nr == __NR_mmap
                   ? answer_shared_mapping(*caller, static_cast<int>(request->data.args[4]), killable)
                   : answer_mode_change(*caller, *request);
    } else {
      answer = refuse(EPERM);
    }
    response->id = request->id;
    if (answer.go_on) {
      response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else {
      response->error = -answer.error;
    }
    const bool answered = ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response) == 0;
    if (answer.to_continue.is_open()) let_go(answer.to_continue, answer.tgid, answer.tid, answered);
  }

  // A listener, and whether its calls, once taken up, end only by a fatal
  // signal.
  struct Served {
    UniqueFd listener;
    bool killable;
  };

  std::mutex mutex_;
  bool started_ = false;
  UniqueFd epoll_;
  seccomp_notif_sizes sizes_{};
  std::map<int, Served> listeners_;
};

}  // namespace

void supervise_confined_start(UniqueFd listener, bool killable) {
  Supervisor::instance().add(std::move(listener), killable);
}

}  // namespace torvik::platform
