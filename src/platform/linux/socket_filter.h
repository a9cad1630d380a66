#pragma once

// The seccomp filter that keeps programs away from Unix-domain sockets: with
// it, socket(AF_UNIX, ...) fails with EACCES (socketpair still works, so
// pipes between a program's own processes stay possible), io_uring, which
// could create sockets past the filter, and the kernel's key management
// (keyctl, add_key, request_key), which could reach keys the user's other
// programs hold, are reported as missing (ENOSYS), and
// a system call through another architecture's entry ends the process. It
// applies to the calling thread and everything that thread starts.

namespace torvik::platform {

// Installs the filter on the calling thread (setting no_new_privs, which an
// unprivileged filter needs). 0 on success, else the error number.
int install_unix_socket_filter();

}  // namespace torvik::platform
