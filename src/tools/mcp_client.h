#pragma once

// What the tools core needs of the MCP client: one blocking tool call on a
// named server. The MCP subsystem implements it with its connections to the
// configured servers; the tools core only declares it so that McpToolAdapter
// can forward calls without linking the MCP library.

#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "utils/json.h"
#include "utils/result.h"

namespace torvik::tools {

// A "tools/call" result as the model reads it: the value written out with
// two-space indents (keys in order), and whether it says "isError": true.
struct ToolCallText {
  std::string text;
  bool is_error = false;
};

// The text of the result `value`; the value is spent.
ToolCallText tool_call_text(json::Json&& value);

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

  // The same call, its result given as text. A client that can write a
  // long reply out as text without building its value first overrides it.
  virtual Result<ToolCallText> call_mcp_tool_text(std::string_view server_name, std::string_view tool_name,
                                                  const json::Json& arguments, std::stop_token stop) {
    auto value = call_mcp_tool(server_name, tool_name, arguments, std::move(stop));
    if (!value) return std::unexpected(std::move(value).error());
    return tool_call_text(std::move(*value));
  }
};

}  // namespace torvik::tools
