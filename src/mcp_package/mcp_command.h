#pragma once

// The parsed verb of `juvo mcp <verb> [argument]`, as the command line hands
// it to handle_mcp_command.

#include <string>
#include <variant>

namespace torvik::mcp_package {

struct McpList {};
struct McpSearch {
  std::string query;
};
struct McpInstall {
  std::string package_id;
};
struct McpUninstall {
  std::string package_id;
};
struct McpStart {
  std::string package_id;
};
struct McpStop {
  std::string package_id;
};
struct McpStatus {};
using McpCommand = std::variant<McpList, McpSearch, McpInstall, McpUninstall, McpStart, McpStop, McpStatus>;

}  // namespace torvik::mcp_package
