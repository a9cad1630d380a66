#pragma once

// Every folder that has ever been a writable grant of a sandbox policy. A
// worker may have written files beneath such a folder (an MCP configuration,
// say) while it was a grant, and what it left stays there after the grant is
// removed, made read-only or its policy deleted: the MCP configuration check
// keeps treating those folders as writable by a worker.
//
// The history is <base>/sandbox_writable_grants.json, user-only, written
// atomically under an exclusive lock on "<file>.lock" beside it:
//   {"writable_grants": ["/abs/folder", ...]}
// Each grant is kept as written and, where that differs, with its links
// resolved at the time. The policy file itself keeps its format, so older
// builds read it as before.

#include <filesystem>
#include <vector>

#include "sandbox/policy_file.h"
#include "utils/result.h"

namespace torvik::sandbox {

// `path` without a trailing separator, "." and ".." resolved by its text.
std::filesystem::path normal_path(const std::filesystem::path& path);

// The forms a path is reached by: as written (lexically normal, without a
// trailing separator) and, where it differs, with the links of what exists
// of it resolved.
std::vector<std::filesystem::path> path_forms(const std::filesystem::path& path);

// True when `path` is `folder` or lies beneath it; both lexically normal.
bool at_or_beneath(const std::filesystem::path& path, const std::filesystem::path& folder);

// The absolute writable grants of every policy in `file`, in its order.
std::vector<std::filesystem::path> writable_grants(const SandboxPoliciesFile& file);

// <base>/sandbox_writable_grants.json.
Result<std::filesystem::path> writable_grant_history_path();

// Adds to the history the absolute writable grants of every policy in
// sandbox_policies.toml as it is now (a file edited by hand included), and
// `folders`. The file is written only when something is new. Fails when the
// history or the policy file cannot be read (a damaged history is not
// replaced: what it held would be lost) or the history cannot be written.
Status remember_writable_grants(const std::vector<std::filesystem::path>& folders = {});

// The remembered folders, sorted. No history file gives none; one that
// cannot be read or parsed fails, naming the file.
Result<std::vector<std::filesystem::path>> remembered_writable_grants();

}  // namespace torvik::sandbox
