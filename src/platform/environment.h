#pragma once

// The process's environment as one map, started from the environment the
// process was given. Every read of a variable in the program goes through it
// and every child process receives it as its explicit environment; setenv is
// never called, so changing it is safe while threads run. Thread-safe.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::platform::env {

// The value of `name`, or nullopt when unset. Names match exactly.
std::optional<std::string> get(std::string_view name);

// The value of `name`, or nullopt when unset or empty.
std::optional<std::string> get_non_empty(std::string_view name);

void set(std::string_view name, std::string_view value);
void unset(std::string_view name);

// Sets `name` the way Windows sets a variable: any entries whose names equal
// `name` ignoring ASCII case are replaced by this one.
void set_ignoring_case(std::string_view name, std::string_view value);

// A copy of the whole map.
std::map<std::string, std::string> snapshot();

// "NAME=value" strings for a child's environment (e.g. posix_spawn's envp).
std::vector<std::string> to_envp_strings();

// True for the variables that name a folder of the user or the system and
// may be expanded in a path a tool is given (Windows: USERPROFILE, APPDATA,
// TEMP, ...; Linux: HOME, TMPDIR, PWD, XDG_*_HOME, XDG_RUNTIME_DIR). Other
// variables may hold secrets and are never expanded into such a path.
bool is_path_variable(std::string_view name);

// Replaces the whole map (tests restore a snapshot with this).
void replace_all(std::map<std::string, std::string> entries);

}  // namespace torvik::platform::env
