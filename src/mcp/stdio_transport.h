#pragma once

// The stdio transport: an MCP server started as a child process that speaks
// JSON-RPC 2.0 on its standard streams, one message per line. A reader
// thread splits the server's output into lines (up to max_message_bytes), matches
// replies to waiting requests by id, and answers the server's own requests
// ("ping" with {}, anything else with -32601 "Method not found"), which are
// never taken for a reply, whatever their id. A line that does not read as
// JSON but whose id does (and that shows no "method" before its fault)
// fails the request under that id at once with the reader's error, and a
// batch (a JSON array of messages, which this client never asks for) fails
// the requests whose ids it holds at once.
//
// Writing: every line goes through a queue to one writer thread, so the
// reader never writes and no caller waits on a server that stops reading.
// Answers to the server's requests are dropped once 1 MiB of them waits. A
// server that has stopped reading fails the connection with that error and
// is stopped: when it takes no byte for the request time limit, or when a
// request's wait ends with its line unwritten or with the writer stuck on a
// line for at least half the limit. A message longer than max_message_bytes fails every waiting
// request and stops the server too; so does a line that is not UTF-8.
//
// Stopping: a server is stopped when its connection is released, when
// "initialize" fails, and when its reader stops for any other reason than
// the connection's release (end of output, a read error, a line that is not
// UTF-8): its standard input is closed, it gets up to `stop_grace` to end,
// then its process group is killed and it is reaped. Its standard error is
// discarded. Once the reader has stopped, every waiting and later request
// fails at once with "连接已关闭".
//
// Memory: a line still unended past 1 MiB is kept in an unnamed temporary
// file while it is read. When it is a reply to a waiting tool call, its
// result is written out as text from that file piece by piece (at most
// max_spooled_reply_bytes, 1 GiB); any other such line, and one the
// piecewise reader leaves to it (a key twice, deep nesting, a fault), is
// read back and handled as a shorter line, within max_message_bytes. A
// long line in memory is first walked at its top level only; a reply no
// request waits for, or a notification nobody handles, is passed over
// without building its value, and a request of the server's is answered
// from its id and method. A line that is read is parsed once, and its bytes
// are let go before its value is handed on, so that a reply costs about
// twice its size while it is read and once its size afterwards.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/protocol.h"
#include "mcp/server_config.h"
#include "tools/mcp_client.h"
#include "utils/json.h"
#include "utils/result.h"

namespace torvik::mcp {

struct McpServerEntry;

// The waits of a stdio connection. Tests shorten them.
struct StdioTimings {
  // After the start, before the reader and the handshake begin.
  std::chrono::milliseconds start_delay{1000};
  // After the initialized notification, before the tool list is asked for.
  std::chrono::milliseconds initialized_delay{500};
  // Longest wait for one reply.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(300)};
  // How long a server being stopped may take to end after its standard
  // input closed, before its process group is killed.
  std::chrono::milliseconds stop_grace{1000};
  // The longest message read from the server (not a wait, but a limit tests
  // shorten as well).
  std::size_t max_message_bytes = kMaxMcpMessageBytes;
  // The longest line read when it is a reply to a waiting tool call.
  std::size_t max_spooled_reply_bytes = kMaxSpooledReplyBytes;
};

// The request state of one connection: the id counter, the table of
// requests waiting for their reply and the notification handlers. Shared by
// the connection and its reader thread. Thread-safe; no two of its locks are
// ever held at once.
class StdioJsonRpcClient {
 public:
  using NotificationHandler = std::function<void(const std::optional<json::Json>& params)>;

  // One request's wait: filled once, by the reader or by close_all.
  struct Waiter {
    std::string method;
    // Whether the request takes its result as text (a tool call's).
    bool as_text = false;
    std::optional<Result<json::Json>> reply;
    // The result written out as text, when the reader wrote it so; `reply`
    // then holds null.
    std::optional<tools::ToolCallText> text;
  };

  // The next request id: 1 for the connection's first request, then 2, 3, ...
  std::uint64_t next_id();

  // Enters `id` as waiting. Fails with "连接已关闭" once the reader stopped.
  Result<std::shared_ptr<Waiter>> add_pending(std::uint64_t id, std::string method, bool as_text = false);

  // Removes `id` from the table (no effect when absent).
  void remove_pending_request(std::uint64_t id);

  // Whether a request waits under `id`.
  bool waiting(std::uint64_t id) const;
  // Whether a request that takes its result as text waits under `id`.
  bool wants_text(std::uint64_t id) const;

  // Waits until `waiter` has its reply, `deadline` passes (nullopt) or `stop`
  // is requested (nullopt).
  std::optional<Result<json::Json>> wait(const std::shared_ptr<Waiter>& waiter,
                                         std::chrono::steady_clock::time_point deadline,
                                         const std::stop_token& stop);

  // Hands `reply` to the request waiting under `id` and takes it out of the
  // table; nullopt when no request waits under it, else its method.
  std::optional<std::string> deliver(std::uint64_t id, Result<json::Json> reply);
  // The same for a result already written out as text.
  std::optional<std::string> deliver_text(std::uint64_t id, tools::ToolCallText text);

  // Marks the connection closed and fails every waiting request with
  // `reason`, or "连接已关闭" without one; the first reason given is also
  // what add_pending fails with from then on.
  void close_all(std::optional<Error> reason = std::nullopt);
  bool closed() const;

  void set_notification_handler(std::string method, NotificationHandler handler);
  // Calls the handler registered for `method`, if any.
  void notify(const std::string& method, const std::optional<json::Json>& params);
  // Whether a handler is registered for `method`.
  bool handles(const std::string& method);

 private:
  std::mutex counter_mutex_;
  std::uint64_t request_counter_ = 0;

  mutable std::mutex pending_mutex_;
  std::condition_variable_any reply_ready_;
  std::map<std::uint64_t, std::shared_ptr<Waiter>> pending_requests_;
  bool closed_ = false;
  std::optional<Error> close_reason_;

  std::mutex handlers_mutex_;
  std::map<std::string, NotificationHandler> notification_handlers_;
};

// One live stdio server: the child process, its standard input (written by
// one thread at a time), the request state and the reader thread. Releasing
// it stops the reader and the server.
class StdioConnection {
 public:
  struct Shared;

  // Starts `command` with `args` in a process group of its own; its
  // environment is `environment` ("NAME=value" entries). Waits
  // timings.start_delay, then starts the reader. Fails with
  // "启动MCP服务器进程失败: <name> (命令: <command>)" and the system error
  // as cause.
  static Result<std::unique_ptr<StdioConnection>> start(std::string_view name, const std::string& command,
                                                        const std::vector<std::string>& args,
                                                        std::vector<std::string> environment,
                                                        const StdioTimings& timings);

  ~StdioConnection();
  StdioConnection(const StdioConnection&) = delete;
  StdioConnection& operator=(const StdioConnection&) = delete;

  StdioJsonRpcClient& rpc();
  const StdioTimings& timings() const;
  std::uint32_t pid() const;
  const std::string& server_name() const;

  // Stops the reader and the server now (as the destructor does). Idempotent.
  void stop();

 private:
  friend Status write_jsonrpc_line(StdioConnection& connection, const json::Json& message);
  friend Result<json::Json> send_stdio_request(StdioConnection& connection, std::string_view method,
                                               std::optional<json::Json> params, std::stop_token stop);
  friend Result<tools::ToolCallText> send_stdio_tool_call(StdioConnection& connection, json::Json params,
                                                          std::stop_token stop);

  explicit StdioConnection(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

// Queues `message` as one compact JSON line for the server's standard
// input. Fails with "无法获取进程 stdin" once the input is closed; the
// write itself happens on the connection's writer thread.
Status write_jsonrpc_line(StdioConnection& connection, const json::Json& message);

// Sends one request and waits for its reply: the reply's "result", or the
// error "JSON-RPC 错误 (<code>): <message>", "响应既无结果也无错误",
// "连接已关闭", "请求超时: <method>" (Timeout, after timings.request_timeout),
// the write error under "写入 JSON-RPC 请求失败", the error of a server
// that stopped reading its input (Timeout; the connection fails with it) or,
// when `stop` is requested, an Aborted error; a request that gives up
// leaves no entry in the table. Several requests of one connection may wait
// at once, from different threads.
Result<json::Json> send_stdio_request(StdioConnection& connection, std::string_view method,
                                      std::optional<json::Json> params, std::stop_token stop = {});

// Sends "tools/call" with `params` as send_stdio_request does and gives its
// result as text. A long reply's result is written out by the reader as it
// reads the line, never built as a value.
Result<tools::ToolCallText> send_stdio_tool_call(StdioConnection& connection, json::Json params,
                                                 std::stop_token stop = {});

// Starts the server of `config`, performs the handshake ("initialize", the
// initialized notification), fetches the tool list (methods "tools/list",
// "list_tools", "tools", with a lenient second reading) and, when the server
// announces resources, the resource list, and stores the connection, tools
// and resources in `entry` (connected, last_error cleared). The caller holds
// the client's server map exclusively. `environment` is the client's
// environment map, to which the configured env entries are added.
Status connect_stdio_server(McpServerEntry& entry, std::string_view name, const McpStdioTransport& config,
                            const std::map<std::string, std::string>& environment,
                            const StdioTimings& timings);

}  // namespace torvik::mcp
