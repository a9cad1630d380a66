#pragma once

// Two questions an add-on host asks about processes, beside creation.
//
// Windows: the host's token says whether it is elevated; a process is ended
// with TerminateProcess and exit code 1.
// Linux stand-in: elevated means the effective user is root; a process is
// ended with SIGKILL (its waiter then sees no exit code and reports 1).

#include <cstdint>

namespace torvik::midspawn {

// True when the host process runs elevated; false when it does not and when
// the question cannot be answered.
bool is_elevated();

// Ends the process `pid`; true when that worked. Any process the host may end
// is ended. Linux: 0 and ids above 2147483647 answer false without a signal,
// since kill() would read them as the host's own process group or as every
// process the host may signal.
bool kill_process(std::uint32_t pid);

}  // namespace torvik::midspawn
