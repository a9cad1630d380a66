#pragma once

// The HTTP transports: every JSON-RPC message is one POST to the server's
// URL, and the server's session id (header "Mcp-Session-Id") is kept from
// the "initialize" reply and sent with the later messages.
//
// McpHttpClient reads a reply either as one JSON body or, when its type is
// "text/event-stream" or the body holds "data: ", as server-sent events,
// incrementally: the first event that is the request's reply decides, and
// reading stops there, so a stream the server leaves open after the reply
// does not hold the call. A reply counts only for the id it carries (an
// error without an id, which a server sends when it could not read the
// request's, counts too). Messages with a "method" are the server's own and
// never a reply: notifications are passed over, and a request of the
// server's is answered at once in a POST of its own ("ping" with an empty
// result, anything else with "Method not found"), since a server may wait
// for that answer before it replies; answers end by the limit of the
// request whose reply is being read, and none goes out after it. McpSseClient serves the local servers
// at port 12306 and servers named with "streamable": it always reads events,
// uses fixed ids ("init", "tools", "call-<uuid>"), matches replies and
// answers server requests during a tool call as above, and sends none of
// the configured headers.
//
// Sessions: a 404 to a request that carried the session id means the
// server forgot the session. The id is dropped, a new session is started
// and the request sent once more. When the new session cannot be started,
// the request fails with that error and every later request first tries to
// start a session again, rather than go out without one. Renewals run one
// at a time: calls that meet a forgotten session together open one new
// session, and a call whose session another call has already replaced just
// sends again.
//
// Limits: a reply body (a JSON body, or an event stream up to the reply)
// longer than HttpTimings::max_message_bytes fails the request ("MCP服务器的
// 回复超过 <n> 字节的上限，连接已断开: <method>") and the connection is
// dropped; a session id over kMaxSessionIdBytes fails the "initialize" that
// brought it ("服务器的会话标识 (Mcp-Session-Id) 过长 ...").
//
// Every request has a connect limit and a total limit (HttpTimings) and ends
// when the caller's stop token fires ("请求已取消: <method>", Aborted); a
// total limit that runs out fails with "请求超时: <method>" (Timeout).
//
// Log lines above trace show neither the session id, nor bodies, nor a
// URL's query or user information. Thread-safe: the session id has its own
// lock, held only to read or store it.

#include <atomic>
#include <chrono>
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
#include "utils/http_client.h"
#include "utils/json.h"
#include "utils/result.h"

namespace torvik::mcp {

struct McpServerEntry;

// The limits of every request of the HTTP transports. Tests shorten them.
struct HttpTimings {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(300)};
  // The longest reply body read (not a wait, but a limit tests shorten as
  // well).
  std::size_t max_message_bytes = kMaxMcpMessageBytes;
};

// The longest session id a server may give; a longer one is refused.
inline constexpr std::size_t kMaxSessionIdBytes = 4096;

namespace detail {

// The session of an HTTP client: the id the server gave, and whether a new
// session is due (the server forgot the session and none could be started
// since). Thread-safe; renewals run one at a time.
class HttpSession {
 public:
  using Start = std::function<Status()>;

  std::optional<std::string> id() const;
  void set_id(std::string id);
  // A session was started: no renewal is due.
  void started();

  // The session id a request other than "initialize" carries. When a new
  // session is due, one is started with `start` first (unless another call
  // does meanwhile, which is then waited for); its failure is the
  // request's. A request never sees the moment between a lost session and
  // its successor.
  Result<std::optional<std::string>> for_request(std::string_view method, const Start& start);

  // After a 404 to `method`, which carried session id `sent`: that session
  // is gone, and a new one is started with `start` unless another call has
  // replaced it already. The session id to send the request with again.
  Result<std::optional<std::string>> renew_lost(std::string_view method,
                                                const std::optional<std::string>& sent, const Start& start);

 private:
  // Runs `start` with renew_mutex_ held; the new session's id.
  Result<std::optional<std::string>> renew(const Start& start);

  mutable std::mutex mutex_;
  std::optional<std::string> id_;  // guarded by mutex_
  bool renewal_due_ = false;       // guarded by mutex_
  std::mutex renew_mutex_;         // one renewal at a time
};

}  // namespace detail

class McpHttpClient {
 public:
  // A client for `url` whose requests carry "Content-Type:
  // application/json", "Accept: application/json, text/event-stream" and then
  // the configured `headers` (a configured name replaces a default of the
  // same name, ignoring case). Fails (InvalidArgument) when a configured
  // header name is not an HTTP token ("无效的请求头名称: <name>") or its value
  // holds a line break or another control character ("无效的请求头值: <name>").
  static Result<std::unique_ptr<McpHttpClient>> create(std::string url,
                                                       const std::map<std::string, std::string>& headers,
                                                       HttpTimings timings = {});

  // Sends {"id": <fresh uuid>, "jsonrpc": "2.0", "method", "params" (left
  // out when absent or null)} and returns the reply's "result" (null when the result is
  // null). Every method but "initialize" carries the stored session id; a
  // 2xx "initialize" reply with a session id replaces the stored one. A 404
  // reply to a request that carried the session id means the server no
  // longer knows the session: the stored id is dropped, a new session is
  // started ("initialize", then the initialized notification) and the
  // request is sent once more; a failed "initialize" fails the request with
  // its own error, and the next request starts a session before it is
  // sent. A data line that does not read as JSON is passed over,
  // unless its id shows it is the reply to this request: that fails the
  // request at once with "SSE JSON解析失败: <the reader's error> (内容: <the
  // line, shortened>)", as does a stream that ends with no other reply.
  // Failures: the HTTP client's error; "HTTP请求失败 <code> <reason>: <body>";
  // "JSON-RPC错误: <message>" ("未知错误" when the message is not a text);
  // "响应缺少result字段"; a JSON body that is no reply to this request:
  // "响应的id与请求不符: <its id>", "响应缺少id字段" or
  // "收到服务器消息而非响应: <its method>"; an event stream that ends with
  // no reply: "SSE流已结束，未收到响应: <method>"
  // ("SSE格式响应中未找到有效的data行" for a body of another type that
  // holds "data: " only inside a line); "SSE JSON解析失败: …"; "JSON解析失败:
  // <reason> (响应内容: <the body's first 200 bytes>...)"; the time-out and
  // stop errors above.
  Result<json::Json> send_http_jsonrpc_request(std::string_view method, std::optional<json::Json> params,
                                               std::stop_token stop = {});

  // Sends {"jsonrpc": "2.0", "method", "params" (left out when null)} with
  // the session id when one is stored. A reply outside 2xx is logged and
  // still counts as sent; the body of a 2xx reply is not read.
  Status send_http_notification(std::string_view method, json::Json params, std::stop_token stop = {});

  // "initialize" with initialize_params(); marks the client initialized.
  Result<json::Json> initialize(std::stop_token stop = {});
  // The "tools" array of "tools/list" (empty when the result has none).
  // Fails with "MCP客户端未初始化，请先调用initialize()" before initialize.
  Result<std::vector<json::Json>> list_tools(std::stop_token stop = {});
  // The "resources" array of "resources/list" (empty when none).
  Result<std::vector<json::Json>> list_resources(std::stop_token stop = {});

  std::optional<std::string> session_id() const;
  bool initialized() const { return initialized_; }

 private:
  McpHttpClient(std::string url, http::Headers headers, HttpTimings timings);

  // One POST of the request with `session` (none for "initialize"); `gone`
  // tells whether it failed because the server no longer knows that
  // session.
  Result<json::Json> exchange(std::string_view method, const std::optional<json::Json>& params,
                              const std::optional<std::string>& session, const std::stop_token& stop,
                              bool& gone);
  // "initialize" and the initialized notification, for a new session.
  Status start_session(const std::stop_token& stop);
  // Answers `request`, a request of the server's, in a POST of its own that
  // ends by `deadline` (the limit of the request being read).
  void answer_server_request(const json::Json& request, const std::stop_token& stop,
                             std::chrono::steady_clock::time_point deadline);

  std::string url_;
  http::Headers default_headers_;
  HttpTimings timings_;
  detail::HttpSession session_;
  std::atomic<bool> initialized_{false};
};

class McpSseClient {
 public:
  explicit McpSseClient(std::string url, HttpTimings timings = {});

  // Sends "initialize" (id "init", empty capabilities) and then "tools/list"
  // (id "tools") and returns the raw "tools" entries. Fails with "SSE连接失败
  // <code> <reason>: <body>", with the JSON reader's error for an initialize
  // data line that is not JSON, or with "初始化响应无效" when no data line
  // holds the reply's (id "init") "result". A tool list outside 2xx, or
  // without a data line of its reply (id "tools") with a tool array, is
  // empty.
  Result<std::vector<json::Json>> initialize(std::stop_token stop = {});

  // Sends "tools/call" (id "call-<uuid>") and returns the "result" of the
  // first data line of its reply that has a "result" or an "error";
  // requests of the server's are answered meanwhile. Fails with
  // "SSE客户端未初始化" before initialize, "工具调用失败 <code> <reason>:
  // <body>", "工具调用错误: <message>", "SSE JSON解析失败:
  // …" (a data line that does not read as JSON and is the call's reply, or
  // the last such line when no reply came) or "工具调用响应无效". A 404 reply
  // to a call that carried the session id starts a new session (as
  // initialize does, without the tool list) and sends the call once more;
  // when that fails, the next call starts a session before it is sent.
  Result<json::Json> call_tool(std::string_view tool_name, const json::Json& arguments,
                               std::stop_token stop = {});

  std::optional<std::string> session_id() const;
  bool initialized() const { return initialized_; }

 private:
  // "initialize": stores the session id and marks the client initialized.
  Status start_session(const std::stop_token& stop);
  Result<json::Json> call_once(std::string_view tool_name, const json::Json& arguments,
                               std::optional<std::string> session, const std::stop_token& stop, bool& gone);
  // Answers `request`, a request of the server's, in a POST of its own that
  // ends by `deadline` (the limit of the request being read).
  void answer_server_request(const json::Json& request, const std::stop_token& stop,
                             std::chrono::steady_clock::time_point deadline);

  std::string url_;
  HttpTimings timings_;
  detail::HttpSession session_;
  std::atomic<bool> initialized_{false};
};

// The text of an error of these transports for a log line above trace: an
// error that quotes a reply body (its context lines hold our own words, its
// message the quoted text) shows the quoted text only by its size, as in
// "HTTP请求失败 500 Internal Server Error: <12 字节>"; the whole text goes to
// the trace log. Other errors show their full text.
std::string error_log_text(const Error& error);

// Whether a server is served by McpSseClient: its URL contains
// "127.0.0.1:12306" or "localhost:12306", or its name contains "streamable"
// (exact, case-sensitive).
bool uses_sse_client(std::string_view name, std::string_view url);

// Connects the HTTP server `name` with McpHttpClient (handshake, initialized
// notification, tools and, when announced, resources) or, for the servers
// uses_sse_client picks, with McpSseClient (handshake and tools), and stores
// the client, its tools and resources in `entry` (connected, last_error
// cleared). A failed handshake is kept as the entry's last_error. The caller
// holds the client's server map exclusively.
Status connect_http_server(McpServerEntry& entry, std::string_view name, const McpHttpTransport& config,
                           const HttpTimings& timings);

}  // namespace torvik::mcp
