#pragma once

// What the stdio servers of an MCP configuration run, as far as a sandbox
// worker could have changed it. A server runs outside any sandbox, so an
// approval of the configuration covers what its start runs that lies where
// a worker writes, and says plainly what it does not cover.
//
// One function, classify_launch, reads a server's start (its program, its
// arguments, its environment, its working folder) and tells each part of it
// apart:
//   - what runs as code, named by a path: the program (as the PATH of the
//     server's environment finds it), the interpreter its "#!" line names,
//     the script a known runtime (a shell, node, python) is given, a preload
//     given as a path (node -r/--import/--loader, also in NODE_OPTIONS) and
//     a file of settings the runtime reads (node --env-file, bun's, deno's
//     and uv's), whose variables are read as the start's own environment.
//     These are pinned by what they hold now.
//   - other paths the command line names: arguments of the script or of a
//     program juvo does not know (data the server reads or writes, such as
//     "--db-path ./data.db"). These are named as not pinned: the server may
//     write them itself, so a change of them never asks again.
//   - what juvo cannot tell: a shell's -c text (and the commands after an
//     eval or a sourced file in one), -e/-c code, a module name
//     the runtime resolves (node srv, python -m), a preload by URL or bare
//     name, a package manager's script or packages, a relative PYTHONPATH
//     or NODE_PATH entry, a folder given as the script, a program that PATH
//     could find first in a grant. These are said to be "cannot be pinned",
//     never silently taken as safe.
//
// mcp_launch_files applies the writable grants to those parts: what runs is
// pinned where a grant holds it, other paths in a grant are named as not
// pinned, and what cannot be told is said when a grant holds the folder
// that decides it (or always, when no folder does).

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

// A path a server's start runs that lies at or beneath a writable grant,
// with what it holds now.
struct LaunchFile {
  // Absolute, as the kernel reaches it: links followed, ".." taken after
  // them.
  std::filesystem::path path;
  // "sha256:<hex>" for a regular file, "large:<bytes>" for one over
  // kMaxPinnedFileBytes, "folder" for a directory, "other" for anything
  // else that is there. Absent paths are not listed.
  std::string content;

  bool operator==(const LaunchFile&) const = default;
};

struct LaunchFiles {
  std::vector<LaunchFile> pinned;  // in the order named, each path once
  // The folders and links the way to what runs passes through, where a
  // worker could put something else in their place (their folder lies in a
  // grant): a folder is pinned as a folder, a link by what it names. A
  // folder that was not recorded is no change (what runs through it is
  // pinned itself); anything else that differs is.
  std::vector<LaunchFile> passed;
  // Files outside every grant that are pinned all the same, one sentence
  // each naming the server: another name of the file (a hard link) may lie
  // in a grant.
  std::vector<std::string> linked;
  // The files of `pinned` that no grant holds, pinned for such a name.
  std::vector<std::filesystem::path> linked_files;
  // Paths the start would run, in a grant, with nothing there now: an
  // approval that recorded one of them with a content no longer holds.
  std::vector<std::filesystem::path> missing;
  // Other paths in a grant (not code to run), one sentence each naming the
  // server: not pinned, and never asked about again.
  std::vector<std::string> unpinned;
  // What cannot be pinned, one sentence each, naming the server.
  std::vector<std::string> unpinnable;

  bool operator==(const LaunchFiles&) const = default;
};

// A server's start as the client makes it.
struct LaunchForm {
  std::string command;
  std::vector<std::string> args;
  // The server's whole environment ("NAME=value"): the client's with the
  // configured entries added.
  std::vector<std::string> environment;
  // The entries the configuration adds, expanded.
  std::map<std::string, std::string> configured_env;
  std::filesystem::path working_folder;  // absolute, lexically normal
};

// What one part of a start is to an approval.
enum class LaunchRole {
  Runs,     // code the start runs, named by `path`
  Other,    // a path named on the command line that is not code to run
  Unknown,  // juvo cannot tell what runs: `what` says why
  Passes,   // a folder or link the way to a path of the start passes through
};

struct LaunchPart {
  LaunchRole role;
  // Runs, Other and Passes: the path (absolute, as the kernel reaches it;
  // Passes: the folder or link itself). Unknown: unused.
  std::filesystem::path path;
  // Other: how the command line names the path ("参数"). Unknown: what
  // cannot be told, in words.
  std::string what;
  // Unknown: the folders or files whose content decides what runs; the
  // part matters when a grant holds one of them. Empty: it matters always
  // (what runs cannot be told at all).
  std::vector<std::filesystem::path> places;

  bool operator==(const LaunchPart&) const = default;
};

// How much reading one configuration may take: every word part, folder
// looked at, command and start read is a step. A start that would take more
// is read up to there, and the rest is said to be "cannot be pinned": a
// long configuration is named, never a stall.
inline constexpr std::size_t kMaxLaunchSteps = 400000;

// How many bytes of files the approval of one configuration hashes in all;
// files past it are not pinned, and said so.
inline constexpr std::uint64_t kMaxHashedBytes = std::uint64_t{1} << 30;

// The parts of the start `form`, in the order the start names them. Reads
// the file system only to find the program, read a "#!" line, follow the
// links of what is named and tell files, folders and absent names apart.
// Never fails: what it cannot read is a part it cannot tell.
std::vector<LaunchPart> classify_launch(const LaunchForm& form);

// Why a worker could have written at `path` (absolute, lexically normal):
// the grant that holds it in words, or nullopt.
using GrantTest = std::function<std::optional<std::string>(const std::filesystem::path& path)>;

// Why a file system (a device number, st_dev) may hold a name in a grant:
// the grant on it in words, or nullopt.
using DeviceTest = std::function<std::optional<std::string>(std::uint64_t device)>;

// Why the file at `path`, though no grant holds it, may be changed through
// a name in one: it is a regular file with more than one name (hard links),
// this process may write it, and `grant_device` names a grant on its file
// system; nullopt otherwise.
std::optional<std::string> linked_name_in_grant(const std::filesystem::path& path,
                                                const DeviceTest& grant_device);

// What the stdio servers of the configuration `config_text` that would
// start (not disabled, readable) run from `working_folder` with the
// client's `environment`, as far as `in_grant` holds it. A file that runs
// outside the grants, has more than one name (hard links) and lies on a
// file system `grant_device` names, and that this process may write, is
// pinned too: a worker could change it through a name in its grant. A
// configuration that does not parse gives nothing: no server starts from it.
LaunchFiles mcp_launch_files(std::string_view config_text, const std::filesystem::path& working_folder,
                             const std::map<std::string, std::string>& environment, const GrantTest& in_grant,
                             const DeviceTest& grant_device = nullptr);

// What an approval records of `files`: the pinned files, then the folders
// and links passed.
std::vector<LaunchFile> launch_record(const LaunchFiles& files);

// The paths of `now` that differ from what an approval recorded
// (`approved`): pinned with another content or not recorded then, passed
// with another content (or, not a folder, not recorded then), or recorded
// then and gone now; in the order named.
std::vector<std::filesystem::path> changed_since(const std::vector<LaunchFile>& approved,
                                                 const LaunchFiles& now);

// The words `env -S` makes of `text`, as env splits it: blanks part words,
// '...' keeps its text, "..." keeps it but for backslash escapes, ${NAME}
// is NAME's value in `environment` ("NAME=value" entries; empty when
// unset), a word that starts with '#' ends the text, as does \c. Nullopt
// where env refuses the text (an unknown escape, a '$' without '{', an open
// quote): then it starts nothing.
std::optional<std::vector<std::string>> env_split_string(std::string_view text,
                                                         const std::vector<std::string>& environment);

// What `path` holds now, in LaunchFile::content's words; nullopt when
// nothing is there (or it cannot be looked at: not a folder on the way).
std::optional<std::string> launch_file_content(const std::filesystem::path& path);

}  // namespace torvik::sandbox
