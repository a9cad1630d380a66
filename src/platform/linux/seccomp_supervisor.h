#pragma once

// The supervisor of confined starts: the calls that the filter of a
// confined start (confined_start_filter in seccomp_filter.h) cannot judge
// from their arguments alone come here, outside the confinement, where the
// file a call names can be looked at:
//  - mmap with MAP_SHARED of a file: refused (EPERM) when the file is a
//    regular file with the set-user-ID bit, or with the set-group-ID bit and
//    group execute permission, opened for writing (such a mapping, writable
//    now or after mprotect, would change the program while it keeps its
//    bit: writes through it do not drop the bit as write does); any other
//    goes on. The file is the one the caller's descriptor held when it was
//    looked at: a process whose descriptor table other threads share is
//    held still (SIGSTOP to its other threads, SIGCONT once the mapping is
//    made; its parent may see the stop, and a wait such as epoll_wait may
//    end early with EINTR, as after any stop) meanwhile, so that no
//    descriptor changes between the look and the mapping;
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
// process shared by all confined starts. `killable`: the filter was
// installed so that a call taken up ends only by a fatal signal (without
// it a process is never held still). Any thread.
void supervise_confined_start(UniqueFd listener, bool killable);

}  // namespace torvik::platform
