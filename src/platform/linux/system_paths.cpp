#include "platform/system_paths.h"

#include "platform/known_folders.h"

namespace torvik::platform {

std::vector<std::filesystem::path> pass_through_folders() {
  std::vector<std::filesystem::path> folders;
  if (auto home = profile_folder()) folders.push_back(std::move(*home));
  return folders;
}

const std::vector<std::string>& system_path_prefixes() {
  static const std::vector<std::string> prefixes = {
      "/etc",   "/usr",  "/bin", "/sbin", "/boot", "/lib", "/lib64",
      "/lib32", "/proc", "/sys", "/dev",  "/var",  "/run",
  };
  return prefixes;
}

std::string_view path_separators() { return "/"; }

}  // namespace torvik::platform
