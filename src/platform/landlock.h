#pragma once

// File-system confinement with Landlock: which rights the running kernel
// can restrict, and a ruleset built from (path, access) rules that a child
// applies to itself just before it runs its program (see
// ChildProcess::spawn_confined in process.h).
//
// The ruleset handles every file-system right the kernel's Landlock ABI
// reports, so anything not granted by a rule is refused. Where the kernel
// offers scopes (ABI 6 and later), a ruleset can also shut its processes off
// from signalling processes outside them and from abstract Unix sockets
// created outside them.

#include <cstdint>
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
  // A descriptor of what `path` names, opened by the caller (borrowed; an
  // O_PATH one will do): the rule is added from it instead of opening
  // `path` by name. -1: `path` is opened, links followed.
  int fd = -1;
};

// The Landlock ABI version from which scopes are offered.
inline constexpr int kLandlockScopeAbi = 6;

// What processes under a ruleset may not reach outside its domain (the
// processes that applied it and everything they start). Requested only where
// the kernel offers scopes; on an older kernel they are left out.
struct LandlockScopes {
  bool signals = false;                // kill, pidfd_send_signal, ... to a process outside
  bool abstract_unix_sockets = false;  // connecting to an abstract socket bound outside
};

// A ruleset descriptor (close-on-exec) holding `rules`, with `scopes`. A
// rule without a descriptor whose path does not exist is skipped; a rule on a file keeps only
// the rights that apply to files. Fails (Unavailable) without Landlock, or
// with the system's error of the failing step.
Result<UniqueFd> build_landlock_ruleset(const std::vector<LandlockRule>& rules, LandlockScopes scopes = {});

// The rights, as the kernel's bit mask, that a rule with `access` gives a
// folder in a ruleset build_landlock_ruleset makes on this kernel; 0
// without Landlock. For a rule added to such a ruleset by other means.
std::uint64_t landlock_folder_rights(LandlockAccess access);

// The same for a rule on a file: the rights of `access` that apply to files.
std::uint64_t landlock_file_rights(LandlockAccess access);

// Puts the calling thread, and what it starts from now on, under a further
// Landlock layer that restricts only `scopes` (no file-system right: renames
// and links between folders stay as the layers below allow them). No
// change when the kernel offers no scopes. Sets no_new_privs on the thread,
// which the layer needs. Fails (Unavailable) without Landlock, or with the
// system's error.
Status restrict_thread_to_scopes(LandlockScopes scopes);

}  // namespace torvik::platform
