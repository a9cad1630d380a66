#pragma once

// Process-wide signal dispositions and the fault report's stack trace.

#include <string>

namespace torvik::platform {

// From now on a write to a pipe or socket whose reader has gone fails with
// a BrokenPipe error instead of ending the process. Child processes started
// through process.h get the default disposition back.
void ignore_broken_pipe_signal();

// A readable stack trace of the calling thread, one frame a line (without
// the frames of this function); empty when none can be taken.
std::string capture_backtrace();

}  // namespace torvik::platform
