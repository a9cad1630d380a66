#pragma once

// The seccomp filters of the platform layer. Each first checks the
// architecture of the system call: a call through another architecture's
// entry (i386 or x32 on x86_64), where the numbers the filter names would
// mean other calls, ends the process. Arguments are read as the kernel reads
// them, as 32-bit values (flags, modes, families).

#include <linux/filter.h>

#include <vector>

namespace torvik::platform {

// A filter program, built whole before it is installed, so that installing
// it takes system calls only (as between a clone and an exec).
class SeccompFilter {
 public:
  explicit SeccompFilter(std::vector<sock_filter> code);
  SeccompFilter(const SeccompFilter&) = delete;
  SeccompFilter& operator=(const SeccompFilter&) = delete;

  // Installs the filter on the calling thread, which must have set
  // no_new_privs (or hold CAP_SYS_ADMIN). System calls only. 0 on success,
  // else the error number (ENOSYS where the filter has no program for this
  // architecture).
  int install() const;
  // The same, for a filter whose rules hand calls to a supervisor
  // (SECCOMP_RET_USER_NOTIF): the descriptor the supervisor receives them
  // on, or -1 with errno set. Where the kernel offers it, a call the
  // supervisor has taken up ends only by a fatal signal. System calls only.
  int install_supervised() const;

 private:
  std::vector<sock_filter> code_;
  sock_fprog program_{};
};

// The filter of a confined start, for its program and everything started
// inside; built on first use (call it before a clone), installed with
// install_supervised, its calls for the supervisor served by
// supervise_confined_start (seccomp_supervisor.h):
//  - no set-user-ID bit: chmod, fchmod, fchmodat and fchmodat2 with it,
//    and mkdir and mkdirat asking for it, fail with EPERM;
//  - the set-group-ID bit only on a folder: those calls with it go to the
//    supervisor, which sets it on a folder of the caller and refuses it on
//    anything else;
//  - no new set-ID file: open, openat, creat, mknod and mknodat creating
//    something with either bit fail with EPERM;
//  - no writable descriptor of a set-ID file: open, openat and creat
//    asking to write or to truncate (but not O_PATH, nor a new file with
//    O_CREAT and O_EXCL or O_TMPFILE) go to the supervisor, which opens the
//    file itself, refuses (EPERM) a file with the set-user-ID or
//    set-group-ID bit, and hands over the very descriptor it checked (so no
//    write, and no shared writable mapping, can change such a program while
//    it keeps its bit); truncate goes there too;
//  - no new ACL on a set-ID file: setxattr, lsetxattr, fsetxattr,
//    removexattr, lremovexattr and fremovexattr go to the supervisor, which
//    refuses them (EPERM) on such a file; setxattrat and removexattrat are
//    reported missing (ENOSYS), so that callers use those;
//  - no process that shares a descriptor table without being a thread of
//    its process: clone with CLONE_FILES but not CLONE_THREAD fails with
//    EPERM;
//  - no new user namespace: unshare and clone with CLONE_NEWUSER, and
//    setns, fail with EPERM; clone3, whose flags a filter cannot read, and
//    io_uring, which could open files past the filter, are reported missing
//    (ENOSYS), so that callers fall back to clone and plain calls.
// openat2, whose mode a filter cannot read, stays open to the confined
// program itself (its own code uses it with modes of its choosing); the
// filter of the programs it starts (install_started_programs_filter) shuts
// it.
const SeccompFilter& confined_start_filter();

// The filter of the programs a worker starts, installed on the calling
// thread (setting no_new_privs): socket(AF_UNIX, ...) fails with EACCES
// (socketpair still works, so pipes between a program's own processes stay
// possible); io_uring, which could create sockets past the filter, the
// kernel's key management (keyctl, add_key, request_key), which could reach
// keys the user's other programs hold, and openat2, whose create mode a
// filter cannot read, are reported as missing (ENOSYS; glibc and the tools
// that know openat2 fall back to openat). It applies to the calling thread
// and everything that thread starts. 0 on success, else the error number.
int install_started_programs_filter();

}  // namespace torvik::platform
