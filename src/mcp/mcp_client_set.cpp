#include "mcp/mcp_client_set.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "mcp/log_redaction.h"
#include "mcp/log_targets.h"
#include "platform/environment.h"
#include "utils/log.h"

namespace torvik::mcp {

using json::Json;

namespace {

constexpr std::string_view kAppBuilderLogTarget = "juvo::app_builder";
constexpr auto kLockTick = std::chrono::milliseconds(50);

// Takes `lock` (shared or exclusive), giving up (false) when `stop` is
// requested first.
template <class Lock>
bool lock_unless_stopped(Lock& lock, const std::stop_token& stop) {
  while (!lock.try_lock_for(kLockTick)) {
    if (stop.stop_requested()) return false;
  }
  return true;
}

Error aborted_call() { return Error(ErrorCode::Aborted, "请求已取消: tools/call"); }

Error server_not_found(std::string_view name) {
  return Error(ErrorCode::NotFound, "未找到MCP服务器: " + std::string(name));
}

}  // namespace

McpClientSet::McpClientSet(McpClientOptions options) : options_(std::move(options)) {}

McpClientSet::~McpClientSet() { log::debug(kClientLogTarget, "MCP客户端正在清理资源"); }

Result<std::vector<std::string>> McpClientSet::load_mcp_servers_from_config() {
  log::info(kClientLogTarget, "从配置文件加载MCP服务器");
  JUVO_ASSIGN_OR_RETURN(const Json file, [&]() -> Result<Json> {
    if (!options_.config_content) return read_mcp_servers_file(options_.config_path);
    if (!*options_.config_content) {
      return fail(Error(options_.config_content->error()).context("无法读取MCP服务器配置文件"));
    }
    return parse_mcp_servers_text(**options_.config_content);
  }());
  std::vector<std::string> connected;
  for (const auto& [key, server] : configured_servers(file)) {
    if (server_disabled(server)) {
      log::debug(kClientLogTarget, "跳过已禁用的MCP服务器: {}", key);
      continue;
    }
    auto config = parse_server_config(key, server);
    if (!config) {
      log::error(kClientLogTarget, "跳过MCP服务器 {}: {}", key, config.error().to_string());
      continue;
    }
    const std::string name = config->name;
    add_mcp_server(std::move(*config));
    if (auto connect = connect_mcp_server(name); !connect) {
      log::error(kClientLogTarget, "连接MCP服务器 {} 失败: {}", name, connect.error().to_string());
      continue;
    }
    log::info(kClientLogTarget, "成功连接到MCP服务器: {}", name);
    if (std::find(connected.begin(), connected.end(), name) == connected.end()) connected.push_back(name);
  }
  log::info(kClientLogTarget, "成功连接到 {} 个MCP服务器", connected.size());
  return connected;
}

void McpClientSet::add_mcp_server(McpServerConfig config) {
  log::info(kClientLogTarget, "注册MCP服务器: {}", config.name);
  const std::string name = config.name;
  McpServerEntry replaced;
  {
    std::unique_lock lock(servers_mutex_);
    McpServerEntry& entry = servers_[name];
    replaced = std::move(entry);
    entry = McpServerEntry{};
    entry.config = std::move(config);
  }
  // The replaced entry's connection (and its server) goes here, outside the lock.
  log::info(kClientLogTarget, "MCP服务器 {} 注册成功", name);
}

Status McpClientSet::connect_mcp_server(std::string_view name) {
  log::info(kClientLogTarget, "连接到MCP服务器: {}", name);
  std::unique_lock lock(servers_mutex_);
  auto it = servers_.find(name);
  if (it == servers_.end()) return fail(server_not_found(name));
  McpServerEntry& entry = it->second;
  const McpTransportConfig transport = entry.config.transport;
  Status outcome;
  if (const auto* stdio = std::get_if<McpStdioTransport>(&transport)) {
    outcome = connect_stdio_server(entry, name, *stdio, platform::env::snapshot(), options_.stdio);
  } else {
    outcome = connect_http_server(entry, name, std::get<McpHttpTransport>(transport), options_.http);
  }
  if (outcome) {
    log::info(kClientLogTarget, "MCP服务器 {} 连接成功，工具数量: {}, 资源数量: {}", name, entry.tools.size(),
              entry.resources.size());
  }
  return outcome;
}

std::vector<std::string> McpClientSet::list_server_names() const {
  std::shared_lock lock(servers_mutex_);
  std::vector<std::string> names;
  for (const auto& [name, entry] : servers_) {
    if (entry.connected) names.push_back(name);
  }
  return names;
}

Result<std::vector<McpTool>> McpClientSet::server_tools(std::string_view name) const {
  std::shared_lock lock(servers_mutex_);
  auto it = servers_.find(name);
  if (it == servers_.end()) return fail(server_not_found(name));
  return it->second.tools;
}

Result<std::vector<McpResource>> McpClientSet::server_resources(std::string_view name) const {
  std::shared_lock lock(servers_mutex_);
  auto it = servers_.find(name);
  if (it == servers_.end()) return fail(server_not_found(name));
  return it->second.resources;
}

std::optional<std::string> McpClientSet::last_error(std::string_view name) const {
  std::shared_lock lock(servers_mutex_);
  auto it = servers_.find(name);
  if (it == servers_.end()) return std::nullopt;
  return it->second.last_error;
}

Result<Json> McpClientSet::call_mcp_tool(std::string_view server_name, std::string_view tool_name,
                                         const Json& arguments, std::stop_token stop) {
  auto reply = call_tool(server_name, tool_name, arguments, std::move(stop), false);
  if (!reply) return std::unexpected(std::move(reply).error());
  return std::get<Json>(std::move(*reply));
}

Result<tools::ToolCallText> McpClientSet::call_mcp_tool_text(std::string_view server_name,
                                                             std::string_view tool_name, const Json& arguments,
                                                             std::stop_token stop) {
  auto reply = call_tool(server_name, tool_name, arguments, std::move(stop), true);
  if (!reply) return std::unexpected(std::move(reply).error());
  if (auto* text = std::get_if<tools::ToolCallText>(&*reply)) return std::move(*text);
  return tools::tool_call_text(std::get<Json>(std::move(*reply)));
}

namespace {

template <class T>
Result<std::variant<Json, tools::ToolCallText>> widen(Result<T> reply) {
  if (!reply) return std::unexpected(std::move(reply).error());
  return std::variant<Json, tools::ToolCallText>(std::move(*reply));
}

}  // namespace

Result<McpClientSet::ToolReply> McpClientSet::call_tool(std::string_view server_name, std::string_view tool_name,
                                                       const Json& arguments, std::stop_token stop,
                                                       bool as_text) {
  log::debug(kClientLogTarget, "调用MCP工具: {} 在服务器 {}", tool_name, server_name);
  {
    std::shared_lock lock(servers_mutex_, std::defer_lock);
    if (!lock_unless_stopped(lock, stop)) return fail(aborted_call());
    auto it = servers_.find(server_name);
    if (it == servers_.end()) return fail(server_not_found(server_name));
    if (!it->second.connected) {
      return fail(ErrorCode::Unavailable, "MCP服务器 " + std::string(server_name) + " 未连接");
    }
    const auto& tools = it->second.tools;
    if (std::none_of(tools.begin(), tools.end(), [&](const McpTool& t) { return t.name == tool_name; })) {
      return fail(ErrorCode::NotFound, "未找到工具: " + std::string(tool_name));
    }
  }

  std::unique_lock lock(servers_mutex_, std::defer_lock);
  if (!lock_unless_stopped(lock, stop)) return fail(aborted_call());
  auto it = servers_.find(server_name);
  if (it == servers_.end()) return fail(server_not_found(server_name));
  McpServerEntry& entry = it->second;
  const Json params = {{"name", tool_name}, {"arguments", arguments}};
  // The log lines of the outcome name the transport: none for stdio.
  std::string_view prefix;
  Result<ToolReply> result = fail(ErrorCode::Unavailable, "MCP服务器连接未初始化");
  if (auto* stdio = std::get_if<std::unique_ptr<StdioConnection>>(&entry.connection); stdio && *stdio) {
    result = as_text ? widen(send_stdio_tool_call(**stdio, params, stop))
                     : widen(send_stdio_request(**stdio, "tools/call", params, stop));
  } else if (auto* http = std::get_if<std::unique_ptr<McpHttpClient>>(&entry.connection); http && *http) {
    prefix = "HTTP ";
    result = widen((*http)->send_http_jsonrpc_request("tools/call", params, stop));
  } else if (auto* sse = std::get_if<std::unique_ptr<McpSseClient>>(&entry.connection); sse && *sse) {
    prefix = "SSE ";
    result = widen((*sse)->call_tool(tool_name, arguments, stop));
  } else {
    return result;
  }
  if (result) {
    log::info(kClientLogTarget, "{}MCP工具调用成功: {}", prefix, tool_name);
    if (log::enabled(log::Level::Trace)) {
      const auto* value = std::get_if<Json>(&*result);
      log::trace(kClientLogTarget, "{}MCP工具调用成功: {} -> {}", prefix, tool_name,
                 value != nullptr ? redacted_text(*value)
                                  : fmt::format("{} 字节的文本", std::get<tools::ToolCallText>(*result).text.size()));
    }
  } else if (!result.error().is(ErrorCode::Aborted)) {
    // Over HTTP the error may quote the server's reply, which only the
    // trace log shows.
    log::error(kClientLogTarget, "{}MCP工具调用失败: {} - {}", prefix, tool_name,
               prefix.empty() ? result.error().to_string() : error_log_text(result.error()));
    entry.last_error = result.error().to_string();
  }
  return result;
}

std::shared_ptr<McpClientSet> build_mcp_clients(bool quiet, McpClientOptions options) {
  if (!quiet) log::info(kAppBuilderLogTarget, "🔌 优先构建MCP客户端");
  auto client = std::make_shared<McpClientSet>(std::move(options));
  log::info(kAppBuilderLogTarget, "{}", quiet ? "从配置文件加载MCP服务器" : "📡 正在连接MCP服务器...");
  auto loaded = client->load_mcp_servers_from_config();
  if (!loaded) {
    log::info(kAppBuilderLogTarget, "⚠️ 加载MCP服务器配置失败: {}", loaded.error().to_string());
  } else {
    log::info(kAppBuilderLogTarget, "成功连接到 {} 个MCP服务器", loaded->size());
    if (loaded->empty()) {
      log::info(kAppBuilderLogTarget, "⚠️ 没有可用的MCP服务器");
    } else {
      if (!quiet) log::info(kAppBuilderLogTarget, "✅ 成功连接到 {} 个MCP服务器", loaded->size());
      log::info(kAppBuilderLogTarget, "✅ MCP客户端构建完成，已连接到服务器");
      return client;
    }
  }
  log::info(kAppBuilderLogTarget, "⚠️ 没有MCP服务器连接，返回None");
  return nullptr;
}

}  // namespace torvik::mcp
