#pragma once

// Rebuilding the environment from the persistent store, so that a
// long-running process (and every command it starts later) sees variables
// the user or an installer changed after the process started.

#include <map>
#include <string>

#include "platform/environment_source.h"

namespace torvik::config {

using EnvironmentMap = std::map<std::string, std::string>;

// Reads the machine values, then the user values (user wins), merges the two
// search paths into one de-duplicated "Path" joined with `path_separator`,
// expands %NAME% references in four passes, adds the essential variables from
// the process when missing and removes entries that are not valid variables.
// Never fails: unreadable keys are skipped and the map may be empty.
// Process variables are read from the environment map.
EnvironmentMap refresh_environment(platform::EnvironmentSource& source, char path_separator = ';');

// The same over this machine's source.
EnvironmentMap refresh_environment_from_registry();

// Sets every entry in the process environment map, replacing variables whose
// names equal an entry's ignoring ASCII case; an empty map changes nothing.
void apply_environment(const EnvironmentMap& entries);

}  // namespace torvik::config
