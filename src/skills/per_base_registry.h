#pragma once

// The process-wide registries (skills, cheat sheets) are loaded once on
// first use from the base directory. They are kept per base directory, so
// that a process whose profile folder changes (as each test's temporary home
// does) never reads the files of an earlier one; a user's process has one
// base directory, hence one registry of each kind.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config/paths.h"
#include "utils/result.h"

namespace torvik::skills::detail {

// The registry `load` built for the current base directory, built on the
// first call for that directory; concurrent first callers wait for one load.
// Registries stay for the rest of the process, so the references handed out
// stay valid.
template <class Registry>
const Registry& per_base_registry(std::unique_ptr<Registry> (*load)(const Result<std::filesystem::path>&)) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Registry>, std::less<>> registries;
  const Result<std::filesystem::path> base = config::base_dir();
  const std::string key = base ? base->string() : std::string();
  std::lock_guard lock(mutex);
  std::unique_ptr<Registry>& registry = registries[key];
  if (!registry) registry = load(base);
  return *registry;
}

}  // namespace torvik::skills::detail
