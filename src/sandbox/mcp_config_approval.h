#pragma once

// MCP configurations that a sandbox worker could have written. A worker
// writes beneath its policy's writable grants, and the MCP configuration is
// read relative to the working directory at each start, where its servers
// run outside any sandbox: a configuration file that lies at or beneath a
// writable grant of any policy therefore starts its servers only once the
// user approved that file with exactly that content; folders that were
// writable grants once count as well (grant_history.h). The approvals (the
// file's absolute path and the SHA-256 of its content) are kept in
// <base>/mcp_config_approvals.json, user-only; changed content needs a new
// approval. A file beneath no writable grant starts as it always did.
//
// The approval covers what the servers run, too (mcp_launch_files.h): the
// files a server's start runs that lie at or beneath a writable grant,
// present or past, are recorded with the approval by their content, and a
// change of any of them needs a new approval as much as a changed file does.
// An approval recorded without them covers none. Other paths the command
// line names (data a server writes) are not recorded, and never ask again.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/mcp_launch_files.h"
#include "utils/result.h"

namespace torvik::sandbox {

// An MCP configuration file, read once: what was judged is what runs.
struct McpConfigFile {
  std::filesystem::path path;  // absolute, as given (not resolved)
  std::string text;            // the content read
  std::string sha256;          // of `text`, lower-case hex
  // Why a worker could have written the file ("位于沙箱策略 'p' 的可写目录
  // /g 之下"), or nullopt when no writable grant holds it.
  std::optional<std::string> writable_by;
  // What its servers run that a worker could have changed, as it is now;
  // gathered only when `writable_by` is set.
  LaunchFiles launch;
};

// Reads the regular file at `path` (relative: from the working directory)
// once, and judges where it lies: its path as given, with its folder
// resolved, and the file actually opened, resolved, each against every
// absolute writable grant of every policy in sandbox_policies.toml, and
// every folder remembered as one once, as written and resolved, and by
// identity: a folder on its way that is a grant's folder by device and
// inode (the grant under another name: a bind mount, a second mount of its
// file system) holds it too, as does a grant on its file system when it
// has more than one name (a hard link) and this process may write it. A
// policy file or a history that cannot be read counts as a grant holding it.
// nullopt when no regular file is there; a file that exists but cannot be
// read fails with the OS's error, and one over the configuration's size
// limit (mcp::kMaxMcpServersFileBytes) is refused unread (Refused), naming
// the file and its size. Beneath a writable grant, what its servers run is
// gathered too, from the working directory.
Result<std::optional<McpConfigFile>> read_mcp_config_file(const std::filesystem::path& path);

// <base>/mcp_config_approvals.json.
Result<std::filesystem::path> mcp_config_approvals_path();

// How the approvals hold `file`. An approvals file that is missing or
// cannot be read holds none.
struct McpConfigApproval {
  // Its path is approved with this content.
  bool content_approved = false;
  // With an approved content: the paths its servers run whose content
  // differs from the one approved with it, that were not there then, or
  // that were there then and are gone now, in the order named.
  std::vector<std::filesystem::path> changed;
  // The approvals file is there but holds nothing readable (corrupt, not
  // readable): a sentence naming it and why.
  std::optional<std::string> approvals_unreadable;

  bool approved() const { return content_approved && changed.empty(); }
};
McpConfigApproval mcp_config_approval(const McpConfigFile& file);

// True when a start now would run the servers of the configuration at
// `path` without asking: a file is there, and it lies beneath no writable
// grant (present or past) or its present content is approved.
bool mcp_config_starts_unasked(const std::filesystem::path& path);

// Removes the temporary files that a write of the approvals file killed
// half-way left beside it, unless a writer that still lives holds the
// approvals' lock (its write is under way): each start calls it.
void remove_unfinished_approval_writes();

// Records `file`'s path with its content's digest and what its servers run
// (file.launch.pinned), replacing an earlier approval of the same path, and
// writes the approvals back user-only:
//   {"approved": [{"path", "sha256", "runs": [{"path", "content"}, ...]}]}
Status approve_mcp_config(const McpConfigFile& file);

}  // namespace torvik::sandbox
