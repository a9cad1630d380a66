#include "tools/security/path_validator.h"

#include <deque>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/environment.h"
#include "platform/system_paths.h"
#include "tools/security/path_text.h"

namespace torvik::tools::security {
namespace fs = std::filesystem;
namespace {

bool is_under(const fs::path& path, const fs::path& folder) {
  return path_starts_with(path.native(), folder.native(), platform::path_separators());
}

// The resolved pass-through folder `resolved` lies under, if any.
std::optional<fs::path> pass_through_folder_of(const fs::path& resolved) {
  for (const auto& folder : platform::pass_through_folders()) {
    std::error_code ec;
    fs::path resolved_folder = fs::weakly_canonical(folder, ec);
    if (ec) resolved_folder = folder;
    // A folder that is the file-system root (HOME=/) would hold every path
    // and switch the confinement off.
    if (!resolved_folder.has_relative_path()) continue;
    if (is_under(resolved, resolved_folder)) return resolved_folder;
  }
  return std::nullopt;
}

// `path` below `folder` (which it lies under, as is_under tells).
fs::path below(const fs::path& path, const fs::path& folder) {
  fs::path rest = path.lexically_relative(folder);
  return rest == "." ? fs::path() : rest;
}

Error outside_message(std::string_view path, std::string_view expanded) {
  return Error(ErrorCode::Refused,
               fmt::format("Path '{}' (expanded: '{}') is outside the working directory", path, expanded));
}

std::optional<platform::FileIdentity> identity_of(const fs::path& path) {
  auto identity = platform::file_identity(path);
  if (!identity) return std::nullopt;
  return *identity;
}

// The path as messages show it: a NUL becomes the two characters "\0".
std::string printable(std::string_view path) {
  std::string shown;
  for (char c : path) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return shown;
}

// Hops through links before a path counts as a cycle, as the kernel's limit.
constexpr int kMaxLinkHops = 40;

// `absolute` with every link followed, one component at a time, including a
// link whose target does not exist (a write through it creates the target);
// components past the first missing one are taken as written. Nullopt for a
// link cycle or a component that cannot be examined.
std::optional<fs::path> follow_links(const fs::path& absolute) {
  const fs::path components = absolute.relative_path();
  std::deque<fs::path> rest(components.begin(), components.end());
  fs::path current = absolute.root_path();
  int hops = 0;
  while (!rest.empty()) {
    fs::path component = std::move(rest.front());
    rest.pop_front();
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      current = current.parent_path();
      continue;
    }
    fs::path next = current / component;
    std::error_code ec;
    auto status = fs::symlink_status(next, ec);
    if (ec && status.type() != fs::file_type::not_found) return std::nullopt;
    if (!fs::is_symlink(status)) {
      current = std::move(next);
      continue;
    }
    if (++hops > kMaxLinkHops) return std::nullopt;
    fs::path target = fs::read_symlink(next, ec);
    if (ec) return std::nullopt;
    const fs::path target_components = target.relative_path();
    rest.insert(rest.begin(), target_components.begin(), target_components.end());
    if (target.has_root_directory()) current = target.root_path();
  }
  return current;
}

}  // namespace

Result<CheckedPath> check_path(const fs::path& working_dir, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return failf(ErrorCode::Refused, "Path contains a NUL character: '{}'", printable(path));
  }
  std::string expanded =
      expand_environment_variables(path, [](std::string_view name) { return platform::env::get(name); });

  fs::path expanded_path(expanded);
  fs::path candidate = expanded_path.is_absolute() ? expanded_path : working_dir / expanded_path;

  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(candidate, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "Failed to canonicalize path: " + ec.message()));

  CheckedPath checked;
  checked.path = resolved;
  checked.received = std::string(path);
  checked.expanded = expanded;
  auto confine_to = [&](const fs::path& folder) {
    checked.folder = folder;
    checked.below = below(resolved, folder);
    return checked;
  };
  std::optional<fs::path> pass_through = pass_through_folder_of(resolved);

  // Text that looks relative is confined, and so is any path that this
  // platform places below the working directory: on POSIX "x:/../.." is a
  // folder "x:" in the working directory, not a drive.
  if (looks_relative(expanded) || !expanded_path.has_root_directory()) {
    fs::path root = fs::canonical(working_dir, ec);
    if (ec) {
      if (pass_through) return confine_to(*pass_through);
      return fail(Error::from_errno(ec.value(), "Failed to canonicalize working directory: " + ec.message()));
    }
    if (is_under(resolved, root)) return confine_to(root);
    if (pass_through) return confine_to(*pass_through);
    return fail(outside_message(path, expanded));
  }
  if (pass_through) return confine_to(*pass_through);
  checked.parent_identity = identity_of(resolved.parent_path());
  checked.identity = identity_of(resolved);
  return checked;
}

Result<fs::path> validate_path(const fs::path& working_dir, std::string_view path) {
  JUVO_ASSIGN_OR_RETURN(CheckedPath checked, check_path(working_dir, path));
  return std::move(checked.path);
}

Error CheckedPath::outside_error() const { return outside_message(received, expanded); }

std::optional<fs::path> resolved_outside(const fs::path& working_dir, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path written(path);
  std::error_code ec;
  fs::path candidate = fs::absolute(written.is_absolute() ? written : working_dir / written, ec);
  if (ec) return std::nullopt;
  auto resolved = follow_links(candidate);
  if (!resolved || *resolved == candidate.lexically_normal()) return std::nullopt;
  fs::path root = fs::weakly_canonical(working_dir, ec);
  if (!ec && is_under(*resolved, root)) return std::nullopt;
  return resolved;
}

}  // namespace torvik::tools::security
