#pragma once

// Well-known per-user folders.

#include <filesystem>
#include <optional>
#include <string_view>

#include "utils/result.h"

namespace torvik::platform {

// The current user's profile folder (Windows: FOLDERID_Profile; Linux: $HOME
// from the process environment map, else the password database entry).
Result<std::filesystem::path> profile_folder();

// The current user's home folder as the account database gives it, whatever
// HOME says; none when the database has no entry or no folder for the user.
std::optional<std::filesystem::path> account_home_folder();

// The home folder of the account named `user` as the account database gives
// it ("~user" in a shell); none when it has no such account or no folder.
std::optional<std::filesystem::path> user_home_folder(std::string_view user);

// The current user's roaming application-data folder (Windows:
// FOLDERID_RoamingAppData; Linux: <profile>/AppData/Roaming, beside the
// base directory's <profile>/AppData/Local). Fails when the profile folder
// is not known.
Result<std::filesystem::path> roaming_app_data_folder();

// The current user's desktop folder (Windows: FOLDERID_Desktop; Linux:
// XDG_DESKTOP_DIR of <profile>/.config/user-dirs.dirs with $HOME expanded,
// else <profile>/Desktop). Fails when the profile folder is not known. The
// folder need not exist.
Result<std::filesystem::path> desktop_folder();

// The desktop folder that the text of a user-dirs.dirs file names under
// `home`: the value of its XDG_DESKTOP_DIR line when it is "$HOME",
// "$HOME/..." or an absolute path; nullopt otherwise.
std::optional<std::filesystem::path> desktop_folder_from_user_dirs(const std::filesystem::path& home,
                                                                   std::string_view user_dirs);

// The name of this platform as package records list it ("Windows", "Linux").
// The extension (lower case, without the dot) of the desktop's shortcut
// files: shell links on Windows, desktop entries on Linux.
#if defined(_WIN32)
inline constexpr std::string_view kPlatformName = "Windows";
inline constexpr std::string_view kShortcutExtension = "lnk";
#else
inline constexpr std::string_view kPlatformName = "Linux";
inline constexpr std::string_view kShortcutExtension = "desktop";
#endif

}  // namespace torvik::platform
