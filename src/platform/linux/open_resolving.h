#pragma once

// openat2 as every caller in the Linux layer makes it: retried when
// interrupted, and when the kernel asks for the path to be resolved again.
// A resolution held beneath a folder or inside a root (RESOLVE_BENEATH,
// RESOLVE_IN_ROOT) fails with EAGAIN when any rename or mount on the
// machine may have raced its ".." steps; trying again is what the kernel
// asks for. System calls only (no allocation, no lock), so that a confined
// child may use it between its clone and its exec. Internal to the Linux
// implementations.

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace torvik::platform {

// Tries before a "resolve again" answer of the kernel is passed on. Under a
// tight rename loop elsewhere about one try in four meets one.
inline constexpr int kResolveAttempts = 64;

// openat2 of `path` from `dir` with `how`: the descriptor, or -1 with
// errno set.
inline int open_resolving(int dir, const char* path, const open_how& how) {
  int attempts = 0;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR) continue;
    if (errno == EAGAIN && ++attempts < kResolveAttempts) continue;
    return -1;
  }
}

}  // namespace torvik::platform
