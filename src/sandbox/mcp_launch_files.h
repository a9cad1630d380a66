#pragma once

// What the stdio servers of an MCP configuration run, as far as a sandbox
// worker could have changed it. A server runs outside any sandbox, so an
// approval of the configuration covers the files its start names that lie
// where a worker writes: the program (as the PATH of the server's
// environment finds it) and the interpreter its "#!" line names, and every
// argument (or the value of a "--name=value" argument) that names a path,
// relative ones from the working folder. Each is pinned by what it holds
// now. What cannot be pinned that way is said in words: a folder an
// argument names, a file too large to hash, a package runner (npx, uvx,
// ...) that loads packages or settings from the working folder or its
// parents, a Python interpreter kept in such a folder (a virtual
// environment) or whose module path starts there, an environment variable
// of the configuration that points there.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::sandbox {

// Files over this size are not hashed: they are pinned by their size only,
// and said to be unpinnable.
inline constexpr std::uint64_t kMaxPinnedFileBytes = std::uint64_t{256} << 20;

// A path a server's start names that lies at or beneath a writable grant,
// with what it holds now.
struct LaunchFile {
  std::filesystem::path path;  // absolute and lexically normal, as named
  // "sha256:<hex>" for a regular file, "large:<bytes>" for one over
  // kMaxPinnedFileBytes, "folder" for a directory, "other" for anything
  // else that is there. Absent paths are not listed.
  std::string content;

  bool operator==(const LaunchFile&) const = default;
};

struct LaunchFiles {
  std::vector<LaunchFile> pinned;       // in the order named, each path once
  std::vector<std::string> unpinnable;  // one sentence each, naming the server
};

// Why a worker could have written at `path` (absolute, lexically normal):
// the grant that holds it in words, or nullopt.
using GrantTest = std::function<std::optional<std::string>(const std::filesystem::path& path)>;

// What the stdio servers of the configuration `config_text` that would
// start (not disabled, readable) run from `working_folder` with the
// client's `environment`, as far as `in_grant` holds it. A configuration
// that does not parse gives nothing: no server starts from it.
LaunchFiles mcp_launch_files(std::string_view config_text, const std::filesystem::path& working_folder,
                             const std::map<std::string, std::string>& environment,
                             const GrantTest& in_grant);

// What `path` holds now, in LaunchFile::content's words; nullopt when
// nothing is there (or it cannot be looked at: not a folder on the way).
std::optional<std::string> launch_file_content(const std::filesystem::path& path);

}  // namespace torvik::sandbox
