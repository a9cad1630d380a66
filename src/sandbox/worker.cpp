#include "sandbox/worker.h"

#include <fcntl.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "display/registry.h"
#include "platform/environment.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "sandbox/protocol.h"
#include "tools/file/find_tool.h"
#include "tools/file/list_files_tool.h"
#include "tools/file/multi_edit_tool.h"
#include "tools/file/read_file_tools.h"
#include "tools/file/write_file_tool.h"
#include "tools/network/web_fetch_tool.h"
#include "tools/network/web_search_tool.h"
#include "tools/system/bash_output_tool.h"
#include "tools/system/shell_tool.h"
#include "tools/windows/windows_tools.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::sandbox {
namespace {

constexpr std::string_view kLogTarget = "torvik::sandbox::worker";
constexpr std::string_view kSerializeFallback =
    R"({"type":"Error","id":"-","error":"worker serialize error"})";

// The responses waiting for the writer, in order.
class ResponseQueue {
 public:
  void push(SandboxResponse response) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      queue_.push_back(std::move(response));
    }
    ready_.notify_one();
  }

  // The next response; nullopt once the queue is closed and drained.
  std::optional<SandboxResponse> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    SandboxResponse next = std::move(queue_.front());
    queue_.pop_front();
    return next;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<SandboxResponse> queue_;
  bool closed_ = false;
};

// The request a thread is running a tool for, set for exactly that run.
struct WorkerRequestContext {
  std::string request_id;
  std::optional<std::string> session_id;
};
thread_local const WorkerRequestContext* t_request_context = nullptr;

void send_worker_event(ResponseQueue& queue, display::DisplayEvent event) {
  std::optional<std::string> id;
  if (t_request_context != nullptr) {
    if (!event.session_id) event.session_id = t_request_context->session_id;
    id = t_request_context->request_id;
  }
  queue.push(SandboxEvent{std::move(id), std::move(event)});
}

// The worker's renderer: every line, text and message becomes an Event; it
// cannot ask the user anything.
class WorkerEventRenderer : public display::DisplayRenderer {
 public:
  explicit WorkerEventRenderer(std::shared_ptr<ResponseQueue> queue) : queue_(std::move(queue)) {}

  void render_line(std::string_view text) override { send(display::DisplayEventKind::Line, text); }
  void render_text(std::string_view text) override { send(display::DisplayEventKind::Raw, text); }
  void render_message(const std::optional<display::DisplayMessage>& message, bool stream) override {
    if (!message) return;
    display::DisplayEvent event;
    event.kind = display::DisplayEventKind::Message;
    event.text = message->msg_content;
    event.msg_type = message->msg_type;
    event.session_id = message->session_id;
    event.stopped = message->stopped;
    event.success = message->success;
    event.stream = stream;
    send_worker_event(*queue_, std::move(event));
  }
  std::string read_line() override { return {}; }
  std::string request_confirmation(std::optional<std::string_view>, std::string_view) override { return {}; }
  std::string read_secret_line() override { return {}; }

 private:
  void send(display::DisplayEventKind kind, std::string_view text) {
    display::DisplayEvent event;
    event.kind = kind;
    event.text = std::string(text);
    send_worker_event(*queue_, std::move(event));
  }

  std::shared_ptr<ResponseQueue> queue_;
};

// Writes each response as one line on standard output and flushes it.
void write_worker_responses(ResponseQueue& queue) {
  while (auto response = queue.pop()) {
    auto text = write_sandbox_response(*response);
    if (!text) {
      std::fwrite(kSerializeFallback.data(), 1, kSerializeFallback.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
      continue;
    }
    if (std::fwrite(text->data(), 1, text->size(), stdout) != text->size()) continue;
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

// The allowed tool names: none given means no filter; a value that is not a
// JSON array of strings allows nothing.
std::optional<std::vector<std::string>> allowed_tools() {
  auto raw = platform::env::get("TORVIK_SANDBOX_SANDBOXED_TOOLS_JSON");
  if (!raw) return std::nullopt;
  std::vector<std::string> names;
  auto parsed = json::parse_strict(*raw);
  if (!parsed || !parsed->is_array()) return names;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return std::vector<std::string>{};
    names.push_back(item.get<std::string>());
  }
  return names;
}

// The outermost line of an error: its last context line, else its message.
std::string outermost_text(const Error& error) {
  return error.contexts().empty() ? error.message() : error.contexts().front();
}

// Makes the process working directory usable: when `cwd` cannot be listed,
// the canonical temporary directory takes its place.
void check_working_directory_access(const std::filesystem::path& cwd) {
  std::error_code ec;
  std::filesystem::directory_iterator listing(cwd, ec);
  if (!ec) {
    log::info(kLogTarget, "worker can access current directory: {}", cwd.string());
    return;
  }
  log::warn(kLogTarget, "worker cannot access current directory {}: {}", cwd.string(), ec.message());
  std::filesystem::path temp = std::filesystem::canonical(platform::system_temp_directory(), ec);
  if (ec) return;
  std::filesystem::current_path(temp, ec);
  if (ec) return;
  log::warn(kLogTarget, "fallback to temp directory: {}", temp.string());
}

template <class T>
Result<std::shared_ptr<tools::Tool>> as_tool(Result<std::shared_ptr<T>> made) {
  if (!made) return std::unexpected(made.error());
  return std::shared_ptr<tools::Tool>(std::move(*made));
}

bool exactly_one(std::optional<std::string> value) { return value && *value == "1"; }

// Takes the open of the writers' lock file the worker was given, kept from
// the programs its tools start.
void take_writers_lock_file() {
  auto value = platform::env::get(kWritersLockVariable);
  if (!value) return;
  platform::env::unset(kWritersLockVariable);
  int fd = -1;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), fd);
  if (error != std::errc() || end != value->data() + value->size() || fd < 3 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
    return;
  platform::use_writers_lock_file(platform::UniqueFd(fd));
}

}  // namespace

bool is_sandbox_worker_start() { return exactly_one(platform::env::get("TORVIK_SANDBOX_WORKER")); }

bool is_in_sandbox_worker() { return exactly_one(platform::env::get("TORVIK_SANDBOX_IN_WORKER")); }

Result<std::shared_ptr<tools::Tool>> create_worker_tool(std::string_view name,
                                                        const std::filesystem::path& working_dir) {
  const std::string dir = working_dir.string();
  if (name == "list_files") return tools::file::create_list_files_tool(dir);
  if (name == "read_file_by_lines") return tools::file::create_read_file_by_lines_tool(dir);
  if (name == "read_file_by_bytes") return tools::file::create_read_file_by_bytes_tool(dir);
  if (name == "write_file") return tools::file::create_write_file_tool(dir);
  if (name == "multi_edit") return tools::file::create_multi_edit_tool(dir);
  if (name == "find") return tools::file::create_find_tool(dir);
  if (name == "web_search") return as_tool(tools::network::create_web_search_tool());
  if (name == "web_fetch") return as_tool(tools::network::create_web_fetch_tool({}));
  if (name == "shell") return tools::system::create_shell_tool(working_dir);
  if (name == "bash_output") return tools::system::create_bash_output_tool();
  if (name == "kill_bash") return tools::system::create_kill_bash_tool();
  if (auto windows_tool = tools::windows::create_worker_windows_tool(name, working_dir)) return *windows_tool;
  return failf(ErrorCode::NotFound, "工具 '{}' 未在沙箱工厂中注册", name);
}

Status run_sandbox_worker() {
  // The tools' own code keeps its sockets; the programs the tools start
  // reach no Unix socket at all. The worker has no display: the windows-*
  // tools built here answer that they do not work inside a sandbox policy.
  if (auto refused = platform::refuse_unix_sockets_in_started_programs(); !refused) {
    const Error& error = refused.error();
    return fail(Error(error.code(), "cannot shut started programs off sockets: " + error.message(),
                      error.os_errno()));
  }
  take_writers_lock_file();
  auto queue = std::make_shared<ResponseQueue>();
  std::jthread writer([queue] { write_worker_responses(*queue); });
  // Whatever way the loop ends, what is queued is written before returning.
  struct Drain {
    ResponseQueue& queue;
    std::jthread& writer;
    ~Drain() {
      queue.close();
      if (writer.joinable()) writer.join();
    }
  } drain{*queue, writer};
  display::set_display_renderer(std::make_shared<WorkerEventRenderer>(queue));

  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return fail(Error::from_errno(ec.value(), ec.message()));
  const std::optional<std::vector<std::string>> allowed = allowed_tools();
  log::info(kLogTarget, "sandbox worker started, cwd={}", cwd.string());
  check_working_directory_access(cwd);

  std::map<std::string, std::shared_ptr<tools::Tool>, std::less<>> cache;
  std::string line;
  while (true) {
    if (!std::getline(std::cin, line)) {
      if (std::cin.bad()) return fail(ErrorCode::Io, "failed to read standard input");
      if (!line.empty()) return fail(ErrorCode::Io, "failed to read standard input");
      log::error(kLogTarget, "sandbox worker stdin closed, exiting");
      return {};
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!text::is_valid_utf8(line))
      return fail(ErrorCode::InvalidArgument, "stream did not contain valid UTF-8");
    if (text::trim_unicode_white_space(line).empty()) continue;
    auto request = parse_sandbox_request(line);
    if (!request) {
      log::warn(kLogTarget, "invalid sandbox request line: {}", request.error().message());
      continue;
    }
    if (allowed && std::find(allowed->begin(), allowed->end(), request->tool) == allowed->end()) {
      queue->push(SandboxError{request->id, request->tool, "tool not allowed in sandbox worker"});
      continue;
    }
    auto cached = cache.find(request->tool);
    if (cached == cache.end()) {
      auto made = create_worker_tool(request->tool, cwd);
      if (!made) {
        queue->push(SandboxError{request->id, request->tool,
                                 "failed to create tool: " + outermost_text(made.error())});
        continue;
      }
      cached = cache.emplace(request->tool, std::move(*made)).first;
    }
    WorkerRequestContext context{request->id, request->session_id};
    t_request_context = &context;
    tools::ToolCallContext call{request->session_id.value_or(std::string()), {}};
    auto executed = cached->second->execute(request->params, call);
    t_request_context = nullptr;
    tools::ToolResult result =
        executed ? std::move(*executed) : tools::tool_result_error(outermost_text(executed.error()));
    queue->push(SandboxResult{request->id, request->tool, std::move(result)});
  }
}

int run_sandbox_worker_main() {
  log::use_standard_error();
  Status status = run_sandbox_worker();
  if (status) return 0;
  std::fprintf(stderr, "Error: %s\n", status.error().message().c_str());
  return 1;
}

}  // namespace torvik::sandbox
