#pragma once

// Log targets of the MCP client. Internal to this library.

#include <string_view>

namespace torvik::mcp {

// The client object, its configuration and the connects.
inline constexpr std::string_view kClientLogTarget = "torvik::core::mcp_client";
// Requests, writes and the reader of the stdio transport.
inline constexpr std::string_view kJsonRpcLogTarget = "torvik::core::mcp_json_rpc";

}  // namespace torvik::mcp
