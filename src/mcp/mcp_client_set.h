#pragma once

// The shared MCP client: the configured servers by name, each with its
// connection, tools and resources, behind one read-write lock. Connects and
// tool calls hold the lock exclusively for their whole exchange, so MCP tool
// calls run one at a time across all servers; listings share it.
//
// build_mcp_clients reads config/mcp_servers.json, registers and connects
// the servers one after another in ascending key order, and hands the
// client back when at least one server connected. Releasing the client
// releases every connection, which stops its server.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp/http_transport.h"
#include "mcp/protocol.h"
#include "mcp/server_config.h"
#include "mcp/server_entry.h"
#include "mcp/stdio_transport.h"
#include "tools/mcp_client.h"
#include "utils/json.h"
#include "utils/result.h"

namespace torvik::mcp {

struct McpClientOptions {
  // The configuration file; relative paths are taken from the working
  // directory.
  std::filesystem::path config_path{std::string(kMcpServersFile)};
  // The file as the caller read it already (and judged what it read): its
  // content, used as it is, or the error of reading it (NotFound: there was
  // no file, and there is none for this client whatever appears later). The
  // file is not read again.
  std::optional<Result<std::string>> config_content;
  StdioTimings stdio;
  HttpTimings http;
};

class McpClientSet final : public tools::McpClient {
 public:
  explicit McpClientSet(McpClientOptions options = {});
  ~McpClientSet() override;
  McpClientSet(const McpClientSet&) = delete;
  McpClientSet& operator=(const McpClientSet&) = delete;

  // Reads the configuration file and registers and connects every server
  // that is not disabled, in ascending key order. Returns the names of the
  // servers that connected, in connect order, each name once. A server that
  // fails to connect is logged and stays registered unconnected; an HTTP
  // entry without "url" is logged and skipped. Fails when the file cannot be
  // read ("无法读取MCP服务器配置文件") or is not JSON
  // ("无法解析MCP服务器配置文件").
  Result<std::vector<std::string>> load_mcp_servers_from_config();

  // Inserts a new, unconnected entry for `config`, replacing (and
  // releasing) an entry of the same name.
  void add_mcp_server(McpServerConfig config);

  // Connects the server registered as `name` ("未找到MCP服务器: <name>" when
  // there is none).
  Status connect_mcp_server(std::string_view name);

  // The names of the connected servers, in name order.
  std::vector<std::string> list_server_names() const;

  // Copies of a server's tools and resources, in the server's order
  // ("未找到MCP服务器: <name>" for an unknown name).
  Result<std::vector<McpTool>> server_tools(std::string_view name) const;
  Result<std::vector<McpResource>> server_resources(std::string_view name) const;

  // The server's last connect failure or failed tool call, if any.
  std::optional<std::string> last_error(std::string_view name) const;

  // Sends "tools/call" {"name": tool_name, "arguments": arguments} to the
  // connected server `server_name` and returns the reply's "result"
  // unchanged. Checks first that the server is known ("未找到MCP服务器: "),
  // connected ("MCP服务器 <name> 未连接") and lists the tool ("未找到工具: ").
  // A transport failure is logged and kept as the server's last_error. When
  // `stop` is requested the call gives up its wait at once (Aborted) and
  // releases the client.
  Result<json::Json> call_mcp_tool(std::string_view server_name, std::string_view tool_name,
                                   const json::Json& arguments, std::stop_token stop) override;

  // The same call, its result as text; a long reply of a stdio server is
  // written out as it is read, never built as a value.
  Result<tools::ToolCallText> call_mcp_tool_text(std::string_view server_name, std::string_view tool_name,
                                                 const json::Json& arguments, std::stop_token stop) override;

 private:
  using ToolReply = std::variant<json::Json, tools::ToolCallText>;
  Result<ToolReply> call_tool(std::string_view server_name, std::string_view tool_name,
                              const json::Json& arguments, std::stop_token stop, bool as_text);

  McpClientOptions options_;
  mutable std::shared_timed_mutex servers_mutex_;
  std::map<std::string, McpServerEntry, std::less<>> servers_;  // guarded by servers_mutex_
};

// Builds the client from the configuration file: the client when at least
// one server connected, else null (every failure is logged). `quiet` only
// selects log lines.
std::shared_ptr<McpClientSet> build_mcp_clients(bool quiet, McpClientOptions options = {});

}  // namespace torvik::mcp
