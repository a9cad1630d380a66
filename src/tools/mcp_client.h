#pragma once

// What the tools core needs of the MCP client: one blocking tool call on a
// named server. The MCP subsystem implements it with its connections to the
// configured servers; the tools core only declares it so that McpToolAdapter
// can forward calls without linking the MCP library.

#include <stop_token>
#include <string_view>

#include "utils/json.h"
#include "utils/result.h"

namespace torvik::tools {

class McpClient {
 public:
  virtual ~McpClient() = default;

  // Sends a JSON-RPC "tools/call" request {"name": tool_name, "arguments":
  // arguments} to the server configured as `server_name` and returns the
  // response's "result" value unchanged, or an error whose message tells the
  // cause (unknown server, unknown tool, JSON-RPC error, missing "result",
  // time-out). Blocking; when `stop` is requested the call ends early with an
  // error of kind Aborted. Thread-safe: adapters on several threads share one
  // client, which orders the calls itself.
  virtual Result<json::Json> call_mcp_tool(std::string_view server_name, std::string_view tool_name,
                                           const json::Json& arguments, std::stop_token stop) = 0;
};

}  // namespace torvik::tools
