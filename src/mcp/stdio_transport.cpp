#include "mcp/stdio_transport.h"

#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mcp/json_rpc.h"
#include "mcp/log_redaction.h"
#include "mcp/log_targets.h"
#include "mcp/message_parser.h"
#include "mcp/server_entry.h"
#include "platform/process.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::mcp {

using json::Json;

namespace {

constexpr std::string_view kConnectionClosed = "连接已关闭";
constexpr std::size_t kReadChunk = 64 * 1024;
// The line buffer keeps its size for the next line up to this many bytes.
constexpr std::size_t kKeepBufferUpTo = 64 << 20;

}  // namespace

// ---------------------------------------------------------------------------
// StdioJsonRpcClient

std::uint64_t StdioJsonRpcClient::next_id() {
  std::lock_guard lock(counter_mutex_);
  return ++request_counter_;
}

Result<std::shared_ptr<StdioJsonRpcClient::Waiter>> StdioJsonRpcClient::add_pending(std::uint64_t id,
                                                                                    std::string method) {
  std::lock_guard lock(pending_mutex_);
  if (closed_) return fail(ErrorCode::BrokenPipe, std::string(kConnectionClosed));
  auto waiter = std::make_shared<Waiter>();
  waiter->method = std::move(method);
  pending_requests_[id] = waiter;
  return waiter;
}

void StdioJsonRpcClient::remove_pending_request(std::uint64_t id) {
  std::lock_guard lock(pending_mutex_);
  pending_requests_.erase(id);
}

std::optional<Result<Json>> StdioJsonRpcClient::wait(const std::shared_ptr<Waiter>& waiter,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     const std::stop_token& stop) {
  std::unique_lock lock(pending_mutex_);
  if (!reply_ready_.wait_until(lock, stop, deadline, [&] { return waiter->reply.has_value(); })) {
    return std::nullopt;
  }
  return std::move(*waiter->reply);
}

std::optional<std::string> StdioJsonRpcClient::deliver(std::uint64_t id, Result<Json> reply) {
  std::string method;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_requests_.find(id);
    if (it == pending_requests_.end()) return std::nullopt;
    it->second->reply = std::move(reply);
    method = it->second->method;
    pending_requests_.erase(it);
  }
  reply_ready_.notify_all();
  return method;
}

void StdioJsonRpcClient::close_all() {
  {
    std::lock_guard lock(pending_mutex_);
    closed_ = true;
    for (auto& [id, waiter] : pending_requests_) {
      waiter->reply = fail(ErrorCode::BrokenPipe, std::string(kConnectionClosed));
    }
    pending_requests_.clear();
  }
  reply_ready_.notify_all();
}

bool StdioJsonRpcClient::closed() const {
  std::lock_guard lock(pending_mutex_);
  return closed_;
}

void StdioJsonRpcClient::set_notification_handler(std::string method, NotificationHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  notification_handlers_[std::move(method)] = std::move(handler);
}

void StdioJsonRpcClient::notify(const std::string& method, const std::optional<Json>& params) {
  NotificationHandler handler;
  {
    std::lock_guard lock(handlers_mutex_);
    auto it = notification_handlers_.find(method);
    if (it == notification_handlers_.end()) return;
    handler = it->second;
  }
  handler(params);
}

// ---------------------------------------------------------------------------
// StdioConnection

struct StdioConnection::Shared {
  std::string name;
  StdioTimings timings;
  platform::ChildProcess child;
  StdioJsonRpcClient rpc;

  std::mutex write_mutex;
  std::optional<platform::PipeWriter> stdin_pipe;  // guarded by write_mutex

  std::mutex stop_mutex;
  bool server_stopped = false;  // guarded by stop_mutex

  std::jthread reader;  // touched only by the connection's owner

  Shared(std::string n, const StdioTimings& t, platform::ChildProcess c)
      : name(std::move(n)), timings(t), child(std::move(c)) {}
};

namespace {

using Shared = StdioConnection::Shared;

Status write_line(Shared& shared, const Json& message) {
  std::string line = json::dump(message);
  line += '\n';
  log::debug(kJsonRpcLogTarget, "发送 JSON-RPC: {} 字节", line.size());
  if (log::enabled(log::Level::Trace))
    log::trace(kJsonRpcLogTarget, "发送 JSON-RPC: {}", redacted_text(message));
  std::lock_guard lock(shared.write_mutex);
  if (!shared.stdin_pipe || !shared.stdin_pipe->is_open())
    return fail(ErrorCode::BrokenPipe, "无法获取进程 stdin");
  return context(shared.stdin_pipe->write_all(line), "写入 JSON-RPC 请求失败");
}

// Closes the server's input, gives it timings.stop_grace to end, kills its
// process group and reaps it. Only the first call does anything.
void stop_server(Shared& shared) {
  {
    std::lock_guard lock(shared.stop_mutex);
    if (shared.server_stopped) return;
    shared.server_stopped = true;
  }
  {
    std::lock_guard lock(shared.write_mutex);
    shared.stdin_pipe.reset();
  }
  auto& child = shared.child;
  auto waited = child.wait(std::chrono::steady_clock::now() + shared.timings.stop_grace);
  const bool ended = waited && waited->kind == platform::WaitResult::Kind::Exited;
  // The group may hold descendants even when the server itself has ended.
  if (auto killed = child.kill_tree(); !killed) {
    log::debug(kClientLogTarget, "结束MCP服务器 {} 的进程组: {}", shared.name, killed.error().to_string());
  }
  if (!ended) {
    if (auto end = child.wait(); !end) {
      log::debug(kClientLogTarget, "等待MCP服务器 {} 结束失败: {}", shared.name, end.error().to_string());
    }
  }
  child.reap_if_ended();
  log::debug(kClientLogTarget, "MCP服务器 {} 已停止 (pid {})", shared.name, child.pid());
}

// Answers a request the server sent us: "ping" with {}, anything else with
// "Method not found".
void answer_server_request(Shared& shared, const Json& id, const std::string& method) {
  log::info(kJsonRpcLogTarget, "收到MCP服务器请求: method={}, id={}", method, json::dump(id));
  if (auto written = write_line(shared, server_request_answer(id, method)); !written) {
    log::error(kJsonRpcLogTarget, "回复MCP服务器请求失败: {}", written.error().to_string());
  }
}

void handle_reply(Shared& shared, JsonRpcResponse response) {
  if (!response.id) return;
  const std::uint64_t id = *response.id;
  if (response.error) {
    const auto& e = *response.error;
    if (shared.rpc.deliver(id, failf(ErrorCode::Protocol, "JSON-RPC 错误 ({}): {}", e.code, e.message))) {
      log::error(kJsonRpcLogTarget, "[调试] MCP响应错误 - id={}, code={}, message={}", id, e.code, e.message);
    }
    return;
  }
  if (!response.result) {
    if (shared.rpc.deliver(id, fail(ErrorCode::Protocol, "响应既无结果也无错误"))) {
      log::error(kJsonRpcLogTarget, "[调试] MCP响应异常 - id={}, 既无结果也无错误", id);
    }
    return;
  }
  if (auto method = shared.rpc.deliver(id, std::move(*response.result))) {
    log::info(kJsonRpcLogTarget, "[调试] MCP响应成功 - id={}, method={}", id, *method);
  }
}

Status handle_line(Shared& shared, detail::MessageParser& parser, std::string_view line) {
  log::info(kJsonRpcLogTarget, "[调试] 收到MCP响应行: {} 字节", line.size());
  auto parsed = parser.parse_padded(line);
  if (!parsed) {
    if (log::enabled(log::Level::Trace)) log::trace(kJsonRpcLogTarget, "[调试] 收到MCP响应行: {}", line);
    Error error = std::move(parsed).error().context(fmt::format("解析 JSON 失败: {} 字节", line.size()));
    // A reply that cannot be read still ends the wait of its request, with
    // the reader's error, when its id can be read.
    if (auto id = detail::reply_id_of_unreadable(line); id && id->is_number_unsigned()) {
      if (auto method = shared.rpc.deliver(id->get<std::uint64_t>(), fail(Error(error)))) {
        log::error(kJsonRpcLogTarget, "[调试] MCP响应无法解析 - id={}, method={}", json::dump(*id), *method);
      }
    }
    return fail(std::move(error));
  }
  Json& value = *parsed;
  if (log::enabled(log::Level::Trace))
    log::trace(kJsonRpcLogTarget, "[调试] 收到MCP响应行: {}", redacted_text(value));

  // A message with "method" comes from the server: a request when it has an
  // id, else a notification. It never answers one of our requests.
  if (value.is_object() && value.contains("method")) {
    const Json& method = value["method"];
    auto id = value.find("id");
    const bool has_id = id != value.end() && (id->is_number() || id->is_string());
    if (method.is_string() && has_id) {
      answer_server_request(shared, *id, method.get<std::string>());
      return {};
    }
    if (auto notification = read_jsonrpc_notification(value); notification && !has_id) {
      shared.rpc.notify(notification->method, notification->params);
      return {};
    }
    log::warn(kJsonRpcLogTarget, "未知的 JSON-RPC 消息格式: {} 字节", line.size());
    return {};
  }
  if (auto response = read_jsonrpc_response(std::move(value))) {
    handle_reply(shared, std::move(*response));
    return {};
  }
  if (auto notification = read_jsonrpc_notification(value)) {
    shared.rpc.notify(notification->method, notification->params);
    return {};
  }
  log::warn(kJsonRpcLogTarget, "未知的 JSON-RPC 消息格式: {} 字节", line.size());
  return {};
}

enum class ReaderEnd { CloseSignal, EndOfStream, ReadError };

ReaderEnd read_lines(Shared& shared, platform::PipeReader& out, const std::stop_token& stop) {
  detail::MessageParser parser;
  std::string buffer;
  std::size_t scanned = 0;  // bytes of buffer known to hold no line feed
  for (;;) {
    const std::size_t old_size = buffer.size();
    // The room asked for keeps kPadding readable bytes after every line (the
    // capacity stays when the size shrinks back).
    Result<std::size_t> n = std::size_t{0};
    buffer.resize_and_overwrite(old_size + kReadChunk + detail::MessageParser::kPadding,
                                [&](char* data, std::size_t) {
                                  n = out.read(data + old_size, kReadChunk, stop);
                                  return old_size + (n ? *n : 0);
                                });
    if (stop.stop_requested()) {
      log::info(kJsonRpcLogTarget, "JSON-RPC 读取器收到关闭信号");
      return ReaderEnd::CloseSignal;
    }
    if (!n) {
      log::error(kJsonRpcLogTarget, "读取 JSON-RPC 响应失败: {}", n.error().to_string());
      return ReaderEnd::ReadError;
    }
    const bool at_end = *n == 0;

    std::size_t start = 0;
    for (;;) {
      const char* found =
          static_cast<const char*>(std::memchr(buffer.data() + scanned, '\n', buffer.size() - scanned));
      std::size_t stop_at;
      if (found != nullptr) {
        stop_at = static_cast<std::size_t>(found - buffer.data());
      } else if (at_end && start < buffer.size()) {
        stop_at = buffer.size();  // the stream's last piece, without a line feed
      } else {
        break;
      }
      std::string_view line(buffer.data() + start, stop_at - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!text::is_valid_utf8(line)) {
        log::error(kJsonRpcLogTarget, "读取 JSON-RPC 响应失败: {}", "stream did not contain valid UTF-8");
        return ReaderEnd::ReadError;
      }
      if (auto handled = handle_line(shared, parser, line); !handled) {
        log::error(kJsonRpcLogTarget, "处理 JSON-RPC 响应失败: {}", handled.error().to_string());
      }
      start = std::min(stop_at + 1, buffer.size());
      scanned = start;
      if (found == nullptr) break;
    }
    buffer.erase(0, start);
    if (buffer.empty() && buffer.capacity() > kKeepBufferUpTo) std::string().swap(buffer);
    scanned = buffer.size();
    if (at_end) {
      log::info(kJsonRpcLogTarget, "JSON-RPC 流已关闭");
      return ReaderEnd::EndOfStream;
    }
  }
}

void run_jsonrpc_reader(const std::shared_ptr<Shared>& shared, platform::PipeReader out,
                        std::stop_token stop) {
  const ReaderEnd end = read_lines(*shared, out, stop);
  shared->rpc.close_all();
  if (end != ReaderEnd::CloseSignal) stop_server(*shared);
}

}  // namespace

Result<std::unique_ptr<StdioConnection>> StdioConnection::start(std::string_view name,
                                                                const std::string& command,
                                                                const std::vector<std::string>& args,
                                                                std::vector<std::string> environment,
                                                                const StdioTimings& timings) {
  platform::SpawnOptions options;
  options.program = command;
  options.args = args;
  options.environment = std::move(environment);
  options.stderr_mode = platform::StdioMode::Null;
  auto child = platform::ChildProcess::spawn(options);
  if (!child) {
    return fail(
        child.error().to_error().context(fmt::format("启动MCP服务器进程失败: {} (命令: {})", name, command)));
  }
  auto shared = std::make_shared<Shared>(std::string(name), timings, std::move(*child));
  shared->stdin_pipe = shared->child.take_stdin();
  auto out = shared->child.take_stdout();
  std::unique_ptr<StdioConnection> connection(new StdioConnection(shared));
  if (timings.start_delay.count() > 0) std::this_thread::sleep_for(timings.start_delay);
  shared->reader = std::jthread([shared, out = std::move(out)](std::stop_token stop) mutable {
    run_jsonrpc_reader(shared, out ? std::move(*out) : platform::PipeReader(), std::move(stop));
  });
  return connection;
}

StdioConnection::StdioConnection(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

StdioConnection::~StdioConnection() { stop(); }

void StdioConnection::stop() {
  if (shared_->reader.joinable()) {
    shared_->reader.request_stop();
    shared_->reader.join();
  }
  shared_->rpc.close_all();
  stop_server(*shared_);
}

StdioJsonRpcClient& StdioConnection::rpc() { return shared_->rpc; }
const StdioTimings& StdioConnection::timings() const { return shared_->timings; }
std::uint32_t StdioConnection::pid() const { return shared_->child.pid(); }
const std::string& StdioConnection::server_name() const { return shared_->name; }

Status write_jsonrpc_line(StdioConnection& connection, const Json& message) {
  return write_line(*connection.shared_, message);
}

Result<Json> send_stdio_request(StdioConnection& connection, std::string_view method,
                                std::optional<Json> params, std::stop_token stop) {
  if (stop.stop_requested()) return failf(ErrorCode::Aborted, "请求已取消: {}", method);
  auto& rpc = connection.rpc();
  const std::uint64_t id = rpc.next_id();
  JUVO_ASSIGN_OR_RETURN(auto waiter, rpc.add_pending(id, std::string(method)));
  log::info(kJsonRpcLogTarget, "[调试] 发送MCP请求: method={}, id={}", method, id);
  if (log::enabled(log::Level::Trace)) {
    log::trace(kJsonRpcLogTarget, "[调试] 发送MCP请求: method={}, id={}, params={}", method, id,
               params ? "Some(" + redacted_text(*params) + ")" : std::string("None"));
  }
  const JsonRpcRequest request{id, std::string(method), std::move(params)};
  if (auto written = write_jsonrpc_line(connection, request.to_json()); !written) {
    rpc.remove_pending_request(id);
    return fail(std::move(written).error());
  }
  const auto deadline = std::chrono::steady_clock::now() + connection.timings().request_timeout;
  auto reply = rpc.wait(waiter, deadline, stop);
  if (reply) return std::move(*reply);
  rpc.remove_pending_request(id);
  if (stop.stop_requested()) return failf(ErrorCode::Aborted, "请求已取消: {}", method);
  return failf(ErrorCode::Timeout, "请求超时: {}", method);
}

namespace {

std::vector<std::string> child_environment(const McpStdioTransport& config,
                                           const std::map<std::string, std::string>& environment) {
  std::map<std::string, std::string> merged = environment;
  for (const auto& [name, value] : config.env) merged[name] = expand_env_value(value, environment);
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

// Asks for the tool list under the three method names in turn; the first
// that yields a list (strictly read, even empty, or at least one tool read
// leniently) wins.
void fetch_tools(McpServerEntry& entry, std::string_view name, StdioConnection& connection) {
  struct Method {
    std::string_view name;
    bool with_params;
  };
  static constexpr Method kMethods[] = {{"tools/list", true}, {"list_tools", false}, {"tools", false}};
  for (const Method& method : kMethods) {
    log::info(kClientLogTarget, "尝试使用方法 '{}' 获取工具列表", method.name);
    auto reply = send_stdio_request(connection, method.name,
                                    method.with_params ? std::optional<Json>(Json::object()) : std::nullopt);
    if (!reply) {
      log::debug(kClientLogTarget, "方法 '{}' 失败: {}", method.name, reply.error().to_string());
      continue;
    }
    log::info(kClientLogTarget, "工具列表响应成功，方法: {}", method.name);
    if (log::enabled(log::Level::Trace))
      log::trace(kClientLogTarget, "工具列表响应: {}", redacted_text(*reply));
    auto listed = read_tools_list_response(*reply);
    if (listed) {
      log::info(kClientLogTarget, "成功解析到 {} 个工具", listed->size());
      entry.tools.clear();
      for (auto& info : *listed) entry.tools.push_back(to_mcp_tool(std::move(info), name));
      log::info(kClientLogTarget, "✅ MCP服务器 {} 提供了 {} 个工具", name, entry.tools.size());
      return;
    }
    log::warn(kClientLogTarget, "解析工具列表失败（方法 {}）: {}", method.name, listed.error().to_string());
    auto tools = reply->is_object() ? reply->find("tools") : reply->end();
    if (reply->is_object() && tools != reply->end() && tools->is_array()) {
      log::info(kClientLogTarget, "使用备用解析方法，找到 {} 个工具", tools->size());
      for (const Json& element : *tools) {
        if (auto info = read_tool_info(element)) entry.tools.push_back(to_mcp_tool(std::move(*info), name));
      }
      if (!entry.tools.empty()) {
        log::info(kClientLogTarget, "✅ 通过备用方法获取到 {} 个工具", entry.tools.size());
        return;
      }
    }
  }
  log::warn(kClientLogTarget, "⚠️ MCP服务器 {} 未能提供工具列表（尝试了所有方法）",
            name);
}

}  // namespace

Status connect_stdio_server(McpServerEntry& entry, std::string_view name, const McpStdioTransport& config,
                            const std::map<std::string, std::string>& environment,
                            const StdioTimings& timings) {
  log::info(kClientLogTarget, "启动MCP服务器进程: {}", config.command);
  if (log::enabled(log::Level::Trace)) {
    log::trace(kClientLogTarget, "MCP服务器进程参数: {}", redacted_args(config.args));
  }
  log::info(kClientLogTarget, "权限配置 - 超时时间: {}s, 自动批准: {}, 总是允许: {}",
            config.timeout ? fmt::format("Some({})", *config.timeout) : std::string("None"),
            debug_list(config.auto_approve), debug_list(config.always_allow));

  JUVO_ASSIGN_OR_RETURN(std::unique_ptr<StdioConnection> connection,
                        StdioConnection::start(name, config.command, config.args,
                                               child_environment(config, environment), timings));

  auto initialized = send_stdio_request(*connection, "initialize", initialize_params());
  if (!initialized) {
    const std::string text = initialized.error().to_string();
    log::error(kClientLogTarget, "初始化MCP连接失败: {}", text);
    connection->stop();
    entry.last_error = text;
    return fail(std::move(initialized).error());
  }
  if (log::enabled(log::Level::Trace))
    log::trace(kClientLogTarget, "初始化响应: {}", redacted_text(*initialized));
  JUVO_ASSIGN_OR_RETURN(McpCapabilities capabilities, read_initialize_capabilities(*initialized));
  log::info(kClientLogTarget, "MCP服务器 {} 初始化成功，能力: {}", name, capabilities_debug(capabilities));

  log::debug(kClientLogTarget, "发送notifications/initialized通知给 {}", name);
  const Json notification = {
      {"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", Json::object()}};
  if (auto sent = write_jsonrpc_line(*connection, notification); !sent) {
    log::error(kClientLogTarget, "发送已初始化通知失败: {}", sent.error().to_string());
  } else {
    log::debug(kClientLogTarget, "成功发送notifications/initialized通知给 {}", name);
  }
  log::info(kClientLogTarget, "等待MCP服务器 {} 完全初始化...", name);
  if (timings.initialized_delay.count() > 0) std::this_thread::sleep_for(timings.initialized_delay);

  fetch_tools(entry, name, *connection);

  std::vector<McpResource> resources;
  if (capabilities.resources) {
    auto reply = send_stdio_request(*connection, "resources/list", Json::object());
    if (!reply) {
      log::error(kClientLogTarget, "获取资源列表失败: {}", reply.error().to_string());
    } else {
      JUVO_ASSIGN_OR_RETURN(auto listed, read_resources_list_response(*reply));
      for (auto& info : listed) resources.push_back(to_mcp_resource(std::move(info), name));
      log::info(kClientLogTarget, "获取到 {} 个资源", resources.size());
    }
  } else {
    log::debug(kClientLogTarget, "MCP服务器 {} 不支持资源功能", name);
  }

  entry.resources = std::move(resources);
  entry.connection = std::move(connection);
  entry.connected = true;
  entry.last_error.reset();
  log::info(kClientLogTarget, "MCP服务器 {} 连接成功，工具数量: {}, 资源数量: {}", name, entry.tools.size(),
            entry.resources.size());
  return {};
}

}  // namespace torvik::mcp
