#pragma once

// The package manager behind `juvo mcp`: one per command, holding the
// registry, the installer and the launcher; it carries out one verb and
// prints its result lines. Nothing of it outlives the command but the
// installed folders and the download cache.

#include <filesystem>
#include <string>
#include <string_view>

#include "mcp_package/installer.h"
#include "mcp_package/launcher.h"
#include "mcp_package/mcp_command.h"
#include "mcp_package/registry.h"
#include "utils/result.h"

namespace torvik::mcp_package {

// The registry service's address. No registry exists for these packages:
// the host is a reserved name that never resolves, so every command falls
// back to the built-in list at once and no real host is asked.
inline constexpr std::string_view kRegistryBaseUrl = "https://mcp-registry.invalid/api/v1";

// <roaming application data>/torvik/mcp-packages, or ./torvik/mcp-packages
// when the roaming folder is not known.
std::filesystem::path package_root_folder();

class PackageManager {
 public:
  // Builds the registry, the installer (creating `installed` and
  // `downloads` under `package_root`, failures ignored) and the launcher.
  explicit PackageManager(std::filesystem::path package_root = package_root_folder(),
                          std::string registry_base_url = std::string(kRegistryBaseUrl),
                          LauncherTimings timings = {});

  // Fills the catalogue and reads the installed folder (its OS error ends
  // the command).
  Status initialize_manager();

  // Prints the verb's first line, carries it out and prints its result
  // lines. The first line is printed even when the verb then fails.
  Status run_verb(const McpCommand& command);

  Status install_verb(const std::string& package_id);
  Status uninstall_verb(const std::string& package_id);

  PackageRegistry& registry() { return registry_; }
  ServerLauncher& launcher() { return launcher_; }

 private:
  PackageRegistry registry_;
  PackageInstaller installer_;
  ServerLauncher launcher_;
};

// The `mcp` subcommand: a fresh manager, initialised, one verb.
Status handle_mcp_command(const McpCommand& command);

}  // namespace torvik::mcp_package
