#pragma once

// The one path check of every file tool: it turns the path a model gave into
// the path the tool is to use, or refuses it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_handle.h"
#include "utils/result.h"

namespace torvik::tools::security {

// Validates `path` for a tool working in `working_dir`:
// 0. a path containing a NUL character is refused: the file system would
//    stop at the NUL while messages show the whole text;
// 1. environment variables are expanded (see expand_environment_variables);
// 2. a relative result is joined to `working_dir`;
// 3. the longest existing leading part is resolved with links followed and
//    the rest normalised lexically ("." and ".."), so paths that do not
//    exist yet are accepted;
// 4. a resolved path under one of the platform's pass-through folders (the
//    user's own folders) is returned; a pass-through folder that resolves
//    to the file-system root is ignored;
// 5. a path that looks relative (looks_relative on the expanded text), or
//    that the platform resolves below the working directory (no root
//    directory: on POSIX this includes drive-looking text such as "x:/.."),
//    must resolve inside the resolved working directory.
// Fails with "Path contains a NUL character: '<path, NUL shown as \0>'",
// "Failed to canonicalize path: <cause>" (for example a link
// cycle), "Failed to canonicalize working directory: <cause>", or
// "Path '<path>' (expanded: '<expanded>') is outside the working directory".
// Reads the environment map and the file system; changes nothing.
// Thread-safe.
Result<std::filesystem::path> validate_path(const std::filesystem::path& working_dir, std::string_view path);

// validate_path's verdict with where the path may be opened.
struct CheckedPath {
  // The path to use: what validate_path returns.
  std::filesystem::path path;
  // The folder the path was confined to, and the path below it: the resolved
  // working directory when the working-directory rule (step 5) kept the path
  // inside it, else the resolved pass-through folder the path lies under.
  // Empty for a path accepted outside those folders (an absolute path).
  std::filesystem::path folder;
  std::filesystem::path below;
  // For a path accepted outside those folders: the identities of its parent
  // folder and of the file itself (links followed) when they existed at the
  // check, so that what is opened later can be compared with what was judged.
  std::optional<platform::FileIdentity> parent_identity;
  std::optional<platform::FileIdentity> identity;
  // The path as received and as expanded, for the refusal below.
  std::string received;
  std::string expanded;

  bool confined() const { return !folder.empty(); }

  // The refusal for a confined path that turns out, when opened, to lead out
  // of its folder (a link swapped in since the check): the message of a path
  // outside the working directory.
  Error outside_error() const;
};

// validate_path with its verdict's confinement (see CheckedPath). Same
// failures. Reads the file system; thread-safe.
Result<CheckedPath> check_path(const std::filesystem::path& working_dir, std::string_view path);

// The path that `path` (joined to `working_dir` when relative) leads to when
// its links are followed (a link whose target is missing too; the rest of
// the path as written), when that leaves the working
// directory through a link: "slash_link/etc" with slash_link -> / gives
// "/etc". Nullopt when following the links changes nothing beyond "." and
// "..", when the result stays inside the working directory, when the path
// holds a NUL, or when it cannot be resolved. Reads the file system; thread-safe.
std::optional<std::filesystem::path> resolved_outside(const std::filesystem::path& working_dir,
                                                      std::string_view path);

}  // namespace torvik::tools::security
