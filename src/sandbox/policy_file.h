#pragma once

// The sandbox policy file, sandbox_policies.toml in the base directory: its
// records, reading and writing, the default content of a new policy and the
// lookups other parts use. Every operation reads the file afresh; nothing is
// cached. Changing policies together with their grants is policy_admin.h's.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/local_socket.h"
#include "utils/result.h"

namespace torvik::sandbox {

// One file-system grant of a policy.
struct FsAllowEntry {
  std::string path;           // file or folder, as written
  std::string access = "rw";  // access text, read by parse_fs_access
  bool inherit = true;        // the grant reaches the folder's contents

  bool operator==(const FsAllowEntry&) const = default;
};

// One policy: the tools that run inside its worker, the paths the worker may
// reach and whether it may use the network.
struct SandboxPolicy {
  std::string name;
  std::string profile_name;  // empty: derived from `name`
  bool network_enabled = false;
  std::vector<FsAllowEntry> fs_allow;        // file order
  std::vector<std::string> sandboxed_tools;  // file order

  bool operator==(const SandboxPolicy&) const = default;
};

// The whole file. `policies` is keyed by the table key, which the
// administration keeps equal to the policy's name; its order is unspecified.
struct SandboxPoliciesFile {
  std::uint32_t version = 0;  // kept and written back unchanged
  std::optional<std::string> default_policy;
  std::unordered_map<std::string, SandboxPolicy> policies;

  bool operator==(const SandboxPoliciesFile&) const = default;
};

// The sandboxed tools of a new policy, in order.
inline constexpr std::array<std::string_view, 21> kDefaultSandboxedTools = {
    "shell",
    "read_file_by_lines",
    "read_file_by_bytes",
    "write_file",
    "list_files",
    "find",
    "bash_output",
    "kill_bash",
    "windows-scrape",
    "windows-click",
    "windows-key",
    "windows-drag",
    "windows-scroll",
    "windows-type",
    "windows-explorer",
    "windows-clipboard",
    "windows-wait",
    "windows-window-manager",
    "windows-launch",
    "web_search",
    "web_fetch",
};

// <base>/sandbox_policies.toml, or the bare relative "sandbox_policies.toml"
// when the base directory cannot be determined. Never fails.
std::filesystem::path sandbox_policies_path();

// Reads the file. No file (or folder) at `path` gives the defaults (version
// 0, no default, no policies); an empty file too. A read error, invalid
// TOML, a value of the wrong type or a missing `name` / `path` key fails
// with the reader's message. Keys not listed in the records are ignored.
Result<SandboxPoliciesFile> load_sandbox_policies_file(const std::filesystem::path& path);

// The file's text: `version`, `default_policy` when set, then one
// [policies.KEY] table per policy (or an empty [policies] table when there
// is none) with `name`, `profile_name`, `network_enabled`, `fs_allow = []`
// only when it is empty, `sandboxed_tools`, followed by one
// [[policies.KEY.fs_allow]] table per grant. Arrays of two or more elements
// are written one element per line. Fails only on text that is not UTF-8.
Result<std::string> write_sandbox_policies_text(const SandboxPoliciesFile& file);

// Writes the whole record to `path` (through a temporary file and a rename),
// creating missing parent folders first.
Status save_sandbox_policies_file(const std::filesystem::path& path, const SandboxPoliciesFile& file);

// The lock every change of the file at `path` holds from loading it until
// the new file has been renamed into place, so that changes made at the
// same time by any process (subcommands, consoles, the window app) apply one
// after another and none is lost: an exclusive flock on "<file name>.lock"
// beside the file (created, with its folder, when missing). Waits while
// another holder has it; one change takes it once (a second acquire in the
// same process would wait for the first).
Result<platform::FileLock> lock_sandbox_policies_file(const std::filesystem::path& path);

// The same lock for any file of the user's that several processes change
// (the policy file's is this one): an exclusive flock on "<file name>.lock"
// beside `path`, created with its folder when missing; waits while another
// holder has it.
Result<platform::FileLock> lock_file_changes(const std::filesystem::path& path);

// The keys of `policies`, in the map's order.
Result<std::vector<std::string>> list_sandbox_policy_names(const std::filesystem::path& path);

// A copy of the policy stored under the key `name`, or nullopt.
Result<std::optional<SandboxPolicy>> find_sandbox_policy(const std::filesystem::path& path,
                                                         std::string_view name);

// A policy named `name`: derived profile, network off, no grants, the 21
// default sandboxed tools.
SandboxPolicy new_sandbox_policy(std::string name);

// The writable flag of an access text given for a new entry, compared after
// lower-casing: "ro", "read", "r" are read-only, "rw", "write", "w"
// read-write; any other text is nullopt.
std::optional<bool> new_entry_access_writable(std::string_view access);

// The InvalidArgument error "invalid access '<text>' (use ro or rw)" for a
// new entry whose access text new_entry_access_writable refuses.
std::unexpected<Error> invalid_access_error(std::string_view access);

// The writable flag of a stored entry's access text; never fails. A text
// that new_entry_access_writable does not know is read as read-only, with a
// warning naming `path`.
bool parse_fs_access(std::string_view access, std::string_view path);

// The (path, writable) pairs a worker receives: every entry whose path is
// absolute, in file order; a relative one is skipped with a warning.
std::vector<std::pair<std::filesystem::path, bool>> absolute_fs_allow_entries(
    const std::vector<FsAllowEntry>& entries);

}  // namespace torvik::sandbox
