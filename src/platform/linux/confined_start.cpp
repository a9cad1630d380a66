// The confined start: a child in user, process-id, IPC and mount namespaces
// of its own (and a network namespace when asked), whose first process maps
// the ids, mounts its own /proc, /dev/shm and /dev/pts, limits processes, drops every capability,
// applies the Landlock ruleset and the seccomp filter, and then starts the
// program and reaps until it ends. Everything the child does between the
// clone and the exec is here, in the order it is done.

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <linux/landlock.h>
#include <linux/openat2.h>
#include <linux/securebits.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/folder.h"
#include "platform/landlock.h"
#include "platform/linux/landlock_calls.h"
#include "platform/linux/open_resolving.h"
#include "platform/linux/seccomp_filter.h"
#include "platform/linux/seccomp_supervisor.h"
#include "platform/linux/spawn_parts.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace torvik::platform {

using namespace starts;

namespace {

// The steps of a confined start, in the order they are taken; the failing
// one is reported by its index. The first is the parent's.
enum ConfinedStep : int {
  kClone,
  kParentDeathSignal,
  kSetgroups,
  kGroupMap,
  kUserMap,
  kNotDumpable,
  kSetpgid,
  kSessionKeyring,
  kPrivateMounts,
  kWritablePlace,
  kWritableCopy,
  kWritableNoDevices,
  kReadOnlyMounts,
  kWritableBind,
  kMountProc,
  kProcRule,
  kMountShm,
  kShmRule,
  kMountPts,
  kPtsRule,
  kBindPtmx,
  kPtmxRule,
  kUserNamespaceLimit,
  kReadOnlyProc,
  kLoopback,
  kChdir,
  kNamespaceProcessLimit,
  kCapabilities,
  kNoNewPrivs,
  kProcessLimit,
  kLandlock,
  kSeccomp,
  kSeccompListener,
  kVfork,
  kDup2,
  kCloseRange,
  kExecve,
};
constexpr const char* kConfinedSteps[] = {
    "clone",
    "prctl(PR_SET_PDEATHSIG)",
    "/proc/self/setgroups",
    "/proc/self/gid_map",
    "/proc/self/uid_map",
    "prctl(PR_SET_DUMPABLE)",
    "setpgid",
    "keyctl(KEYCTL_JOIN_SESSION_KEYRING)",
    "mount(/, MS_PRIVATE)",
    "writable place",
    "open_tree(OPEN_TREE_CLONE)",
    "mount_setattr(writable place, MOUNT_ATTR_NODEV)",
    "mount_setattr(/, MOUNT_ATTR_RDONLY)",
    "move_mount",
    "mount(/proc)",
    "landlock_add_rule(/proc)",
    "mount(/dev/shm)",
    "landlock_add_rule(/dev/shm)",
    "mount(/dev/pts)",
    "landlock_add_rule(/dev/pts)",
    "mount(/dev/ptmx, MS_BIND)",
    "landlock_add_rule(/dev/ptmx)",
    "/proc/sys/user/max_user_namespaces",
    "mount_setattr(/proc, MOUNT_ATTR_RDONLY)",
    "loopback up",
    "chdir",
    "pid_max",
    "capabilities",
    "prctl(PR_SET_NO_NEW_PRIVS)",
    "setrlimit(RLIMIT_NPROC)",
    "landlock_restrict_self",
    "seccomp",
    "sendmsg(seccomp listener)",
    "vfork",
    "dup2",
    "close_range",
    "execve",
};

// A place the child may change, as the child checks and binds it: its
// path, the device and inode of the object it must name there, and the
// descriptors the child fills in (the place, and the copy of its mounts).
struct PlannedPlace {
  const char* path;
  dev_t device;
  ino_t inode;
  int target = -1;
  int copy = -1;
};

struct ConfinedFailure {
  int step;
  int code;
};

// Secure bits that keep a process without capabilities for good: uid 0
// grants none, changing uids neither, no capability is kept across a uid
// change or raised into the ambient set, and all of it is locked.
constexpr unsigned long kLockedSecureBits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                            SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                                            SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;

// Empties the bounding, ambient, inheritable, permitted and effective
// capability sets and locks the secure bits (system calls only). The
// process holds every capability of its new user namespace when it starts,
// which the bounding set and secure bits need.
bool drop_capabilities() {
  for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return false;
  if (::prctl(PR_SET_SECUREBITS, kLockedSecureBits, 0, 0, 0) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  return ::syscall(SYS_capset, &header, none) == 0;
}

// What the first process of a confined start needs, all built before the
// clone.
struct ConfinedPlan {
  int status_fd;
  const char* executable;
  char* const* argv;
  char* const* envp;
  const char* cwd;            // null: unchanged
  int stdio[3];               // -1: inherited
  int passed_fd;              // the program's descriptor 3; -1: none
  int ruleset;                // -1: none
  std::uint64_t proc_rights;  // what the ruleset allows on the new /proc
  std::uint64_t shm_rights;   // and on the new /dev/shm
  std::uint64_t pts_rights;   // and on the new /dev/pts
  std::uint64_t ptmx_rights;  // and on its ptmx, which /dev/ptmx leads to
  unsigned max_processes;
  const char* pid_max;  // the namespace's pid_max as text; null: left alone
  const char* uid_map;  // "<uid> <uid> 1": this process's user id kept inside
  const char* gid_map;  // the same for the group id
  bool loopback_up;     // a network namespace of its own, whose loopback goes up
  const SeccompFilter* filter;
  bool read_only_outside;  // every mount read-only but the places below
  PlannedPlace* places;
  std::size_t place_count;
};

// The private /dev/shm: a small tmpfs, so that POSIX shared memory and
// named semaphores (Python's multiprocessing locks among them) work inside
// without reaching the system's.
constexpr const char* kShmOptions = "size=64m,mode=1777";

// The private /dev/pts: an instance of devpts of its own, whose ptmx
// anyone inside may open, so that programs inside make pseudo-terminals
// (pty.fork, script, expect) as outside, none of them the system's.
constexpr const char* kPtsOptions = "newinstance,ptmxmode=0666";

// True when the running kernel keeps pid_max for each process-id namespace
// (Linux 6.14 and later). Before that pid_max is the whole system's, which
// a confined start must never change.
bool pid_max_per_namespace() {
  static const bool per_namespace = [] {
    utsname name{};
    if (::uname(&name) != 0) return false;
    int major = 0;
    int minor = 0;
    if (std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
    return major > 6 || (major == 6 && minor >= 14);
  }();
  return per_namespace;
}

// Writes `text` whole to the file at `path` (system calls only); false with
// errno set when it cannot.
bool write_whole(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::size_t length = std::strlen(text);
  const bool written = ::write(fd, text, length) == static_cast<ssize_t>(length);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return written;
}

// Brings the loopback interface of the process's network namespace up
// (system calls only); false with errno set when it cannot.
bool bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::memcpy(request.ifr_name, "lo", 3);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return up;
}

// Adds a rule for the folder (or, without O_DIRECTORY in `open_flags`, the
// file) at `path`, mounted after `ruleset` was built, with `rights` (system
// calls only); false with errno set when it cannot.
bool add_rule(int ruleset, const char* path, std::uint64_t rights, int open_flags = O_DIRECTORY) {
  const int object = ::open(path, O_PATH | O_CLOEXEC | open_flags);
  if (object < 0) return false;
  landlock_path_beneath_attr beneath{rights, object};
  const bool added = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) == 0;
  const int saved = errno;
  ::close(object);
  errno = saved;
  return added;
}

// Mounts the private /dev/pts and leads /dev/ptmx to its ptmx (a bind
// over the system's node; a /dev/ptmx that is a link to pts/ptmx leads
// there already), each with its rule in `ruleset` (-1: none), under the
// rights of `plan` (system calls only). A system without /dev/pts gets
// none, one without /dev/ptmx only the folder. The failing step, or -1.
int mount_own_ptys(const ConfinedPlan& plan) {
  // Devices, which the pseudo-terminals are; nothing to run or to raise.
  if (::mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, kPtsOptions) != 0)
    return errno == ENOENT ? -1 : kMountPts;
  if (plan.ruleset >= 0 && !add_rule(plan.ruleset, "/dev/pts", plan.pts_rights)) return kPtsRule;
  struct stat st {};
  if (::lstat("/dev/ptmx", &st) != 0) return errno == ENOENT ? -1 : kBindPtmx;
  if (!S_ISLNK(st.st_mode) && ::mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0)
    return kBindPtmx;
  if (plan.ruleset >= 0 && !add_rule(plan.ruleset, "/dev/ptmx", plan.ptmx_rights, 0)) return kPtmxRule;
  return -1;
}

// Sends `listener` over the status socket `status_fd`, with a one-byte
// message (system calls only); false with errno set when it cannot.
bool send_listener(int status_fd, int listener) {
  char byte = 'l';
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &listener, sizeof(int));
  ssize_t sent;
  do {
    sent = ::sendmsg(status_fd, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == 1;
}

// Makes every mount of the process's mount namespace read-only and binds
// a copy of each of `places` (with the mounts below it, as they were, but
// without devices) writable over it (system calls only). The copies are taken before the
// change, so that they keep each mount's own flags. Each place is opened
// without following links and must be the object its device and inode
// name, else EXDEV. The failing step, or -1.
int make_read_only_outside(PlannedPlace* places, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    PlannedPlace& place = places[i];
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    place.target = open_resolving(AT_FDCWD, place.path, how);
    if (place.target < 0) return kWritablePlace;
    struct stat st {};
    if (::fstat(place.target, &st) != 0) return kWritablePlace;
    if (st.st_dev != place.device || st.st_ino != place.inode) {
      errno = EXDEV;
      return kWritablePlace;
    }
    place.copy = static_cast<int>(::syscall(
        SYS_open_tree, place.target, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_EMPTY_PATH));
    if (place.copy < 0) return kWritableCopy;
    // No device node is opened through a writable place: one made there
    // (a system tree unpacked as root) stays a file to the child. Outside,
    // the system's own nodes work as before.
    mount_attr no_devices{};
    no_devices.attr_set = MOUNT_ATTR_NODEV;
    if (::syscall(SYS_mount_setattr, place.copy, "", AT_EMPTY_PATH | AT_RECURSIVE, &no_devices,
                  sizeof no_devices) != 0)
      return kWritableNoDevices;
  }
  mount_attr read_only{};
  read_only.attr_set = MOUNT_ATTR_RDONLY;
  if (::syscall(SYS_mount_setattr, AT_FDCWD, "/", AT_RECURSIVE, &read_only, sizeof read_only) != 0)
    return kReadOnlyMounts;
  for (std::size_t i = 0; i < count; ++i) {
    if (::syscall(SYS_move_mount, places[i].copy, "", places[i].target, "",
                  MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
      return kWritableBind;
    ::close(places[i].copy);
    ::close(places[i].target);
  }
  return -1;
}

// Ends the namespace's first process with `code` after reporting `step`.
[[noreturn]] void report_confined_failure(int status_fd, int step) {
  ConfinedFailure failure{step, errno};
  while (::write(status_fd, &failure, sizeof failure) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The first process of a confined start, process 1 of its new namespaces:
// confines itself, starts the program as its only child and then reaps
// every process that ends inside until the program has ended, whose status
// it takes as its own. Only system calls, no allocation and no lock (it is
// a copy of a process with other threads). Never returns.
[[noreturn]] void run_confined_init(const ConfinedPlan& plan) {
  auto report = [&plan](int step) { report_confined_failure(plan.status_fd, step); };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) report(kParentDeathSignal);
  // The user and group ids keep their numbers inside, so that files show
  // their real owners and giving a file back its owner works as outside. The
  // group map needs setgroups refused first (nothing inside could use it
  // anyway, without capabilities). Written while the process is still
  // dumpable: a process that is not has its /proc files owned by root.
  if (!write_whole("/proc/self/setgroups", "deny")) report(kSetgroups);
  if (!write_whole("/proc/self/gid_map", plan.gid_map)) report(kGroupMap);
  if (!write_whole("/proc/self/uid_map", plan.uid_map)) report(kUserMap);
  // A copy of the parent's memory: nothing inside may read it.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) report(kNotDumpable);
  if (::setpgid(0, 0) != 0) report(kSetpgid);
  reset_signals();
  // A new anonymous session keyring: the parent's keys stay behind.
  if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0) report(kSessionKeyring);
  // The mount namespace's mounts stop propagating to the system's, then a
  // /proc of the new process-id namespace hides the system's processes.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) report(kPrivateMounts);
  // Nothing outside the writable places changes, by any call: the mounts
  // refuse it (EROFS), as they do for every process inside and for the
  // supervisor acting on what they reach.
  if (plan.read_only_outside) {
    if (const int step = make_read_only_outside(plan.places, plan.place_count); step >= 0) report(step);
  }
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) report(kMountProc);
  // The ruleset was built before this /proc and this /dev/shm existed: they
  // are reached through rules of their own. A system without /dev/shm
  // gets none.
  if (plan.ruleset >= 0 && !add_rule(plan.ruleset, "/proc", plan.proc_rights)) report(kProcRule);
  if (::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, kShmOptions) == 0) {
    if (plan.ruleset >= 0 && !add_rule(plan.ruleset, "/dev/shm", plan.shm_rights)) report(kShmRule);
  } else if (errno != ENOENT) {
    report(kMountShm);
  }
  if (const int step = mount_own_ptys(plan); step >= 0) report(step);
  if (plan.loopback_up && !bring_loopback_up()) report(kLoopback);
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) report(kChdir);
  // The namespace's own pid_max, written while this process still holds
  // the capabilities of the namespace's owner: no more process ids, so no
  // more processes, than the limit, also for root, whom RLIMIT_NPROC does
  // not bind.
  if (plan.pid_max != nullptr && !write_whole("/proc/sys/kernel/pid_max", plan.pid_max))
    report(kNamespaceProcessLimit);
  // No user namespace can be made inside, by any call (the filter below
  // refuses the calls it can read; this limit holds for every way in):
  // without capabilities nothing inside can raise it again.
  if (!write_whole("/proc/sys/user/max_user_namespaces", "0")) report(kUserNamespaceLimit);
  if (plan.read_only_outside) {
    mount_attr read_only{};
    read_only.attr_set = MOUNT_ATTR_RDONLY;
    if (::syscall(SYS_mount_setattr, AT_FDCWD, "/proc", 0, &read_only, sizeof read_only) != 0)
      report(kReadOnlyProc);
  }
  if (!drop_capabilities()) report(kCapabilities);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) report(kNoNewPrivs);
  if (plan.max_processes > 0) {
    rlimit limit{plan.max_processes, plan.max_processes};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) report(kProcessLimit);
  }
  if (plan.ruleset >= 0 && ::syscall(SYS_landlock_restrict_self, plan.ruleset, 0) != 0) report(kLandlock);
  // The filter hands some calls to a supervisor in the parent, which gets
  // the filter's listener before the program runs.
  const int listener = plan.filter->install_supervised();
  if (listener < 0) report(kSeccomp);
  if (!send_listener(plan.status_fd, listener)) report(kSeccompListener);
  ::close(listener);

  // The program's process borrows this one's memory until it runs its
  // program; it changes nothing in it.
  const pid_t program = ::vfork();
  if (program == 0) {
    for (int stream = 0; stream < 3; ++stream) {
      if (plan.stdio[stream] >= 0 && ::dup2(plan.stdio[stream], stream) < 0) report(kDup2);
    }
    unsigned first_closed = 3;
    if (plan.passed_fd >= 0) {
      // (dup2 onto itself would keep its close-on-exec flag.)
      if (plan.passed_fd == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(plan.passed_fd, 3) < 0) report(kDup2);
      first_closed = 4;
    }
    if (::syscall(SYS_close_range, first_closed, ~0U, CLOSE_RANGE_CLOEXEC) != 0) report(kCloseRange);
    ::execve(plan.executable, plan.argv, plan.envp);
    report(kExecve);
  }
  if (program < 0) report(kVfork);
  // Every descriptor of the parent's copy goes, the status pipe and the
  // program's pipe ends included, so that their other ends see them close.
  ::syscall(SYS_close_range, 0U, ~0U, 0U);
  for (;;) {
    int raw = 0;
    const pid_t ended = ::waitpid(-1, &raw, 0);
    if (ended < 0) {
      if (errno == EINTR) continue;
      ::_exit(127);
    }
    if (ended == program) ::_exit(WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw));
  }
}

// The thread confined starts are made from.
LaunchThread& confined_launch_thread() {
  static LaunchThread* thread = new LaunchThread(nullptr);
  return *thread;
}

}  // namespace

std::expected<ChildProcess, OsError> ChildProcess::spawn_confined(const SpawnOptions& options,
                                                                  const Confinement& confinement) {
  std::optional<std::expected<ChildProcess, OsError>> result;
  confined_launch_thread().run([&] { result.emplace(spawn_confined_here(options, confinement)); });
  return std::move(*result);
}

std::expected<ChildProcess, OsError> ChildProcess::spawn_confined_here(const SpawnOptions& options,
                                                                       const Confinement& confinement) {
  auto plan = prepare_exec(options);
  if (!plan) return std::unexpected(plan.error());

  UniqueFd parent_ends[3];
  UniqueFd child_ends[3];
  if (auto opened = open_stdio(options, parent_ends, child_ends); !opened)
    return std::unexpected(opened.error());
  // The status socket: the filter's listener, or the step that failed, or
  // its end once the program runs.
  int status_fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, status_fds) != 0) return os_failure(errno);
  UniqueFd status_read(status_fds[0]);
  UniqueFd status_write(status_fds[1]);

  // Everything the child needs is built here, before the clone.
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();
  // Process ids 1 to the limit: as many processes as the limit allows.
  // (The kernel refuses a pid_max below 301.)
  const std::string pid_max = std::to_string(std::max(confinement.max_processes + 1, 301U));
  const bool limit_pids = confinement.max_processes > 0 && pid_max_per_namespace();
  const std::string uid_map = fmt::format("{0} {0} 1", ::geteuid());
  const std::string gid_map = fmt::format("{0} {0} 1", ::getegid());
  const bool ruled = confinement.landlock_ruleset >= 0;
  const std::uint64_t proc_rights = ruled ? landlock_folder_rights(LandlockAccess::Read) : 0;
  const std::uint64_t shm_rights = ruled ? landlock_folder_rights(LandlockAccess::ReadWrite) : 0;
  const std::uint64_t pts_rights = shm_rights;
  const std::uint64_t ptmx_rights = ruled ? landlock_file_rights(LandlockAccess::ReadWrite) : 0;
  // The writable places, each with the object it must name.
  std::vector<std::string> place_paths;
  std::vector<PlannedPlace> places;
  // Under a ruleset the mounts are always read-only outside the writable
  // places: the supervisor opens files to write for the child, outside its
  // ruleset, and the mounts are what hold it to the places then.
  const bool read_only_outside = confinement.read_only_outside || confinement.landlock_ruleset >= 0;
  if (read_only_outside) {
    const auto& all = confinement.writable_places;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Confinement::WritablePlace& place = all[i];
      // A place inside another is writable with it, and gets no mount of
      // its own (which could not be removed or renamed inside).
      const bool covered = std::any_of(all.begin(), all.end(), [&](const Confinement::WritablePlace& other) {
        if (&other == &place) return false;
        const std::filesystem::path relative =
            place.path.lexically_normal().lexically_relative(other.path.lexically_normal());
        if (relative.empty() || *relative.begin() == "..") return false;
        return relative != "." || &other < &place;  // the same place twice: the first one counts
      });
      if (covered) continue;
      struct stat st {};
      if (place.fd >= 0) {
        if (::fstat(place.fd, &st) != 0) return os_failure(errno);
      } else {
        auto opened = open_path_without_links(place.path);
        if (!opened) return os_failure(opened.error().os_errno());
        if (::fstat(opened->fd.get(), &st) != 0) return os_failure(errno);
      }
      place_paths.push_back(place.path.string());
      places.push_back({nullptr, st.st_dev, st.st_ino});
    }
    for (std::size_t i = 0; i < places.size(); ++i) places[i].path = place_paths[i].c_str();
  }
  const ConfinedPlan child_plan{
      status_write.get(),
      plan->executable.c_str(),
      plan->argv.data(),
      plan->envp.data(),
      options.cwd ? cwd.c_str() : nullptr,
      {child_ends[0].get(), child_ends[1].get(), child_ends[2].get()},
      confinement.passed_fd,
      confinement.landlock_ruleset,
      proc_rights,
      shm_rights,
      pts_rights,
      ptmx_rights,
      confinement.max_processes,
      limit_pids ? pid_max.c_str() : nullptr,
      uid_map.c_str(),
      gid_map.c_str(),
      confinement.isolate_network,
      &confined_start_filter(),
      read_only_outside,
      places.data(),
      places.size(),
  };
  unsigned long flags = CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWNS | SIGCHLD;
  if (confinement.isolate_network) flags |= CLONE_NEWNET;

  // A fork into new namespaces (glibc's fork offers no namespace flags).
  const long pid = ::syscall(SYS_clone, flags, nullptr, nullptr, nullptr, nullptr);
  if (pid < 0) {
    OsError error = OsError::from_code(errno);
    error.message = fmt::format("{}: {}", kConfinedSteps[kClone], error.message);
    return std::unexpected(std::move(error));
  }
  if (pid == 0) run_confined_init(child_plan);
  status_write.reset();
  for (auto& end : child_ends) end.reset();

  ConfinedFailure failure{};
  UniqueFd listener;
  bool failed = false;
  for (;;) {
    char data[sizeof failure];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec vector{data, sizeof data};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(status_read.get(), &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the program runs
    if (n == static_cast<ssize_t>(sizeof failure)) {
      std::memcpy(&failure, data, sizeof failure);
      failed = true;
      break;
    }
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (n == 1 && header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
      listener.reset(fd);
    }
  }
  if (!failed && !listener.is_open()) {
    // Nothing could serve its supervised calls: the program does not run.
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    failure = {kSeccompListener, EPROTO};
    failed = true;
  }
  if (failed) {
    int raw = 0;
    while (::waitpid(static_cast<pid_t>(pid), &raw, 0) < 0 && errno == EINTR) {
    }
    if (failure.step == kExecve) return os_failure(failure.code);  // the program itself, as spawn reports it
    OsError error = OsError::from_code(failure.code);
    error.message = fmt::format("{}: {}", kConfinedSteps[failure.step], error.message);
    return std::unexpected(std::move(error));
  }
  supervise_confined_start(std::move(listener));
  return adopt(static_cast<int>(pid), parent_ends);
}

}  // namespace torvik::platform
