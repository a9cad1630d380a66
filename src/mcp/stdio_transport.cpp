#include "mcp/stdio_transport.h"

#include <algorithm>
#include <cstring>
#include <deque>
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
                                                                                    std::string method,
                                                                                    bool as_text) {
  std::lock_guard lock(pending_mutex_);
  if (closed_) {
    if (close_reason_) return fail(*close_reason_);
    return fail(ErrorCode::BrokenPipe, std::string(kConnectionClosed));
  }
  auto waiter = std::make_shared<Waiter>();
  waiter->method = std::move(method);
  waiter->as_text = as_text;
  pending_requests_[id] = waiter;
  return waiter;
}

void StdioJsonRpcClient::remove_pending_request(std::uint64_t id) {
  std::lock_guard lock(pending_mutex_);
  pending_requests_.erase(id);
}

bool StdioJsonRpcClient::waiting(std::uint64_t id) const {
  std::lock_guard lock(pending_mutex_);
  return pending_requests_.contains(id);
}

bool StdioJsonRpcClient::wants_text(std::uint64_t id) const {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_requests_.find(id);
  return it != pending_requests_.end() && it->second->as_text;
}

bool StdioJsonRpcClient::handles(const std::string& method) {
  std::lock_guard lock(handlers_mutex_);
  return notification_handlers_.contains(method);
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

std::optional<std::string> StdioJsonRpcClient::deliver_text(std::uint64_t id, tools::ToolCallText text) {
  std::string method;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_requests_.find(id);
    if (it == pending_requests_.end()) return std::nullopt;
    it->second->text = std::move(text);
    it->second->reply = Json();
    method = it->second->method;
    pending_requests_.erase(it);
  }
  reply_ready_.notify_all();
  return method;
}

void StdioJsonRpcClient::close_all(std::optional<Error> reason) {
  {
    std::lock_guard lock(pending_mutex_);
    if (!closed_) close_reason_ = reason;
    closed_ = true;
    for (auto& [id, waiter] : pending_requests_) {
      waiter->reply = reason ? fail(*reason) : fail(ErrorCode::BrokenPipe, std::string(kConnectionClosed));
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

  // The lines waiting for the writer thread, with the request id a line
  // carries (none for answers and notifications).
  struct Outgoing {
    std::string line;
    std::optional<std::uint64_t> request;
    bool answer = false;  // counted in queued_answer_bytes
  };
  std::mutex queue_mutex;
  std::condition_variable_any queue_ready;
  std::deque<Outgoing> queue;           // guarded by queue_mutex
  std::size_t queued_answer_bytes = 0;  // guarded by queue_mutex
  std::uint64_t queued_lines = 0;       // guarded by queue_mutex
  std::uint64_t written_lines = 0;      // guarded by queue_mutex
  bool input_closed = false;            // guarded by queue_mutex
  // When the writer began the line it is writing; none while it waits.
  std::optional<std::chrono::steady_clock::time_point> writing_since;  // guarded by queue_mutex
  std::uint64_t dropped_answers = 0;                                   // guarded by queue_mutex
  std::stop_source writer_stop;  // ends the writer, which closes the server's input

  std::mutex stop_mutex;
  bool server_stopped = false;  // guarded by stop_mutex

  std::jthread reader;  // touched only by the connection's owner
  std::jthread writer;  // touched only by the connection's owner

  Shared(std::string n, const StdioTimings& t, platform::ChildProcess c)
      : name(std::move(n)), timings(t), child(std::move(c)) {}
};

namespace {

using Shared = StdioConnection::Shared;

// Answers to the server's requests that may wait to be written; later ones
// are dropped until the server reads again.
constexpr std::size_t kMaxQueuedAnswerBytes = 1 << 20;

// What kind of line is queued.
enum class LineKind { Request, Answer, Notification };

// Queues `message` for the writer; the number of lines queued so far (this
// one's position), or 0 for a dropped answer.
Result<std::uint64_t> queue_line(Shared& shared, const Json& message, LineKind kind,
                                 std::optional<std::uint64_t> request = std::nullopt) {
  std::string line = json::dump(message);
  line += '\n';
  log::debug(kJsonRpcLogTarget, "发送 JSON-RPC: {} 字节", line.size());
  if (log::enabled(log::Level::Trace))
    log::trace(kJsonRpcLogTarget, "发送 JSON-RPC: {}", redacted_text(message));
  std::uint64_t position = 0;
  {
    std::lock_guard lock(shared.queue_mutex);
    if (shared.input_closed || shared.writer_stop.stop_requested())
      return fail(ErrorCode::BrokenPipe, "无法获取进程 stdin");
    if (kind == LineKind::Answer) {
      if (shared.queued_answer_bytes + line.size() > kMaxQueuedAnswerBytes) {
        if (shared.dropped_answers++ == 0) {
          log::warn(kJsonRpcLogTarget, "MCP服务器 {} 未读取输入，其请求的回复已积压，之后的回复将被丢弃",
                    shared.name);
        }
        return std::uint64_t{0};
      }
      shared.queued_answer_bytes += line.size();
    }
    shared.queue.push_back({std::move(line), request, kind == LineKind::Answer});
    position = ++shared.queued_lines;
  }
  shared.queue_ready.notify_all();
  return position;
}

// Whether the server has stopped reading its input, as a request that
// waited its whole time limit (`waited`) sees it: the request's line (queued
// at `position`) is still unwritten, or the writer has been stuck on one
// line for at least half that time.
bool stopped_reading_input(Shared& shared, std::uint64_t position, std::chrono::milliseconds waited) {
  std::lock_guard lock(shared.queue_mutex);
  if (shared.written_lines < position) return true;
  return shared.writing_since && std::chrono::steady_clock::now() - *shared.writing_since >= waited / 2;
}

void fail_connection(Shared& shared, Error reason);

// The error of a server that has stopped reading its input.
Error stopped_reading(const Shared& shared) {
  return Error(ErrorCode::Timeout, fmt::format("MCP服务器 {} 已停止读取其输入，连接已断开", shared.name));
}

// The writer thread: writes the queued lines in order until it is stopped
// or a write fails, then closes the server's input. A failed write fails
// the request whose line it was, and the requests queued after it; a
// server that takes no byte for the request time limit fails the
// connection.
void run_writer(Shared& shared, platform::PipeWriter pipe, std::stop_token stop) {
  std::optional<Error> failure;
  std::optional<std::uint64_t> failed_request;
  bool stalled = false;
  for (;;) {
    Shared::Outgoing next;
    {
      std::unique_lock lock(shared.queue_mutex);
      if (!shared.queue_ready.wait(lock, stop, [&] { return !shared.queue.empty(); })) break;
      next = std::move(shared.queue.front());
      shared.queue.pop_front();
      if (next.answer) shared.queued_answer_bytes -= next.line.size();
      shared.writing_since = std::chrono::steady_clock::now();
    }
    Status written = pipe.is_open() ? pipe.write_all(next.line, stop, shared.timings.request_timeout)
                                    : Status(fail(ErrorCode::BrokenPipe, "无法获取进程 stdin"));
    if (!written) {
      if (stop.stop_requested()) break;
      stalled = written.error().is(ErrorCode::Timeout);
      failure =
          stalled ? stopped_reading(shared) : std::move(written).error().context("写入 JSON-RPC 请求失败");
      failed_request = next.request;
      break;
    }
    std::lock_guard lock(shared.queue_mutex);
    ++shared.written_lines;
    shared.writing_since.reset();
  }
  pipe.close();
  std::deque<Shared::Outgoing> unwritten;
  {
    std::lock_guard lock(shared.queue_mutex);
    shared.input_closed = true;
    unwritten.swap(shared.queue);
    shared.queued_answer_bytes = 0;
  }
  if (stalled) {
    fail_connection(shared, *failure);
    return;
  }
  if (failure) {
    log::error(kJsonRpcLogTarget, "{}", failure->to_string());
    if (failed_request) shared.rpc.deliver(*failed_request, fail(*failure));
  }
  for (const Shared::Outgoing& line : unwritten) {
    if (!line.request) continue;
    shared.rpc.deliver(*line.request,
                       failure ? fail(*failure) : fail(ErrorCode::BrokenPipe, "无法获取进程 stdin"));
  }
}

// Closes the server's input (the writer ends), gives the server
// timings.stop_grace to end, kills its process group and reaps it. Only the
// first call does anything.
void stop_server(Shared& shared) {
  {
    std::lock_guard lock(shared.stop_mutex);
    if (shared.server_stopped) return;
    shared.server_stopped = true;
  }
  shared.writer_stop.request_stop();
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

// Ends the connection for `reason`: every waiting and later request fails
// with it, and the server is stopped.
void fail_connection(Shared& shared, Error reason) {
  log::error(kJsonRpcLogTarget, "{}", reason.to_string());
  shared.rpc.close_all(std::move(reason));
  stop_server(shared);
}

// Answers a request the server sent us: "ping" with {}, anything else with
// "Method not found".
void answer_server_request(Shared& shared, const Json& id, const std::string& method) {
  log::info(kJsonRpcLogTarget, "收到MCP服务器请求: method={}, id={}", method, json::dump(id));
  if (auto written = queue_line(shared, server_request_answer(id, method), LineKind::Answer); !written) {
    // The connection is ending: its input is closed.
    log::debug(kJsonRpcLogTarget, "回复MCP服务器请求失败: {}", written.error().to_string());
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

// Lines longer than this are walked at their top level before they are
// read whole.
constexpr std::size_t kSkimBytes = 1 << 20;

// Whether a long line can be passed over (or served) without reading it
// whole: a reply no request waits for, a notification nobody handles, a
// request of the server's (answered from its id and method). True when
// it was dealt with.
bool passed_over(Shared& shared, std::string_view line) {
  if (line.size() <= kSkimBytes) return false;
  auto top = detail::scan_top_level(line);
  if (!top) return false;
  if (!top->has_method) {
    if (!top->id || !top->id->is_number_unsigned() || shared.rpc.waiting(top->id->get<std::uint64_t>()))
      return false;
    log::warn(kJsonRpcLogTarget, "MCP服务器 {} 发来的回复 (id={}, {} 字节) 没有等待它的请求，已跳过",
              shared.name, json::dump(*top->id), line.size());
    return true;
  }
  if (!top->method) return false;
  if (top->id) {
    answer_server_request(shared, *top->id, *top->method);
    return true;
  }
  if (shared.rpc.handles(*top->method)) return false;
  log::debug(kJsonRpcLogTarget, "跳过无人处理的通知 {} ({} 字节)", *top->method, line.size());
  return true;
}

// Handles one line; `release` is called once the line's bytes are no
// longer needed, before its value is handed on.
Status handle_line(Shared& shared, detail::MessageParser& parser, std::string_view line,
                   const std::function<void()>& release) {
  log::info(kJsonRpcLogTarget, "[调试] 收到MCP响应行: {} 字节", line.size());
  if (passed_over(shared, line)) {
    release();
    return {};
  }
  const std::size_t line_bytes = line.size();
  // The parser lets the line go as soon as it has read it: a long reply is
  // then held as the reader's texts and the value, never also as the line.
  bool released = false;
  const std::function<void()> release_once = [&] {
    if (released) return;
    released = true;
    release();
  };
  // A long reply to a tool call is written out as text straight from the
  // reader's copy of it: a result of many small items is never built as a
  // value.
  std::optional<std::uint64_t> text_of;
  if (line_bytes > kSkimBytes) {
    if (auto top = detail::scan_top_level(line);
        top && !top->has_method && top->id && top->id->is_number_unsigned()) {
      const auto id = top->id->get<std::uint64_t>();
      if (shared.rpc.wants_text(id)) text_of = id;
    }
  }
  Result<Json> parsed = Json();
  if (text_of) {
    auto read = parser.parse_padded_result_text(line, *text_of, release_once);
    if (read && std::holds_alternative<tools::ToolCallText>(*read)) {
      release_once();
      if (auto method = shared.rpc.deliver_text(*text_of, std::get<tools::ToolCallText>(std::move(*read)))) {
        log::info(kJsonRpcLogTarget, "[调试] MCP响应成功 - id={}, method={}", *text_of, *method);
      }
      return {};
    }
    if (read) {
      parsed = std::get<Json>(std::move(*read));
    } else {
      parsed = std::unexpected(std::move(read).error());
    }
  } else {
    parsed = parser.parse_padded(line, release_once);
  }
  if (!parsed && released) {
    // Its bytes are gone: no id can be read from the line.
    return fail(std::move(parsed).error().context(fmt::format("解析 JSON 失败: {} 字节", line_bytes)));
  }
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
    release_once();
    return fail(std::move(error));
  }
  release_once();
  Json& value = *parsed;
  if (log::enabled(log::Level::Trace))
    log::trace(kJsonRpcLogTarget, "[调试] 收到MCP响应行: {}", redacted_text(value));

  // A batch: an array of messages (a record written as an array starts
  // with its "jsonrpc" text instead). This client sends no batches, so the
  // requests whose ids it holds fail now rather than wait for a reply that
  // never comes alone.
  if (value.is_array() && !value.empty() &&
      std::all_of(value.begin(), value.end(), [](const Json& element) { return element.is_object(); })) {
    log::warn(kJsonRpcLogTarget, "MCP服务器 {} 发来批量消息 (JSON 数组，{} 条)，不支持", shared.name,
              value.size());
    for (const Json& element : value) {
      auto id = element.find("id");
      if (id == element.end() || !id->is_number_unsigned() || element.contains("method")) continue;
      shared.rpc.deliver(
          id->get<std::uint64_t>(),
          failf(ErrorCode::Protocol, "MCP服务器 {} 以批量消息 (JSON 数组) 回复了请求 (id={})，不支持批量回复",
                shared.name, id->get<std::uint64_t>()));
    }
    return {};
  }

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
    log::warn(kJsonRpcLogTarget, "未知的 JSON-RPC 消息格式: {} 字节", line_bytes);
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
  log::warn(kJsonRpcLogTarget, "未知的 JSON-RPC 消息格式: {} 字节", line_bytes);
  return {};
}

enum class ReaderEnd { CloseSignal, EndOfStream, ReadError, TooLong };

ReaderEnd too_long(Shared& shared, std::size_t limit) {
  fail_connection(
      shared, Error(ErrorCode::Protocol, fmt::format("MCP服务器 {} 发来的消息超过 {} 字节的上限，连接已断开",
                                                     shared.name, limit)));
  return ReaderEnd::TooLong;
}

ReaderEnd too_long(Shared& shared) { return too_long(shared, shared.timings.max_message_bytes); }

ReaderEnd invalid_utf8() {
  log::error(kJsonRpcLogTarget, "读取 JSON-RPC 响应失败: {}", "stream did not contain valid UTF-8");
  return ReaderEnd::ReadError;
}

// A line still unended past this many bytes goes on into a temporary file.
constexpr std::size_t kSpoolAboveBytes = 1 << 20;

// Whether a line that starts with `start` may be a reply to a waiting tool
// call: its start shows no "method" and no id other than such a request's.
bool may_be_text_reply(Shared& shared, std::string_view start) {
  auto lead = detail::scan_leading_members(start);
  if (!lead || lead->has_method) return false;
  if (!lead->id) return true;  // not seen yet: it may come after the result
  return lead->id->is_number_unsigned() && shared.rpc.wants_text(lead->id->get<std::uint64_t>());
}

// The id a line that starts with `start` shows for itself, when it shows
// an unsigned one before its result.
std::optional<std::uint64_t> leading_id(std::string_view start) {
  auto lead = detail::scan_leading_members(start);
  if (!lead || !lead->id || !lead->id->is_number_unsigned()) return std::nullopt;
  return lead->id->get<std::uint64_t>();
}

// A line that could not be read back from its file: the request under the
// id its start showed fails with `error`; the connection goes on.
void lost_line(Shared& shared, std::optional<std::uint64_t> id, Error error) {
  log::error(kJsonRpcLogTarget, "{}", error.to_string());
  if (id) (void)shared.rpc.deliver(*id, fail(std::move(error)));
}

// Handles a line read into `spooled` (ended). A reply to a waiting tool call
// has its result written out from the file; any other line is read back
// and handled as a line in memory. Nullopt when the reader goes on.
std::optional<ReaderEnd> handle_spooled_line(Shared& shared, detail::MessageParser& parser,
                                             std::unique_ptr<detail::SpooledLine> spooled,
                                             std::optional<std::uint64_t> spooled_for) {
  spooled->finish();
  if (!spooled->valid_utf8()) return invalid_utf8();
  const std::size_t line_bytes = spooled->size();
  log::info(kJsonRpcLogTarget, "[调试] 收到MCP响应行: {} 字节 (暂存于临时文件)", line_bytes);
  if (auto top = detail::scan_spooled(*spooled);
      top && top->result_reply && shared.rpc.wants_text(*top->id)) {
    if (auto text = parser.spooled_result_text(*spooled, *top)) {
      spooled.reset();
      if (auto method = shared.rpc.deliver_text(*top->id, std::move(*text))) {
        log::info(kJsonRpcLogTarget, "[调试] MCP响应成功 - id={}, method={}", *top->id, *method);
      }
      return std::nullopt;
    }
  }
  if (line_bytes > shared.timings.max_message_bytes) return too_long(shared);
  auto line = spooled->load(detail::MessageParser::kPadding);
  spooled.reset();
  if (!line) {
    // The line is lost, not the connection: the request it answers fails.
    lost_line(shared, spooled_for, Error(line.error()).context("读取暂存的 JSON-RPC 消息失败"));
    return std::nullopt;
  }
  if (auto handled = handle_line(shared, parser, *line, [&] { std::string().swap(*line); }); !handled) {
    log::error(kJsonRpcLogTarget, "处理 JSON-RPC 响应失败: {}", handled.error().to_string());
  }
  return std::nullopt;
}

ReaderEnd read_lines(Shared& shared, platform::PipeReader& out, const std::stop_token& stop) {
  detail::MessageParser parser;
  std::string buffer;
  std::size_t scanned = 0;  // bytes of buffer known to hold no line feed
  const std::size_t limit = shared.timings.max_message_bytes;
  const std::size_t spooled_limit = std::max(limit, shared.timings.max_spooled_reply_bytes);
  // The line being read when it went on into a file; `buffer` then holds
  // only what was read since.
  std::unique_ptr<detail::SpooledLine> spooled;
  // The id the spooled line's start showed.
  std::optional<std::uint64_t> spooled_for;
  // Error of a spooled line that could not be read back: the rest of the
  // line is passed over.
  std::optional<Error> skipping;
  // Whether the long line being read was seen, from its start, to be no
  // reply to a waiting tool call: it is read in memory as any line.
  bool kept_in_memory = false;
  for (;;) {
    const std::size_t old_size = buffer.size();
    // A line still unended past the limit (a carriage return before its
    // line feed aside) is not read further.
    if (!spooled && old_size > limit + 1) return too_long(shared);
    if (spooled && spooled->size() > spooled_limit + 1) return too_long(shared, spooled_limit);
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

    if (skipping) {
      const char* found = static_cast<const char*>(std::memchr(buffer.data(), '\n', buffer.size()));
      if (found == nullptr) {
        buffer.clear();
        scanned = 0;
        if (!at_end) continue;
      } else {
        buffer.erase(0, static_cast<std::size_t>(found - buffer.data()) + 1);
        scanned = 0;
      }
      lost_line(shared, spooled_for, std::move(*skipping));
      skipping.reset();
    }

    if (spooled) {
      const char* found = static_cast<const char*>(std::memchr(buffer.data(), '\n', buffer.size()));
      const std::size_t piece =
          found != nullptr ? static_cast<std::size_t>(found - buffer.data()) : buffer.size();
      if (auto written = spooled->append(std::string_view(buffer.data(), piece)); !written) {
        // The file cannot take more (full, over a limit): the line goes on
        // in memory, within the limit of a line read there.
        log::warn(kJsonRpcLogTarget, "暂存 JSON-RPC 消息失败，改为在内存中读取: {}",
                  written.error().to_string());
        auto so_far = spooled->text_so_far(buffer.size() + kReadChunk + detail::MessageParser::kPadding);
        spooled.reset();
        if (!so_far) {
          skipping = Error(so_far.error()).context("暂存 JSON-RPC 消息失败");
          continue;
        }
        scanned = so_far->size();  // no line feed in what was spooled
        so_far->append(buffer);
        buffer.swap(*so_far);
        kept_in_memory = true;
      } else {
        buffer.erase(0, found != nullptr ? piece + 1 : piece);
        scanned = 0;
        if (found == nullptr && !at_end) continue;
        if (auto end = handle_spooled_line(shared, parser, std::move(spooled), spooled_for)) return *end;
        spooled.reset();
      }
    }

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
      if (line.size() > limit) return too_long(shared);
      if (!text::is_valid_utf8(line)) return invalid_utf8();
      const std::size_t next = std::min(stop_at + 1, buffer.size());
      bool released = false;
      // A long line's bytes go as soon as it is read: what follows it is
      // kept in a buffer of its own.
      auto release = [&] {
        if (line.size() <= kKeepBufferUpTo) return;
        std::string rest;
        rest.reserve(buffer.size() - next + kReadChunk + detail::MessageParser::kPadding);
        rest.append(buffer, next, std::string::npos);
        buffer.swap(rest);
        released = true;
      };
      if (auto handled = handle_line(shared, parser, line, release); !handled) {
        log::error(kJsonRpcLogTarget, "处理 JSON-RPC 响应失败: {}", handled.error().to_string());
      }
      start = released ? 0 : next;
      scanned = start;
      kept_in_memory = false;
      if (found == nullptr) break;
    }
    buffer.erase(0, start);
    scanned = buffer.size();
    if (!at_end && !kept_in_memory && buffer.size() > kSpoolAboveBytes && buffer.size() <= limit) {
      // A long line is judged once, from its start: one that may be a tool
      // call's reply goes on in a file rather than in memory.
      kept_in_memory = !may_be_text_reply(shared, buffer);
      if (!kept_in_memory) {
        auto made = detail::SpooledLine::create();
        Status written = made ? (*made)->append(buffer) : Status(fail(made.error()));
        if (written) {
          spooled = std::move(*made);
          spooled_for = leading_id(std::string_view(buffer).substr(0, kSpoolAboveBytes));
          buffer.clear();
          scanned = 0;
        } else {
          // No file can take it (the temporary folder missing, read-only
          // or full): the line is read in memory, as any line.
          log::warn(kJsonRpcLogTarget, "暂存 JSON-RPC 消息失败，改为在内存中读取: {}",
                    written.error().to_string());
          kept_in_memory = true;
        }
      }
    }
    if (buffer.capacity() > kKeepBufferUpTo && buffer.size() <= kReadChunk) std::string(buffer).swap(buffer);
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

void start_writer(const std::shared_ptr<Shared>& shared, std::optional<platform::PipeWriter> in) {
  shared->writer = std::jthread([shared, in = std::move(in)]() mutable {
    run_writer(*shared, in ? std::move(*in) : platform::PipeWriter(), shared->writer_stop.get_token());
  });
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
  start_writer(shared, shared->child.take_stdin());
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
  shared_->writer_stop.request_stop();
  if (shared_->writer.joinable()) shared_->writer.join();
}

StdioJsonRpcClient& StdioConnection::rpc() { return shared_->rpc; }
const StdioTimings& StdioConnection::timings() const { return shared_->timings; }
std::uint32_t StdioConnection::pid() const { return shared_->child.pid(); }
const std::string& StdioConnection::server_name() const { return shared_->name; }

Status write_jsonrpc_line(StdioConnection& connection, const Json& message) {
  JUVO_TRY(queue_line(*connection.shared_, message, LineKind::Notification));
  return {};
}

namespace {

// Sends one request and waits for its reply; a request that takes its
// result as text finds it in `text` when the reader wrote it so.
Result<Json> send_request(StdioConnection& connection, StdioConnection::Shared& shared,
                          std::string_view method, std::optional<Json> params, std::stop_token stop,
                          std::optional<tools::ToolCallText>* text) {
  if (stop.stop_requested()) return failf(ErrorCode::Aborted, "请求已取消: {}", method);
  auto& rpc = connection.rpc();
  const std::uint64_t id = rpc.next_id();
  JUVO_ASSIGN_OR_RETURN(auto waiter, rpc.add_pending(id, std::string(method), text != nullptr));
  log::info(kJsonRpcLogTarget, "[调试] 发送MCP请求: method={}, id={}", method, id);
  if (log::enabled(log::Level::Trace)) {
    log::trace(kJsonRpcLogTarget, "[调试] 发送MCP请求: method={}, id={}, params={}", method, id,
               params ? "Some(" + redacted_text(*params) + ")" : std::string("None"));
  }
  const JsonRpcRequest request{id, std::string(method), std::move(params)};
  auto queued = queue_line(shared, request.to_json(), LineKind::Request, id);
  if (!queued) {
    rpc.remove_pending_request(id);
    return fail(std::move(queued).error());
  }
  const auto timeout = connection.timings().request_timeout;
  auto reply = rpc.wait(waiter, std::chrono::steady_clock::now() + timeout, stop);
  if (reply) {
    if (text != nullptr && waiter->text) *text = std::move(waiter->text);
    return std::move(*reply);
  }
  rpc.remove_pending_request(id);
  if (stop.stop_requested()) return failf(ErrorCode::Aborted, "请求已取消: {}", method);
  if (stopped_reading_input(shared, *queued, timeout)) {
    // The server has not taken its input in all that time, and no later
    // request would fare better.
    Error stalled = stopped_reading(shared);
    fail_connection(shared, stalled);
    return fail(std::move(stalled));
  }
  return failf(ErrorCode::Timeout, "请求超时: {}", method);
}

}  // namespace

Result<Json> send_stdio_request(StdioConnection& connection, std::string_view method,
                                std::optional<Json> params, std::stop_token stop) {
  return send_request(connection, *connection.shared_, method, std::move(params), std::move(stop), nullptr);
}

Result<tools::ToolCallText> send_stdio_tool_call(StdioConnection& connection, Json params,
                                                 std::stop_token stop) {
  std::optional<tools::ToolCallText> text;
  auto reply =
      send_request(connection, *connection.shared_, "tools/call", std::move(params), std::move(stop), &text);
  if (!reply) return std::unexpected(std::move(reply).error());
  if (text) return std::move(*text);
  return tools::tool_call_text(std::move(*reply));
}

namespace {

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
                                               stdio_server_environment(config, environment), timings));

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
