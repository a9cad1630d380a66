#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include "platform/environment.h"

namespace torvik::platform {

Result<std::filesystem::path> profile_folder() {
  if (auto home = env::get_non_empty("HOME")) return std::filesystem::path(*home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return std::filesystem::path(pw->pw_dir);
  }
  return fail("the user's profile folder is not known (HOME is not set)");
}

}  // namespace torvik::platform
