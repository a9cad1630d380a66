#pragma once

#include "spawn.h"
#include "spawn_system.h"

namespace torvik::midspawn {

// Creates the child through `system`, in this order: the output pipe, the
// error pipe (read ends not inheritable), the process token, its primary
// duplicate, the Medium label on it, the command line and environment
// block, process creation. The first failure ends the attempt with its
// operation's error text; every handle made so far is closed exactly once
// on every path, and on success only the process handle and the two read
// ends stay open, owned by the caller.
MediumSpawnResult run_medium_spawn(SpawnSystem& system, const MediumSpawnRequest& request);

}  // namespace torvik::midspawn
