#pragma once

// Well-known per-user folders.

#include <filesystem>
#include <string_view>

#include "utils/result.h"

namespace torvik::platform {

// The current user's profile folder (Windows: FOLDERID_Profile; Linux: $HOME
// from the process environment map, else the password database entry).
Result<std::filesystem::path> profile_folder();

// The current user's roaming application-data folder (Windows:
// FOLDERID_RoamingAppData; Linux: <profile>/AppData/Roaming, beside the
// base directory's <profile>/AppData/Local). Fails when the profile folder
// is not known.
Result<std::filesystem::path> roaming_app_data_folder();

// The name of this platform as package records list it ("Windows", "Linux").
#if defined(_WIN32)
inline constexpr std::string_view kPlatformName = "Windows";
#else
inline constexpr std::string_view kPlatformName = "Linux";
#endif

}  // namespace torvik::platform
