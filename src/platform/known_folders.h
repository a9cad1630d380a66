#pragma once

// Well-known per-user folders.

#include <filesystem>

#include "utils/result.h"

namespace torvik::platform {

// The current user's profile folder (Windows: FOLDERID_Profile; Linux: $HOME
// from the process environment map, else the password database entry).
Result<std::filesystem::path> profile_folder();

}  // namespace torvik::platform
