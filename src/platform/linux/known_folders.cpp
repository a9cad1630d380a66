#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "platform/environment.h"

namespace torvik::platform {

std::optional<std::filesystem::path> account_home_folder() {
  // getpwuid_r: the lookup may run on several threads at once.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> user_home_folder(std::string_view user) {
  const std::string name(user);
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

Result<std::filesystem::path> profile_folder() {
  if (auto home = env::get_non_empty("HOME")) return std::filesystem::path(*home);
  if (auto home = account_home_folder()) return *home;
  return fail(ErrorCode::NotFound, "the user's profile folder is not known (HOME is not set)");
}

Result<std::filesystem::path> roaming_app_data_folder() {
  auto profile = profile_folder();
  if (!profile) return fail(std::move(profile.error()));
  return *profile / "AppData" / "Roaming";
}

std::optional<std::filesystem::path> desktop_folder_from_user_dirs(const std::filesystem::path& home,
                                                                   std::string_view user_dirs) {
  std::optional<std::filesystem::path> found;
  std::size_t pos = 0;
  while (pos < user_dirs.size()) {
    std::size_t end = user_dirs.find('\n', pos);
    if (end == std::string_view::npos) end = user_dirs.size();
    std::string_view line = user_dirs.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (line.size() >= 2 && line.front() == '"' && line.back() == '"') line = line.substr(1, line.size() - 2);
    if (line == "$HOME" || line == "$HOME/") {
      found = home;
    } else if (line.starts_with("$HOME/")) {
      found = home / std::filesystem::path(line.substr(6));
    } else if (line.starts_with('/')) {
      found = std::filesystem::path(line);
    }
  }
  return found;
}

Result<std::filesystem::path> desktop_folder() {
  JUVO_ASSIGN_OR_RETURN(std::filesystem::path home, profile_folder());
  std::ifstream in(home / ".config" / "user-dirs.dirs");
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (auto named = desktop_folder_from_user_dirs(home, text.str())) return *named;
  }
  return home / "Desktop";
}

}  // namespace torvik::platform
