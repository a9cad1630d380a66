#include "tools/security/path_validator.h"

#include <system_error>

#include "platform/environment.h"
#include "platform/system_paths.h"
#include "tools/security/path_text.h"

namespace torvik::tools::security {
namespace fs = std::filesystem;
namespace {

bool is_under(const fs::path& path, const fs::path& folder) {
  return path_starts_with(path.native(), folder.native(), platform::path_separators());
}

bool under_pass_through_folder(const fs::path& resolved) {
  for (const auto& folder : platform::pass_through_folders()) {
    std::error_code ec;
    fs::path resolved_folder = fs::weakly_canonical(folder, ec);
    if (ec) resolved_folder = folder;
    // A folder that is the file-system root (HOME=/) would hold every path
    // and switch the confinement off.
    if (!resolved_folder.has_relative_path()) continue;
    if (is_under(resolved, resolved_folder)) return true;
  }
  return false;
}

}  // namespace

Result<fs::path> validate_path(const fs::path& working_dir, std::string_view path) {
  std::string expanded =
      expand_environment_variables(path, [](std::string_view name) { return platform::env::get(name); });

  fs::path expanded_path(expanded);
  fs::path candidate = expanded_path.is_absolute() ? expanded_path : working_dir / expanded_path;

  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(candidate, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "Failed to canonicalize path: " + ec.message()));

  if (under_pass_through_folder(resolved)) return resolved;

  // Text that looks relative is confined, and so is any path that this
  // platform places below the working directory: on POSIX "x:/../.." is a
  // folder "x:" in the working directory, not a drive.
  if (looks_relative(expanded) || !expanded_path.has_root_directory()) {
    fs::path root = fs::canonical(working_dir, ec);
    if (ec)
      return fail(Error::from_errno(ec.value(), "Failed to canonicalize working directory: " + ec.message()));
    if (!is_under(resolved, root)) {
      return failf(ErrorCode::Refused, "Path '{}' (expanded: '{}') is outside the working directory", path,
                   expanded);
    }
  }
  return resolved;
}

}  // namespace torvik::tools::security
