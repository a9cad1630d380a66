#pragma once

// Pure text operations on paths as tools receive them, in either Windows form
// (drive letters, backslashes, %VAR%) or POSIX form, independent of the
// platform the program runs on. No file-system access; thread-safe.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace torvik::tools::security {

// Looks up an environment variable by name; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Expands environment variables in three passes, each over the result of the
// previous one: "%NAME%", then "${NAME}", then "$NAME" (NAME a letter or "_"
// followed by letters, digits and "_"). A variable that is not set, or whose
// value is not valid UTF-8, leaves its reference as written.
std::string expand_environment_variables(std::string_view path, const EnvironmentLookup& lookup);

// True when an expanded path is to be confined to the working directory: it
// does not start with "/", "C:\", "D:\", "E:\" or "F:\", and its second
// character is not ":".
bool looks_relative(std::string_view expanded);

// True when every component of `prefix` equals the leading component of
// `path` at the same place. Components are separated by any character of
// `separators`; a drive ("X:") and the root are components of their own and
// empty components are skipped. Drive letters compare without regard to
// case, every other component exactly.
bool path_starts_with(std::string_view path, std::string_view prefix, std::string_view separators);

// An absolute path with "." and ".." resolved and repeated separators
// collapsed, without touching the file system; ".." at the root stays at the
// root. Drive paths ("C:\..." or "C:/...") come back with backslashes, POSIX
// paths ("/...") with slashes; any other text is returned unchanged.
std::string normalize_absolute_lexically(std::string_view path);

}  // namespace torvik::tools::security
