#pragma once

// Starting a child at Medium integrity with its standard output and standard
// error captured through pipes. The core never waits for the child and never
// reads the pipes: the handles leave with the result.
//
// Windows: the caller's token duplicated as a primary token carrying the
// Medium label, CreateProcessAsUserW, no standard input.
// Linux: a stand-in with no integrity levels. The child is started with
// posix_spawnp (the program looked up in the host's PATH) with the host's
// own user and groups, /dev/null as standard input, its own process group
// and no descriptor of ours beyond its three standard streams.

#include <cstdint>
#include <string>
#include <vector>

#include "environment_block.h"

namespace torvik::midspawn {

struct MediumSpawnRequest {
  std::u16string command;            // the program, quoted like an argument
  std::vector<std::u16string> args;  // in order
  std::u16string cwd;                // empty: the caller's
  EnvironmentPairs env;              // the whole environment; empty: the caller's
};

// On success the caller owns process, stdout_read and stderr_read (Windows:
// HANDLE values; Linux: a pidfd of the unreaped child and two pipe
// descriptors). On failure every handle made during the attempt is closed
// and only ok and message count.
struct MediumSpawnResult {
  bool ok = false;
  std::string message;  // empty on success, else "<operation> failed (error N)"
  std::uint32_t pid = 0;
  std::intptr_t process = -1;
  std::intptr_t stdout_read = -1;
  std::intptr_t stderr_read = -1;
};

MediumSpawnResult create_medium_il_process(const MediumSpawnRequest& request);

}  // namespace torvik::midspawn
