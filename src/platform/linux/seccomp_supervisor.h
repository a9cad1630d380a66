#pragma once

// The supervisor of confined starts: the calls that the filter of a
// confined start (confined_start_filter in seccomp_filter.h) cannot judge
// from their arguments alone come here, outside the confinement, where the
// file a call names can be looked at:
//  - open, openat and creat asking to write or to truncate (but not to
//    create a new file with O_CREAT and O_EXCL, nor an unnamed one with
//    O_TMPFILE), and truncate: done here, as the caller would (its root,
//    working folder, descriptors and umask; this thread without
//    capabilities, as the caller is), and the opened descriptor installed
//    in the caller as the call's result (SECCOMP_IOCTL_NOTIF_ADDFD), so
//    that what is checked is what the caller gets: a set-ID file (the
//    set-user-ID or set-group-ID bit on a regular file, whatever its
//    execute bits and ACL say) is never opened for writing or truncated
//    (EPERM), so no writable descriptor of one, and no shared writable
//    mapping, exists inside. Only regular files, the memory devices
//    (/dev/null and the like) and what lies on a writable mount are opened
//    (else EACCES, as the caller's Landlock rules answer). Nothing is
//    waited for on the thread that serves the calls: a FIFO without a
//    reader, or a file under a lease another process holds, is waited for
//    on a thread of its own when the caller waits (a caller that asked for
//    O_NONBLOCK gets ENXIO or EWOULDBLOCK, as from the kernel);
//  - chmod, fchmod, fchmodat and fchmodat2 asking for the set-group-ID bit:
//    done here, on the very object looked at, when it is a folder of the
//    caller (its owner, as chmod requires; the bit kept only when the
//    folder's group is one of the caller's, as chmod does); refused (EPERM)
//    for anything else, so that files never get the bit;
//  - setxattr, lsetxattr, fsetxattr, removexattr, lremovexattr and
//    fremovexattr: done here, on the very object looked at, refused (EPERM)
//    on a set-ID file, whose ACL could otherwise give its group write or
//    execute with the bit kept. An ACL's user and group ids are read in the
//    caller's user namespace, as the kernel reads them for the caller.
// Paths are resolved as the caller sees them (its root, its working
// folder, its descriptors). Each confined start is served on a thread of
// its own, so that a slow call of one never holds up another's.
// Internal to the Linux platform layer.

#include "platform/unique_fd.h"

namespace torvik::platform {

// Serves the calls that arrive on `listener` (from install_supervised)
// until every process under that filter has ended, on a thread of this
// process of its own. Any thread.
void supervise_confined_start(UniqueFd listener);

}  // namespace torvik::platform
