#pragma once

// Folders that the file-access guards treat specially on this platform.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::platform {

// Folders under which a tool path is accepted without the working-directory
// confinement: the user's own folders and a few shared ones (Windows: the
// user profile, C:\Users, C:\ProgramData, C:\Windows\Temp; Linux: the
// profile folder, $HOME). Folders that cannot be determined are left out.
// Reads the process environment map; thread-safe.
std::vector<std::filesystem::path> pass_through_folders();

// Lower-case prefixes of this platform's native system locations, beyond the
// Windows locations the guards always know (Linux: /etc, /usr, /bin, /sbin,
// /boot, /lib, /lib64, /lib32, /proc, /sys, /dev, /var, /run). A path is under one when it equals it or
// continues it after a separator.
const std::vector<std::string>& system_path_prefixes();

// The characters that separate path components in native paths
// (Linux "/"; Windows "\\/").
std::string_view path_separators();

}  // namespace torvik::platform
