#pragma once

// The installed applications for the launch tool: the desktop entries of the
// XDG application folders, keyed by name, stored and reused for five
// minutes. Store (UWP) packages do not exist on Linux; their record kind
// stays for the launch tool's rules.
//
// The scanner has no lock of its own: its owner serialises calls.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace torvik::uia {

// A desktop entry (in place of a Start-menu shortcut).
struct Win32App {
  std::string name;
  std::string display_name;
  std::optional<std::string> executable_path;  // the entry file
  bool operator==(const Win32App&) const = default;
};

// A store application entry; nothing produces it on Linux.
struct UwpApp {
  std::string package_family_name;
  std::string package_full_name;
  std::string display_name;
  std::string description;
  std::string version;
  std::string publisher;
  std::filesystem::path install_location;
  std::optional<std::string> app_user_model_id;
  std::optional<std::filesystem::path> logo;
  bool operator==(const UwpApp&) const = default;
};

using InstalledApp = std::variant<Win32App, UwpApp>;
using InstalledApps = std::map<std::string, InstalledApp>;

// How long an inventory is reused.
inline constexpr std::chrono::seconds kAppCacheLifetime{300};

struct AppScanner {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  std::optional<InstalledApps> apps;
  std::optional<std::chrono::steady_clock::time_point> last_scan;
  Clock clock;  // empty: the steady clock
};

// The inventory: the stored one while fewer than 300 whole seconds old,
// else a new scan (stored). Never fails.
InstalledApps scan_installed_apps(AppScanner& scanner);

// The application folders in increasing precedence: the entries of
// $XDG_DATA_DIRS (default /usr/local/share:/usr/share) in reverse order,
// then $XDG_DATA_HOME (default ~/.local/share), each with "applications"
// appended.
std::vector<std::filesystem::path> application_dirs();

// Adds the displayable application entries below `directory` (recursively,
// links skipped) to `apps`, replacing entries of the same name.
void scan_application_dir(const std::filesystem::path& directory, InstalledApps& apps);

// The entry's name for the locale `lang` (a LANG value such as
// "de_DE.UTF-8@euro"), or nullopt when `text` is not a displayable
// application entry (Type=Application, not Hidden, not NoDisplay, a Name).
std::optional<std::string> desktop_entry_name(std::string_view text, std::string_view lang);

}  // namespace torvik::uia
