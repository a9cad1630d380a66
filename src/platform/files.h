#pragma once

// File operations whose guarantees depend on the OS: whole-file replacement
// and owner-only permissions.

#include <filesystem>
#include <string_view>

#include "utils/result.h"

namespace torvik::platform {

enum class FileAccess {
  Default,   // the process umask decides
  UserOnly,  // readable and writable by the owner alone (files holding secrets)
};

// Writes `data` to a temporary file in the same folder as `path`, flushes it
// to disk and renames it over `path`, so readers see the old or the new file,
// never a part. When `path` is a symbolic link to an existing file, that
// file is replaced and the link kept. With UserOnly the file is created with
// owner-only rights before any byte is written.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data,
                         FileAccess access = FileAccess::Default);

}  // namespace torvik::platform
