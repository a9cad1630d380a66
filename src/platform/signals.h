#pragma once

// Process-wide signal dispositions and the fault report's stack trace.
// Which signal serves what is decided here alone: SIGPIPE is ignored, the
// lease signal has a handler that does nothing, and the others whose
// default action ends the process are the ending signals, which
// end_children_with_process (process.h) and the terminal's handlers
// (terminal.h) take over. A signal another part of the program relies on
// is never an ending signal.

#include <string>

namespace torvik::platform {

// From now on a write to a pipe or socket whose reader has gone fails with
// a BrokenPipe error instead of ending the process. Child processes started
// through process.h get the default disposition back.
void ignore_broken_pipe_signal();

// The signal the kernel sends this process, as set with F_SETSIG, when
// another process opens a file this one holds a lease on (SIGIO). It is
// never an ending signal.
int lease_signal();

// Gives the lease signal a handler that does nothing (once per process), so
// that it never ends the process, whatever was set up before: only a
// handler or SIG_IGN of another's is left as it is. A handler, not
// SIG_IGN, so that programs this process starts get the default back.
// Safe to call from any thread, as often as wanted.
void quiet_lease_signal();

// Whether `signal_number` is an ending signal: one whose default action
// ends the process (SIGKILL and SIGSTOP aside, which cannot be caught, and
// the real-time signals included) and that no part of the program uses
// for anything else (not SIGPIPE, not the lease signal).
bool is_ending_signal(int signal_number);

// A readable stack trace of the calling thread, one frame a line (without
// the frames of this function); empty when none can be taken.
std::string capture_backtrace();

}  // namespace torvik::platform
