#pragma once

// The process groups of the children this process started and still owns,
// kept where a signal handler can reach them, so that the children end with
// this process: end_children_with_process (process.h) kills them when the
// process exits or a signal ends it. Every function here may be called from
// any thread; those marked so are also safe in a signal handler.

#include <signal.h>
#include <sys/types.h>

namespace torvik::platform {

// Remembers the group of child `pid` (which leads it), from its start until
// it is reaped or given up. At most a few thousand groups are remembered at
// once; beyond that a child is not remembered and outlives the process as
// before.
void remember_child_group(pid_t pid);

// Forgets the group of `pid`; called right before the child is reaped or
// given up. Should the process be killing its children's groups at that
// moment, waits until it has, so that a group id is never signalled after
// its child was reaped and the id could be given to another process.
void forget_child_group(pid_t pid);

// Kills (SIGKILL) every remembered group. Safe in a signal handler.
void kill_child_groups();

// True when `action` is the process's default handling of its signal: the
// system's default, or the handler end_children_with_process installed,
// which only adds the killing of the groups to it. Code that takes a signal
// over only when nothing else handles it tests with this.
bool is_default_signal_handling(const struct sigaction& action);

// Ends the process by `signal_number` as its default action would, after
// putting the terminal back (restore_terminal_now, terminal.h), killing the
// remembered groups and, once those children have ended (for at
// most two seconds), removing the process's private folders
// (private_folder.h): the default action is put back and the signal raised
// again (delivered once the running handler returns). Safe in a signal
// handler; the last call of the handlers that take a signal over.
void end_process_by_signal(int signal_number);

}  // namespace torvik::platform
