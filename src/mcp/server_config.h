#pragma once

// The MCP server configuration file (config/mcp_servers.json): one JSON
// object whose "mcpServers" member maps a server key to a server object.
// A server object takes one of three forms: the plain stdio form (no text
// "type": only "command" and "args" are read), the full stdio form (a text
// "type" other than the HTTP ones) and the HTTP form ("type"
// "streamable-http", "streamablehttp" or "sse", any letter case). Members of
// another JSON type than expected count as absent; unknown members are
// ignored.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/file_handle.h"
#include "utils/json.h"
#include "utils/result.h"

namespace torvik::mcp {

// Where the file is looked for: relative to the working directory.
inline constexpr std::string_view kMcpServersFile = "config/mcp_servers.json";

// The largest configuration file that is read. A configuration lies where
// anything may write it (a sandbox worker included), so a larger one is
// refused unread rather than read whole.
inline constexpr std::uint64_t kMaxMcpServersFileBytes = 1 << 20;

struct McpStdioTransport {
  std::string command = "npx";
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to the child's environment
  std::optional<std::uint64_t> timeout;    // seconds; only logged
  std::vector<std::string> auto_approve;   // only logged
  std::vector<std::string> always_allow;   // only logged
};

struct McpHttpTransport {
  std::string url;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> env;
  std::vector<std::string> allowed_paths;
  std::vector<std::string> auto_approve;
};

using McpTransportConfig = std::variant<McpStdioTransport, McpHttpTransport>;

struct McpServerConfig {
  std::string name;  // the key's part after its last "/"
  McpTransportConfig transport;
  std::string description;  // "MCP Server: " + the full key
};

// The part of `key` after its last "/" (the whole key without one).
std::string server_name_from_key(std::string_view key);

// True when the server object's "disabled" is the boolean true.
bool server_disabled(const json::Json& server);

// The configuration of the server object `server` listed under `key`. An
// HTTP form without a text "url" fails (InvalidArgument) with
// "HTTP服务器缺少URL配置".
Result<McpServerConfig> parse_server_config(std::string_view key, const json::Json& server);

// The servers of a parsed file in ascending byte order of their keys, as
// (key, server object) pairs; a missing "mcpServers", or one that is not an
// object, gives none.
std::vector<std::pair<std::string, json::Json>> configured_servers(const json::Json& file);

// The content of the configuration file `file`, open for reading and named
// `path` in messages, read from its current position. A file over
// kMaxMcpServersFileBytes (by its size, or by what a read finds) is refused
// (Refused) unread: "MCP服务器配置文件 <path> 过大 (<size> 字节，上限
// 1048576 字节)，未读取". Read errors are the OS's.
Result<std::string> read_mcp_servers_content(platform::File& file, const std::filesystem::path& path);

// Reads and parses the file at `path`. Failures: "无法读取MCP服务器配置文件"
// (the file cannot be read or is not UTF-8 text; the cause follows) and
// "无法解析MCP服务器配置文件" (not JSON; the parse error follows). A file
// over the size limit is not read (read_mcp_servers_content).
Result<json::Json> read_mcp_servers_file(const std::filesystem::path& path);

// Parses the file's content `text`, read already, with the failures of
// read_mcp_servers_file after reading.
Result<json::Json> parse_mcp_servers_text(std::string_view text);

// A "${NAME}" value (nothing before or after) replaced by the variable NAME
// of `environment` when set; any other value, or an unset name, unchanged.
std::string expand_env_value(std::string_view value, const std::map<std::string, std::string>& environment);

// The environment a stdio server starts with, as "NAME=value" entries:
// `environment` with the configured env entries (expanded by
// expand_env_value) added or in place of a variable of the same name.
std::vector<std::string> stdio_server_environment(const McpStdioTransport& config,
                                                  const std::map<std::string, std::string>& environment);

}  // namespace torvik::mcp
