#pragma once

// Log targets of the system tools. Internal to this library.

#include <string_view>

namespace torvik::tools::system {

// The shell tool, its process handling and its background sessions.
inline constexpr std::string_view kShellLogTarget = "torvik::tools::categories::system::shell_tools";
// The bash_output and kill_bash tools.
inline constexpr std::string_view kBashOutputLogTarget =
    "torvik::tools::categories::system::bash_output_tool";

}  // namespace torvik::tools::system
