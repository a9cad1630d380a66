#pragma once

// What the client keeps per configured server.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mcp/http_transport.h"
#include "mcp/protocol.h"
#include "mcp/server_config.h"
#include "mcp/stdio_transport.h"

namespace torvik::mcp {

// A server's live connection: none, a stdio server, or an HTTP server
// reached through McpHttpClient or McpSseClient.
using McpConnection = std::variant<std::monostate, std::unique_ptr<StdioConnection>,
                                   std::unique_ptr<McpHttpClient>, std::unique_ptr<McpSseClient>>;

struct McpServerEntry {
  McpConnection connection;
  McpServerConfig config;
  std::vector<McpTool> tools;  // in the server's order
  std::vector<McpResource> resources;
  // The last connect failure or failed tool call; a successful connect
  // clears it.
  std::optional<std::string> last_error;
  bool connected = false;
};

}  // namespace torvik::mcp
