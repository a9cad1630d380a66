#pragma once

// The supervisor of confined starts: the calls that the filter of a
// confined start (confined_start_filter in seccomp_filter.h) cannot judge
// from their arguments alone come here, outside the confinement, where the
// file a call names can be looked at:
//  - open, openat and creat asking to write (but not to create a new file
//    with O_CREAT and O_EXCL, nor an unnamed one with O_TMPFILE): done
//    here, as the caller would (its root, working folder, descriptors and
//    umask; this thread without capabilities, as the caller is), and the
//    opened descriptor installed in the caller as the call's result
//    (SECCOMP_IOCTL_NOTIF_ADDFD), so that what is checked is what the
//    caller gets: a set-ID program (set-user-ID, or set-group-ID with group
//    execute) is never opened for writing (EPERM), so no writable
//    descriptor of one, and no shared writable mapping, exists inside.
//    Only regular files, the memory devices (/dev/null and the like) and
//    what lies on a writable mount are opened (else EACCES, as the
//    caller's Landlock rules answer); a FIFO without a reader is waited
//    for on a thread of its own;
//  - chmod, fchmod, fchmodat and fchmodat2 asking for the set-group-ID bit:
//    done here, on the very object looked at, when it is a folder of the
//    caller (its owner, as chmod requires; the bit kept only when the
//    folder's group is one of the caller's, as chmod does); refused (EPERM)
//    for anything else, so that files never get the bit. Paths are resolved
//    as the caller sees them (its root, its working folder, its
//    descriptors).
// Internal to the Linux platform layer.

#include "platform/unique_fd.h"

namespace torvik::platform {

// Serves the calls that arrive on `listener` (from install_supervised)
// until every process under that filter has ended, on a thread of this
// process shared by all confined starts. Any thread.
void supervise_confined_start(UniqueFd listener);

}  // namespace torvik::platform
