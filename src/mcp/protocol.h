#pragma once

// The MCP records: what a server says about itself in its replies to
// "initialize", "tools/list" and "resources/list", the parameters of our own
// "initialize" request, and the client's records of one server tool
// (McpTool) and resource (McpResource).
//
// Strict readers (read_*) take a JSON object (listed keys picked out, others
// ignored, null meaning absent for optional fields) or an array with one
// element per field in declared order, and fail with a Protocol error worded
// as JSON readers word it. The lenient entry readers (*_from_list_entry)
// never fail: an unusable entry gives nullopt.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json.h"
#include "utils/result.h"

namespace torvik::mcp {

// The protocol version we speak.
inline constexpr std::string_view kMcpProtocolVersion = "2024-11-05";

// The longest message a server may send: a stdio line, an HTTP reply body
// or an event stream. Replies of many megabytes (a file, an image as text)
// fit well; past it the request fails and the connection is dropped rather
// than memory running out.
inline constexpr std::size_t kMaxMcpMessageBytes = std::size_t{256} << 20;

// The longest stdio line that is a reply to a waiting tool call: such a
// line is kept in a temporary file while it is read and its result written
// out from there, so it may be longer than kMaxMcpMessageBytes.
inline constexpr std::size_t kMaxSpooledReplyBytes = std::size_t{1} << 30;

// One element of a "tools/list" result's "tools" array: "name",
// "description" and "inputSchema" (any JSON value, required). A missing or
// null "description" reads as the empty text: servers may leave it out.
struct McpToolInfo {
  std::string name;
  std::string description;
  json::Json input_schema;
};

// One element of a "resources/list" result's "resources" array.
struct McpResourceInfo {
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;  // "mimeType"
};

// The "serverInfo" member of an "initialize" result.
struct McpServerInfo {
  std::string name;
  std::optional<std::string> version;
};

// The "capabilities" member of an "initialize" result. Each member holds its
// JSON value as sent; absent or null gives nullopt.
struct McpCapabilities {
  std::optional<json::Json> tools;
  std::optional<json::Json> resources;
  std::optional<json::Json> prompts;
};

// The "result" of the reply to "initialize". The protocol version the server
// answers is read but not compared with ours.
struct InitializeResponse {
  std::string protocol_version;  // "protocolVersion", required
  McpCapabilities capabilities;  // required
  std::optional<McpServerInfo> server_info;
};

// The client's record of one tool of one configured server.
struct McpTool {
  std::string name;
  std::string description;
  json::Json input_schema;
  std::string server_name;

  bool operator==(const McpTool&) const = default;
};

// The client's record of one resource of one configured server.
struct McpResource {
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::string server_name;

  bool operator==(const McpResource&) const = default;
};

Result<McpToolInfo> read_tool_info(const json::Json& value);
Result<McpResourceInfo> read_resource_info(const json::Json& value);
Result<McpServerInfo> read_server_info(const json::Json& value);
Result<McpCapabilities> read_capabilities(const json::Json& value);
Result<InitializeResponse> read_initialize_response(const json::Json& value);

// Reads an "initialize" result as InitializeResponse and keeps only its
// capabilities.
Result<McpCapabilities> read_initialize_capabilities(const json::Json& result);

// The lenient readers: a tool needs a text "name" and a text or missing
// "description" (missing: empty); "inputSchema" is kept as it is (a missing
// key gives an empty object). A resource needs text "uri" and "name";
// "description" and "mimeType" are kept only when they are texts.
std::optional<McpTool> tool_from_list_entry(const json::Json& entry, std::string_view server_name);
std::optional<McpResource> resource_from_list_entry(const json::Json& entry, std::string_view server_name);

// The client record of a strictly read tool or resource.
McpTool to_mcp_tool(McpToolInfo info, std::string_view server_name);
McpResource to_mcp_resource(McpResourceInfo info, std::string_view server_name);

// The parameters of our "initialize" request: protocol version, the tools,
// resources and prompts capabilities (each an empty object) and the client
// info {"name": "torvik", "version": "0.1.8"}.
json::Json initialize_params();

// The capabilities for a log line:
// "McpCapabilities { tools: Some({}), resources: None, prompts: None }".
std::string capabilities_debug(const McpCapabilities& capabilities);

}  // namespace torvik::mcp
