#include "mcp/http_transport.h"

#include <algorithm>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "mcp/json_rpc.h"
#include "mcp/log_redaction.h"
#include "mcp/log_targets.h"
#include "mcp/message_parser.h"
#include "mcp/protocol.h"
#include "mcp/server_entry.h"
#include "utils/log.h"
#include "utils/sse.h"
#include "utils/text.h"
#include "utils/url.h"
#include "utils/uuid.h"

namespace torvik::mcp {

using json::Json;

namespace {

constexpr std::string_view kDataMarker = "data: ";
constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kAccept = "application/json, text/event-stream";
constexpr std::size_t kShownBodyBytes = 200;

bool is_success(int status) { return status >= 200 && status <= 299; }

// "500 Internal Server Error", or the bare code when it has no standard
// reason phrase.
std::string status_text(int status) {
  const std::string_view reason = http::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// A reply body as text: invalid UTF-8 replaced.
std::string body_text(std::string_view body) { return text::utf8_lossy(body); }

// `body` whole when it has at most 200 bytes, else cut at the last character
// boundary at or before byte 200, followed by "...".
std::string shortened(std::string_view body) {
  if (body.size() <= kShownBodyBytes) return std::string(body);
  std::size_t cut = kShownBodyBytes;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return std::string(body.substr(0, cut)) + "...";
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

// Field values may hold visible characters, blanks, tabs and bytes above
// 0x7F, never line breaks or other control characters.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Sets header `name` (any case) to `value`: replaces the first header of
// that name and drops the others, or appends it.
void set_header(http::Headers& headers, std::string_view name, std::string value) {
  bool placed = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (text::ascii_lower(it->first) != text::ascii_lower(name)) {
      ++it;
    } else if (!placed) {
      it->first = std::string(name);
      it->second = value;
      placed = true;
      ++it;
    } else {
      it = headers.erase(it);
    }
  }
  if (!placed) headers.emplace_back(std::string(name), std::move(value));
}

// A session id header value, when it is visible ASCII text; one over
// kMaxSessionIdBytes is refused.
Result<std::optional<std::string>> session_from(const http::Headers& headers) {
  auto value = http::find_header(headers, kSessionHeader);
  if (!value) return std::optional<std::string>();
  if (value->size() > kMaxSessionIdBytes) {
    return failf(ErrorCode::Protocol, "服务器的会话标识 ({}) 过长 ({} 字节，上限 {} 字节)，已拒绝此会话",
                 kSessionHeader, value->size(), kMaxSessionIdBytes);
  }
  const bool readable = std::all_of(value->begin(), value->end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 0x20 && c < 0x7F) || c == '\t';
  });
  if (!readable) return std::optional<std::string>();
  return value;
}

// How a POST's 2xx body is read.
enum class BodyMode {
  Events,  // always as server-sent events
  Auto,    // as events when its type is an event stream or once "data: " occurs in it, else kept whole
  None,    // not read at all
};

struct PostReply {
  int status = 0;
  http::Headers headers;
  // The body outside 2xx, or a 2xx body of BodyMode::Auto read whole.
  std::string body;
  bool event_stream = false;  // the 2xx reply's type is "text/event-stream"
  bool events = false;        // the body was read as events
  bool any_data = false;      // a data line came
  bool decided = false;       // the data handler ended the reading
  bool too_long = false;      // the body passed the size limit
};

// Whether a reply's Content-Type names an event stream (any letter case,
// parameters allowed).
bool is_event_stream(const http::Headers& headers) {
  auto type = http::find_header(headers, "Content-Type");
  if (!type) return false;
  const std::string_view essence = text::trim_http_space(std::string_view(*type).substr(0, type->find(';')));
  return text::equals_ignore_ascii_case(essence, "text/event-stream");
}

// Hands each data line to the handler; false ends the reading.
using DataHandler = std::function<bool(std::string_view data)>;

// POSTs `body` to `url` and reads the reply as `mode` says. The request
// fails with the HTTP client's error, "请求超时: <method>" or, once `stop`
// fires, "请求已取消: <method>". An open event at the body's end is handed
// over too.
Result<PostReply> post(const std::string& url, http::Headers headers, std::string body,
                       const HttpTimings& timings, std::string_view method, BodyMode mode,
                       const DataHandler& on_data, const std::stop_token& stop) {
  PostReply reply;
  bool stopped_on_purpose = false;
  std::size_t searched = 0;  // bytes of reply.body known to hold no complete marker
  sse::SseDecoder decoder([&](std::string_view data) {
    reply.any_data = true;
    if (on_data(data)) return true;
    reply.decided = true;
    return false;
  });

  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.timeout = timings.request_timeout;
  request.connect_timeout = timings.connect_timeout;
  request.follow_redirects = true;
  request.abort_check = [&] { return stop.stop_requested(); };
  request.on_head = [&](int status, const http::Headers& received) {
    reply.status = status;
    reply.headers = received;
    if (!is_success(status)) return true;
    if (mode == BodyMode::None) {
      stopped_on_purpose = true;
      return false;
    }
    reply.event_stream = is_event_stream(received);
    reply.events = mode == BodyMode::Events || reply.event_stream;
    return true;
  };
  std::size_t received = 0;
  request.on_body = [&](std::string_view chunk) {
    received += chunk.size();
    if (received > timings.max_message_bytes) {
      reply.too_long = true;
      return false;
    }
    if (reply.events) {
      decoder.feed(chunk);
    } else {
      reply.body.append(chunk);
      if (mode == BodyMode::Auto && is_success(reply.status)) {
        const std::size_t from = searched >= kDataMarker.size() ? searched - (kDataMarker.size() - 1) : 0;
        if (reply.body.find(kDataMarker, from) != std::string::npos) {
          reply.events = true;
          decoder.feed(reply.body);
          reply.body.clear();
        } else {
          searched = reply.body.size();
        }
      }
    }
    if (reply.decided) stopped_on_purpose = true;
    return !reply.decided;
  };

  auto performed = http::perform(request);
  if (reply.too_long) {
    return failf(ErrorCode::Protocol, "MCP服务器的回复超过 {} 字节的上限，连接已断开: {}",
                 timings.max_message_bytes, method);
  }
  if (!performed) {
    const http::HttpError& error = performed.error();
    const bool deliberate = stopped_on_purpose && error.kind == http::ErrorKind::Aborted;
    if (!deliberate) {
      if (stop.stop_requested()) return failf(ErrorCode::Aborted, "请求已取消: {}", method);
      if (error.kind == http::ErrorKind::Timeout) return failf(ErrorCode::Timeout, "请求超时: {}", method);
      return fail(error.to_error());
    }
  } else {
    reply.status = performed->status;
    reply.headers = performed->headers;
  }
  if (reply.events && !reply.decided) decoder.finish();
  return reply;
}

// The outcome of one JSON-RPC reply value: its "error" ("JSON-RPC错误: "
// with the message, also when the error is null), else its "result", else
// "响应缺少result字段".
Result<Json> reply_outcome(Json value) {
  if (value.is_object()) {
    if (auto error = value.find("error"); error != value.end()) {
      const Json* message = nullptr;
      if (error->is_object()) {
        if (auto m = error->find("message"); m != error->end() && m->is_string()) message = &*m;
      }
      return fail(ErrorCode::Protocol,
                  "JSON-RPC错误: " + (message ? message->get<std::string>() : std::string("未知错误")));
    }
    if (auto result = value.find("result"); result != value.end()) return std::move(*result);
  }
  return fail(ErrorCode::Protocol, "响应缺少result字段");
}

// Errors that quote a reply body carry the quoted text as their message and
// our own words as context lines (see error_log_text).

// The error of a reply outside 2xx: `head` + " " + status + ": " + body.
Error status_error(std::string_view head, const PostReply& reply) {
  const ErrorCode code = reply.status >= 500 ? ErrorCode::Unavailable : ErrorCode::Protocol;
  return Error(code, body_text(reply.body)).context(fmt::format("{} {}", head, status_text(reply.status)));
}

// The "message" of a JSON-RPC error value when it is a text.
std::optional<std::string> error_message(const Json& error) {
  if (!error.is_object()) return std::nullopt;
  auto m = error.find("message");
  if (m == error.end() || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// What a JSON message that came in answer to the request with `id` is.
enum class MessageKind {
  Reply,          // the request's reply: it carries `id`, or is an error without an id
  ServerRequest,  // a request of the server's: a "method" text and a text or number id
  ServerMessage,  // another message with a "method" (a notification)
  Other,          // a reply to another request, or no message at all
};

MessageKind classify(const Json& value, std::string_view id) {
  if (!value.is_object()) return MessageKind::Other;
  const auto found = value.find("id");
  const bool has_id = found != value.end() && !found->is_null();
  if (auto method = value.find("method"); method != value.end()) {
    const bool answerable = method->is_string() && has_id && (found->is_string() || found->is_number());
    return answerable ? MessageKind::ServerRequest : MessageKind::ServerMessage;
  }
  // An error without an id answers a request whose id the server could not
  // read, which on this request's own reply is this request.
  if (!has_id) return value.contains("error") ? MessageKind::Reply : MessageKind::Other;
  return found->is_string() && found->get_ref<const std::string&>() == id ? MessageKind::Reply
                                                                          : MessageKind::Other;
}

// The "method" of a server message as text, for logs and errors.
std::string method_text(const Json& value) {
  const Json& method = value["method"];
  return method.is_string() ? method.get<std::string>() : json::dump(method);
}

// The error of a whole JSON body that is no reply to the request with `id`.
Error not_this_reply(const Json& value, MessageKind kind) {
  if (kind == MessageKind::ServerRequest || kind == MessageKind::ServerMessage)
    return Error(ErrorCode::Protocol, "收到服务器消息而非响应: " + method_text(value));
  auto found = value.find("id");
  if (found == value.end() || found->is_null()) return Error(ErrorCode::Protocol, "响应缺少id字段");
  return Error(ErrorCode::Protocol, "响应的id与请求不符: " + json::dump(*found));
}

// The error of an event stream that ended without the reply to `method`.
Error no_reply_in_stream(const PostReply& reply, std::string_view method) {
  // A body that only mentions "data: " inside a line, and is no event
  // stream by its type, had no data line at all.
  if (!reply.any_data && !reply.event_stream)
    return Error(ErrorCode::Protocol, "SSE格式响应中未找到有效的data行");
  return Error(ErrorCode::Protocol, fmt::format("SSE流已结束，未收到响应: {}", method));
}

// Answers `request`, a request of the server's, in a POST of its own with
// `headers`. A server may hold its reply until it has the answer, so this
// runs while the reply stream is read, and ends by `deadline`, the limit of
// the request whose reply is being read: once that has passed, requests of
// the server's are no longer answered. The answer's reply is not read; a
// failure is logged and otherwise ignored.
void post_answer(const std::string& url, http::Headers headers, HttpTimings timings, const Json& request,
                 const std::stop_token& stop, std::chrono::steady_clock::time_point deadline) {
  const std::string method = method_text(request);
  log::info(kClientLogTarget, "收到MCP服务器请求: method={}, id={}", method, json::dump(request["id"]));
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    log::warn(kClientLogTarget, "请求已到时限，不再回复MCP服务器请求: {}", method);
    return;
  }
  timings.request_timeout = std::min(timings.request_timeout, left);
  auto answered = post(
      url, std::move(headers), json::dump(server_request_answer(request["id"], method)), timings, method,
      BodyMode::None, [](std::string_view) { return true; }, stop);
  if (!answered) {
    log::warn(kClientLogTarget, "回复MCP服务器请求失败: {}", error_log_text(answered.error()));
  } else if (!is_success(answered->status)) {
    log::warn(kClientLogTarget, "回复MCP服务器请求失败: {}", status_text(answered->status));
  }
}

// A reply of 404 to a request that carried a session id: the server no
// longer knows the session (it restarted, or the session ended). A new
// session is started and the request sent once more.
bool session_gone(const PostReply& reply, bool carried_session) {
  return carried_session && reply.status == 404;
}

// The error of a data line that does not read as JSON: the reader's cause
// and the line (shortened).
Error unreadable_data(const Error& cause, std::string_view data) {
  return Error(ErrorCode::Protocol, shortened(body_text(data)) + ")")
      .context(fmt::format("SSE JSON解析失败: {} (内容", cause.to_string()));
}

// Whether an unreadable data line is the reply to the request with `id`.
bool is_reply_to(std::string_view data, std::string_view id) {
  auto found = detail::reply_id_of_unreadable(data);
  return found && found->is_string() && found->get_ref<const std::string&>() == id;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sessions

namespace detail {

std::optional<std::string> HttpSession::id() const {
  std::lock_guard lock(mutex_);
  return id_;
}

void HttpSession::set_id(std::string id) {
  std::lock_guard lock(mutex_);
  id_ = std::move(id);
}

void HttpSession::started() {
  std::lock_guard lock(mutex_);
  renewal_due_ = false;
}

Result<std::optional<std::string>> HttpSession::for_request(std::string_view method, const Start& start) {
  {
    std::lock_guard lock(mutex_);
    if (!renewal_due_) return id_;
  }
  std::lock_guard renewing(renew_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (!renewal_due_) return id_;  // another call started one meanwhile
  }
  log::info(kClientLogTarget, "MCP会话尚未恢复，先重新初始化会话: {}", method);
  return renew(start);
}

Result<std::optional<std::string>> HttpSession::renew_lost(std::string_view method,
                                                           const std::optional<std::string>& sent,
                                                           const Start& start) {
  log::info(kClientLogTarget, "MCP会话已失效 (HTTP 404)，重新初始化会话后重试: {}", method);
  std::lock_guard renewing(renew_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (id_ == sent) {
      id_.reset();
      renewal_due_ = true;
    }
    // Another call has replaced the session: the request is just sent again.
    if (!renewal_due_) return id_;
  }
  return renew(start);
}

Result<std::optional<std::string>> HttpSession::renew(const Start& start) {
  if (Status started_now = start(); !started_now) {
    log::error(kClientLogTarget, "重新初始化MCP会话失败: {}", error_log_text(started_now.error()));
    return fail(std::move(started_now).error());
  }
  std::lock_guard lock(mutex_);
  renewal_due_ = false;
  return id_;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// McpHttpClient

McpHttpClient::McpHttpClient(std::string url, http::Headers headers, HttpTimings timings)
    : url_(std::move(url)), default_headers_(std::move(headers)), timings_(timings) {}

Result<std::unique_ptr<McpHttpClient>> McpHttpClient::create(
    std::string url, const std::map<std::string, std::string>& headers, HttpTimings timings) {
  http::Headers defaults = {{"Content-Type", "application/json"}, {"Accept", std::string(kAccept)}};
  for (const auto& [name, value] : headers) {
    if (!valid_header_name(name)) return fail(ErrorCode::InvalidArgument, "无效的请求头名称: " + name);
    if (!valid_header_value(value)) return fail(ErrorCode::InvalidArgument, "无效的请求头值: " + name);
    set_header(defaults, name, value);
  }
  return std::unique_ptr<McpHttpClient>(new McpHttpClient(std::move(url), std::move(defaults), timings));
}

std::optional<std::string> McpHttpClient::session_id() const { return session_.id(); }

Status McpHttpClient::start_session(const std::stop_token& stop) {
  bool ignored = false;
  JUVO_TRY(exchange("initialize", initialize_params(), std::nullopt, stop, ignored));
  if (auto notified = send_http_notification("notifications/initialized", Json::object(), stop); !notified) {
    log::debug(kClientLogTarget, "发送HTTP已初始化通知失败（可能不需要）: {}",
               error_log_text(notified.error()));
  }
  return {};
}

Result<Json> McpHttpClient::send_http_jsonrpc_request(std::string_view method, std::optional<Json> params,
                                                      std::stop_token stop) {
  // JSON-RPC has no null params: a request without them leaves the member out.
  if (params && params->is_null()) params.reset();
  const auto start = [&] { return start_session(stop); };
  const bool is_initialize = method == "initialize";
  std::optional<std::string> session;
  if (!is_initialize) {
    JUVO_ASSIGN_OR_RETURN(session, session_.for_request(method, start));
  }
  bool gone = false;
  auto outcome = exchange(method, params, session, stop, gone);
  if (is_initialize && outcome) session_.started();
  if (!gone) return outcome;
  JUVO_ASSIGN_OR_RETURN(session, session_.renew_lost(method, session, start));
  return exchange(method, params, session, stop, gone);
}

void McpHttpClient::answer_server_request(const Json& request, const std::stop_token& stop,
                                          std::chrono::steady_clock::time_point deadline) {
  http::Headers headers = default_headers_;
  set_header(headers, "Content-Type", "application/json");
  if (auto session = session_.id()) set_header(headers, kSessionHeader, std::move(*session));
  post_answer(url_, std::move(headers), timings_, request, stop, deadline);
}

Result<Json> McpHttpClient::exchange(std::string_view method, const std::optional<Json>& params,
                                     const std::optional<std::string>& session, const std::stop_token& stop,
                                     bool& gone) {
  gone = false;
  const auto deadline = std::chrono::steady_clock::now() + timings_.request_timeout;
  const std::string id = utils::random_uuid_v4();
  Json body = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (params) body["params"] = *params;
  log::debug(kClientLogTarget, "发送HTTP JSON-RPC请求: {}", method);
  if (log::enabled(log::Level::Trace))
    log::trace(kClientLogTarget, "HTTP JSON-RPC请求内容: {}", redacted_text(body));

  http::Headers headers = default_headers_;
  set_header(headers, "Content-Type", "application/json");
  const bool is_initialize = method == "initialize";
  const bool carried_session = session.has_value();
  if (session) {
    log::trace(kClientLogTarget, "添加Session ID到请求头: {}", *session);
    set_header(headers, kSessionHeader, *session);
  }

  // The first data line that is the reply to this request decides, and so
  // does a line that does not read as JSON but is that reply.
  detail::MessageParser parser;
  std::optional<Result<Json>> decided;
  std::optional<Error> unreadable;  // the last data line that did not read
  auto on_data = [&](std::string_view data) {
    auto value = parser.parse(data);
    if (!value) {
      log::trace(kClientLogTarget, "跳过非JSON的SSE数据: {}", data);
      unreadable = unreadable_data(value.error(), data);
      if (!is_reply_to(data, id)) return true;
      decided = fail(*unreadable);
      return false;
    }
    switch (classify(*value, id)) {
      case MessageKind::ServerRequest:
        answer_server_request(*value, stop, deadline);
        return true;
      case MessageKind::ServerMessage:
        log::debug(kClientLogTarget, "跳过服务器消息: {}", method_text(*value));
        return true;
      case MessageKind::Other:
        log::debug(kClientLogTarget, "跳过不属于此请求的消息: {}", method);
        return true;
      case MessageKind::Reply:
        break;
    }
    if (log::enabled(log::Level::Trace))
      log::trace(kClientLogTarget, "检测到SSE格式，提取JSON: {}", redacted_text(*value));
    decided = reply_outcome(std::move(*value));
    return false;
  };
  JUVO_ASSIGN_OR_RETURN(PostReply reply, post(url_, std::move(headers), json::dump(body), timings_, method,
                                              BodyMode::Auto, on_data, stop));

  if (!is_success(reply.status)) {
    gone = session_gone(reply, carried_session);
    return fail(status_error("HTTP请求失败", reply));
  }

  if (is_initialize) {
    JUVO_ASSIGN_OR_RETURN(std::optional<std::string> session, session_from(reply.headers));
    if (session) {
      log::trace(kClientLogTarget, "从初始化响应中提取Session ID: {}", *session);
      session_.set_id(std::move(*session));
    } else if (!http::find_header(reply.headers, kSessionHeader)) {
      log::debug(kClientLogTarget, "警告: 初始化响应中未找到Mcp-Session-Id头");
    }
  }

  if (reply.events) {
    if (decided) return std::move(*decided);
    if (unreadable) return fail(std::move(*unreadable));
    return fail(no_reply_in_stream(reply, method));
  }
  log::trace(kClientLogTarget, "HTTP响应内容: {}", body_text(reply.body));
  auto value = parser.parse(reply.body);
  if (!value) {
    return fail(Error(ErrorCode::Protocol, shortened(body_text(reply.body)) + ")")
                    .context(fmt::format("JSON解析失败: {} (响应内容", value.error().to_string())));
  }
  // A whole body is the reply or nothing: no other message can follow it.
  if (value->is_object()) {
    if (const MessageKind kind = classify(*value, id); kind != MessageKind::Reply)
      return fail(not_this_reply(*value, kind));
  }
  return reply_outcome(std::move(*value));
}

Status McpHttpClient::send_http_notification(std::string_view method, Json params, std::stop_token stop) {
  Json body = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) body["params"] = std::move(params);
  log::debug(kClientLogTarget, "发送HTTP JSON-RPC通知: {}", method);
  http::Headers headers = default_headers_;
  set_header(headers, "Content-Type", "application/json");
  if (auto session = session_id()) set_header(headers, kSessionHeader, std::move(*session));
  JUVO_ASSIGN_OR_RETURN(PostReply reply, post(
                                             url_, std::move(headers), json::dump(body), timings_, method,
                                             BodyMode::None, [](std::string_view) { return true; }, stop));
  if (!is_success(reply.status)) {
    log::debug(kClientLogTarget, "通知响应非成功状态 {}", status_text(reply.status));
    log::trace(kClientLogTarget, "通知响应非成功状态 {}: {}", status_text(reply.status),
               body_text(reply.body));
  }
  return {};
}

Result<Json> McpHttpClient::initialize(std::stop_token stop) {
  JUVO_ASSIGN_OR_RETURN(Json result, send_http_jsonrpc_request("initialize", initialize_params(), stop));
  initialized_ = true;
  return result;
}

namespace {

std::vector<Json> array_member(const Json& result, std::string_view key) {
  if (!result.is_object()) return {};
  auto it = result.find(key);
  if (it == result.end() || !it->is_array()) return {};
  return std::vector<Json>(it->begin(), it->end());
}

}  // namespace

Result<std::vector<Json>> McpHttpClient::list_tools(std::stop_token stop) {
  if (!initialized_) return fail(ErrorCode::InvalidArgument, "MCP客户端未初始化，请先调用initialize()");
  JUVO_ASSIGN_OR_RETURN(Json result, send_http_jsonrpc_request("tools/list", std::nullopt, stop));
  return array_member(result, "tools");
}

Result<std::vector<Json>> McpHttpClient::list_resources(std::stop_token stop) {
  JUVO_ASSIGN_OR_RETURN(Json result, send_http_jsonrpc_request("resources/list", std::nullopt, stop));
  return array_member(result, "resources");
}

// ---------------------------------------------------------------------------
// McpSseClient

McpSseClient::McpSseClient(std::string url, HttpTimings timings) : url_(std::move(url)), timings_(timings) {}

std::optional<std::string> McpSseClient::session_id() const { return session_.id(); }

namespace {

// The two fixed headers of every McpSseClient request, and the session id
// when one is given.
http::Headers sse_headers(std::optional<std::string> session) {
  http::Headers headers = {{"Content-Type", "application/json"}, {"Accept", std::string(kAccept)}};
  if (session) headers.emplace_back("mcp-session-id", std::move(*session));
  return headers;
}

Json sse_request(std::string id, std::string_view method, Json params) {
  return {{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", method}, {"params", std::move(params)}};
}

}  // namespace

Status McpSseClient::start_session(const std::stop_token& stop) {
  Json params = initialize_params();
  params["capabilities"] = Json::object();

  // The first data line with the reply's "result" decides; one that is not
  // JSON fails.
  detail::MessageParser parser;
  std::optional<Result<Json>> init_outcome;
  auto on_init = [&](std::string_view data) {
    log::trace(kClientLogTarget, "SSE数据: {}", data);
    auto value = parser.parse(data);
    if (!value) {
      init_outcome = fail(std::move(value).error());
      return false;
    }
    if (classify(*value, "init") == MessageKind::Reply && value->contains("result")) {
      init_outcome = std::move((*value)["result"]);
      return false;
    }
    return true;
  };
  JUVO_ASSIGN_OR_RETURN(PostReply init, post(url_, sse_headers(std::nullopt),
                                             json::dump(sse_request("init", "initialize", std::move(params))),
                                             timings_, "initialize", BodyMode::Events, on_init, stop));
  if (!is_success(init.status)) return fail(status_error("SSE连接失败", init));
  JUVO_ASSIGN_OR_RETURN(std::optional<std::string> session, session_from(init.headers));
  if (session) {
    log::info(kClientLogTarget, "获取到服务器session ID");
    session_.set_id(std::move(*session));
  }
  if (!init_outcome) return fail(ErrorCode::Protocol, "初始化响应无效");
  JUVO_TRY(*init_outcome);
  initialized_ = true;
  session_.started();
  return {};
}

Result<std::vector<Json>> McpSseClient::initialize(std::stop_token stop) {
  log::info(kClientLogTarget, "SSE客户端初始化会话");
  JUVO_TRY(start_session(stop));

  // The first data line of the reply whose result has a "tools" array
  // gives the list.
  detail::MessageParser parser;
  std::vector<Json> tools;
  auto on_tools = [&](std::string_view data) {
    auto value = parser.parse(data);
    if (!value || classify(*value, "tools") != MessageKind::Reply) return true;
    auto result = value->find("result");
    if (result == value->end() || !result->is_object()) return true;
    auto list = result->find("tools");
    if (list == result->end() || !list->is_array()) return true;
    tools.assign(list->begin(), list->end());
    return false;
  };
  JUVO_ASSIGN_OR_RETURN(PostReply listed, post(url_, sse_headers(session_.id()),
                                               json::dump(sse_request("tools", "tools/list", Json::object())),
                                               timings_, "tools/list", BodyMode::Events, on_tools, stop));
  if (!is_success(listed.status)) tools.clear();
  log::info(kClientLogTarget, "SSE客户端初始化成功，获取到 {} 个工具", tools.size());
  return tools;
}

Result<Json> McpSseClient::call_tool(std::string_view tool_name, const Json& arguments,
                                     std::stop_token stop) {
  if (!initialized_) return fail(ErrorCode::InvalidArgument, "SSE客户端未初始化");
  const auto start = [&] { return start_session(stop); };
  JUVO_ASSIGN_OR_RETURN(std::optional<std::string> session, session_.for_request("tools/call", start));
  bool gone = false;
  auto outcome = call_once(tool_name, arguments, session, stop, gone);
  if (!gone) return outcome;
  JUVO_ASSIGN_OR_RETURN(session, session_.renew_lost("tools/call", session, start));
  return call_once(tool_name, arguments, std::move(session), stop, gone);
}

void McpSseClient::answer_server_request(const Json& request, const std::stop_token& stop,
                                         std::chrono::steady_clock::time_point deadline) {
  post_answer(url_, sse_headers(session_.id()), timings_, request, stop, deadline);
}

Result<Json> McpSseClient::call_once(std::string_view tool_name, const Json& arguments,
                                     std::optional<std::string> session, const std::stop_token& stop,
                                     bool& gone) {
  gone = false;
  const auto deadline = std::chrono::steady_clock::now() + timings_.request_timeout;
  const Json params = {{"name", tool_name}, {"arguments", arguments}};
  const std::string id = "call-" + utils::random_uuid_v4();

  // The first data line of the reply with a "result" or an "error" decides;
  // lines that are not JSON are passed over, unless they are the reply to
  // this call, and requests of the server's are answered.
  detail::MessageParser parser;
  std::optional<Result<Json>> outcome;
  std::optional<Error> unreadable;  // the last data line that did not read
  auto on_data = [&](std::string_view data) {
    auto value = parser.parse(data);
    if (!value) {
      unreadable = unreadable_data(value.error(), data);
      if (!is_reply_to(data, id)) return true;
      outcome = fail(*unreadable);
      return false;
    }
    const MessageKind kind = classify(*value, id);
    if (kind == MessageKind::ServerRequest) answer_server_request(*value, stop, deadline);
    if (kind != MessageKind::Reply) return true;
    if (auto result = value->find("result"); result != value->end()) {
      outcome = std::move(*result);
      return false;
    }
    if (auto error = value->find("error"); error != value->end()) {
      outcome = fail(ErrorCode::Protocol, "工具调用错误: " + error_message(*error).value_or("未知错误"));
      return false;
    }
    return true;
  };
  const bool carried_session = session.has_value();
  JUVO_ASSIGN_OR_RETURN(PostReply reply, post(url_, sse_headers(std::move(session)),
                                              json::dump(sse_request(id, "tools/call", params)), timings_,
                                              "tools/call", BodyMode::Events, on_data, stop));
  if (!is_success(reply.status)) {
    gone = session_gone(reply, carried_session);
    return fail(status_error("工具调用失败", reply));
  }
  if (outcome) return std::move(*outcome);
  if (unreadable) return fail(std::move(*unreadable));
  return fail(ErrorCode::Protocol, "工具调用响应无效");
}

// ---------------------------------------------------------------------------
// Connecting

std::string error_log_text(const Error& error) {
  if (error.contexts().empty()) return error.to_string();
  std::string out;
  for (const auto& line : error.contexts()) out += line + ": ";
  if (log::enabled(log::Level::Trace)) log::trace(kClientLogTarget, "{}", error.to_string());
  return out + fmt::format("<{} 字节>", error.message().size());
}

bool uses_sse_client(std::string_view name, std::string_view url) {
  return url.find("127.0.0.1:12306") != std::string_view::npos ||
         url.find("localhost:12306") != std::string_view::npos ||
         name.find("streamable") != std::string_view::npos;
}

namespace {

// Keeps a failed handshake as the entry's last error and logs it after
// `what`.
Error handshake_failed(McpServerEntry& entry, std::string_view what, Error error) {
  log::error(kClientLogTarget, "{}{}", what, error_log_text(error));
  entry.last_error = error.to_string();
  return error;
}

// Replaces the entry's tools with the listed entries that read as tools.
void replace_tools(McpServerEntry& entry, const std::vector<Json>& listed, std::string_view name) {
  entry.tools.clear();
  for (const Json& raw : listed) {
    if (auto tool = tool_from_list_entry(raw, name)) entry.tools.push_back(std::move(*tool));
  }
}

Status connect_sse_server(McpServerEntry& entry, std::string_view name, const McpHttpTransport& config,
                          const HttpTimings& timings) {
  log::info(kClientLogTarget, "连接到SSE MCP服务器: {} ({})", name, url::url_for_log(config.url));
  auto client = std::make_unique<McpSseClient>(config.url, timings);
  auto raw_tools = client->initialize();
  if (!raw_tools) return fail(handshake_failed(entry, "SSE服务器初始化失败: ", std::move(raw_tools).error()));
  log::info(kClientLogTarget, "SSE服务器初始化成功，获取到 {} 个工具", raw_tools->size());
  replace_tools(entry, *raw_tools, name);
  log::info(kClientLogTarget, "✅ SSE MCP服务器 {} 提供了 {} 个工具", name, entry.tools.size());
  entry.connection = std::move(client);
  entry.connected = true;
  entry.last_error.reset();
  return {};
}

}  // namespace

Status connect_http_server(McpServerEntry& entry, std::string_view name, const McpHttpTransport& config,
                           const HttpTimings& timings) {
  log::info(kClientLogTarget, "连接到HTTP MCP服务器: {} ({})", name, url::url_for_log(config.url));
  std::vector<std::string> env_names;
  for (const auto& [variable, value] : config.env) env_names.push_back(variable);
  log::info(kClientLogTarget, "权限配置 - 允许路径: {}, 自动批准: {}, 环境变量: {}",
            debug_list(config.allowed_paths), debug_list(config.auto_approve), debug_list(env_names));

  if (uses_sse_client(name, config.url)) {
    log::info(kClientLogTarget, "检测到streamable服务器，使用SSE客户端");
    return connect_sse_server(entry, name, config, timings);
  }

  JUVO_ASSIGN_OR_RETURN(std::unique_ptr<McpHttpClient> client,
                        McpHttpClient::create(config.url, config.headers, timings));
  auto initialized = client->initialize();
  if (!initialized) {
    return fail(handshake_failed(entry, "HTTP MCP服务器初始化失败: ", std::move(initialized).error()));
  }
  JUVO_ASSIGN_OR_RETURN(McpCapabilities capabilities, read_initialize_capabilities(*initialized));
  log::info(kClientLogTarget, "HTTP MCP服务器 {} 初始化成功，能力: {}", name,
            capabilities_debug(capabilities));

  if (auto sent = client->send_http_notification("notifications/initialized", Json::object()); !sent) {
    log::debug(kClientLogTarget, "发送HTTP已初始化通知失败（可能不需要）: {}", error_log_text(sent.error()));
  }

  if (auto raw_tools = client->list_tools(); !raw_tools) {
    log::warn(kClientLogTarget, "获取HTTP服务器工具列表失败: {}", error_log_text(raw_tools.error()));
  } else {
    log::info(kClientLogTarget, "HTTP服务器提供了 {} 个工具", raw_tools->size());
    replace_tools(entry, *raw_tools, name);
    log::info(kClientLogTarget, "✅ HTTP MCP服务器 {} 提供了 {} 个工具", name, entry.tools.size());
  }

  if (capabilities.resources) {
    if (auto raw_resources = client->list_resources(); !raw_resources) {
      log::error(kClientLogTarget, "获取资源列表失败: {}", error_log_text(raw_resources.error()));
    } else {
      entry.resources.clear();
      for (const Json& raw : *raw_resources) {
        if (auto resource = resource_from_list_entry(raw, name))
          entry.resources.push_back(std::move(*resource));
      }
      log::info(kClientLogTarget, "获取到 {} 个资源", entry.resources.size());
    }
  }

  entry.connection = std::move(client);
  entry.connected = true;
  entry.last_error.reset();
  return {};
}

}  // namespace torvik::mcp
