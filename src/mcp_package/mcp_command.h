#pragma once

// The parsed verb of `juvo mcp <verb> [argument]`, as the command line hands
// it to handle_mcp_command.

#include <string>

namespace torvik::mcp_package {

struct McpCommand {
  enum class Verb { List, Search, Install, Uninstall, Start, Stop, Status };
  Verb verb = Verb::List;
  std::string query;       // Search
  std::string package_id;  // Install, Uninstall, Start, Stop
};

}  // namespace torvik::mcp_package
