#pragma once

// The start scripts of an installed package: `start.bat` for Windows and
// `start.sh`, which the launcher runs with /bin/sh on this machine. Both
// set the launch configuration's environment variables (sorted by key),
// change to the script's own folder and then to the working folder when one
// is set, and run the command line verbatim: the package's command followed
// by its arguments joined by single blanks (running it is the job). Values
// are written as data: quoted in start.bat, single-quoted in start.sh.

#include <filesystem>
#include <string>

#include "mcp_package/package.h"

namespace torvik::mcp_package {

// Refuses, before anything is fetched, a configuration the scripts could not
// carry as data (InvalidArgument): a key that is not [A-Za-z_][A-Za-z0-9_]*
// ("Invalid environment variable name in launch_config: <key>"), a value
// holding '"', CR, LF or NUL ("Invalid value in launch_config for <key>";
// the value is never shown) or such a working folder ("Invalid working_dir
// in launch_config").
Status check_launch_config(const LaunchConfig& config);

// The scripts' texts; every line ends with "\n". The configuration must
// have passed check_launch_config.
std::string start_bat_text(const LaunchConfig& config);
std::string start_sh_text(const LaunchConfig& config);

inline constexpr const char* kStartBat = "start.bat";
inline constexpr const char* kStartSh = "start.sh";

}  // namespace torvik::mcp_package
