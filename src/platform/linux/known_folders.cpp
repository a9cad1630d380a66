#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/environment.h"

namespace torvik::platform {

Result<std::filesystem::path> profile_folder() {
  if (auto home = env::get_non_empty("HOME")) return std::filesystem::path(*home);
  // getpwuid_r: the lookup may run on several threads at once.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return fail(ErrorCode::NotFound, "the user's profile folder is not known (HOME is not set)");
}

Result<std::filesystem::path> roaming_app_data_folder() {
  auto profile = profile_folder();
  if (!profile) return fail(std::move(profile.error()));
  return *profile / "AppData" / "Roaming";
}

}  // namespace torvik::platform
