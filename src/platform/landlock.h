#pragma once

// File-system confinement with Landlock: which rights the running kernel
// can restrict, and a ruleset built from (path, access) rules that a child
// applies to itself just before it runs its program (see
// ChildProcess::spawn_confined in process.h).
//
// The ruleset handles every file-system right the kernel's Landlock ABI
// reports, so anything not granted by a rule is refused.

#include <filesystem>
#include <vector>

#include "platform/unique_fd.h"
#include "utils/result.h"

namespace torvik::platform {

// The Landlock ABI version of the running kernel (1 and up). Fails
// (Unavailable) when the kernel lacks Landlock or has it switched off.
Result<int> landlock_abi_version();

// What a rule allows beneath its path.
enum class LandlockAccess {
  Read,         // read files, list folders
  ReadExecute,  // Read and run programs
  ReadWrite,    // every right the ruleset handles
};

struct LandlockRule {
  std::filesystem::path path;
  LandlockAccess access = LandlockAccess::Read;
};

// A ruleset descriptor (close-on-exec) holding `rules`. A rule whose path
// does not exist is skipped; a rule on a file keeps only the rights that
// apply to files. Fails (Unavailable) without Landlock, or with the
// system's error of the failing step.
Result<UniqueFd> build_landlock_ruleset(const std::vector<LandlockRule>& rules);

}  // namespace torvik::platform
