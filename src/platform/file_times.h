#pragma once

// The times the file system keeps for a file.

#include <chrono>
#include <filesystem>
#include <optional>

#include "utils/result.h"

namespace torvik::platform {

struct FileTimes {
  // Nullopt where the file system does not tell.
  std::optional<std::chrono::system_clock::time_point> modified;
  std::optional<std::chrono::system_clock::time_point> created;
};

// The times of the file at `path` (a symbolic link is followed). Fails with
// the OS error when the file cannot be examined.
Result<FileTimes> file_times(const std::filesystem::path& path);

}  // namespace torvik::platform
