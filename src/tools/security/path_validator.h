#pragma once

// The one path check of every file tool: it turns the path a model gave into
// the path the tool is to use, or refuses it.

#include <filesystem>
#include <string_view>

#include "utils/result.h"

namespace torvik::tools::security {

// Validates `path` for a tool working in `working_dir`:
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
// Fails with "Failed to canonicalize path: <cause>" (for example a link
// cycle), "Failed to canonicalize working directory: <cause>", or
// "Path '<path>' (expanded: '<expanded>') is outside the working directory".
// Reads the environment map and the file system; changes nothing.
// Thread-safe.
Result<std::filesystem::path> validate_path(const std::filesystem::path& working_dir, std::string_view path);

}  // namespace torvik::tools::security
