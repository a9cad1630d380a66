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

#include <filesystem>
#include <optional>
#include <string>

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
};

// Reads the regular file at `path` (relative: from the working directory)
// once, and judges where it lies: its path as given, with its folder
// resolved, and the file actually opened, resolved, each against every
// absolute writable grant of every policy in sandbox_policies.toml, and
// every folder remembered as one once, as written and resolved. A policy
// file or a history that cannot be read counts as a grant holding it.
// nullopt when no regular file is there; a file that exists but cannot be
// read fails with the OS's error.
Result<std::optional<McpConfigFile>> read_mcp_config_file(const std::filesystem::path& path);

// <base>/mcp_config_approvals.json.
Result<std::filesystem::path> mcp_config_approvals_path();

// True when the approvals hold `file`'s path with its content's digest. An
// approvals file that is missing or cannot be read holds none.
bool mcp_config_approved(const McpConfigFile& file);

// True when a start now would run the servers of the configuration at
// `path` without asking: a file is there, and it lies beneath no writable
// grant (present or past) or its present content is approved.
bool mcp_config_starts_unasked(const std::filesystem::path& path);

// Records `file`'s path with its content's digest, replacing an earlier
// approval of the same path, and writes the approvals back user-only.
Status approve_mcp_config(const McpConfigFile& file);

}  // namespace torvik::sandbox
