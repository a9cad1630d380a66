#include "mcp_package/launcher.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>

#include <fmt/format.h>

#include "platform/environment.h"
#include "platform/known_folders.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::mcp_package {
namespace {

constexpr std::string_view kTarget = "torvik::mcp_package::launcher";

// Waits `duration` unless `stop` is requested first; true when the whole
// time passed.
bool wait_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  return !wake.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

// What a script that ended at once wrote to its standard error: read until
// the pipe ends, for at most `limit` and `max_bytes`, since a child the
// script left behind may hold the pipe open. Text that is not UTF-8 counts
// as empty.
std::string read_failed_stderr(platform::PipeReader& pipe, std::chrono::milliseconds limit,
                               std::size_t max_bytes) {
  std::stop_source give_up;
  std::jthread timer([&give_up, limit](std::stop_token done) {
    if (wait_unless_stopped(limit, done)) give_up.request_stop();
  });
  std::string text;
  char buffer[4096];
  while (text.size() < max_bytes) {
    auto n = pipe.read(buffer, std::min(sizeof buffer, max_bytes - text.size()), give_up.get_token());
    if (!n || *n == 0) break;
    text.append(buffer, *n);
  }
  return text::is_valid_utf8(text) ? text : std::string();
}

// The child's environment: the process environment map with MCP_MODE=stdio.
std::vector<std::string> server_environment() {
  std::vector<std::string> environment = platform::env::to_envp_strings();
  std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("MCP_MODE="); });
  environment.emplace_back("MCP_MODE=stdio");
  return environment;
}

bool exists_no_follow(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace

std::string ServerStatus::debug_text() const {
  switch (kind) {
    case Kind::Starting:
      return "Starting";
    case Kind::Running:
      return "Running";
    case Kind::Stopped:
      return "Stopped";
    case Kind::Failed:
      break;
  }
  std::string quoted;
  for (char c : message) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return fmt::format("Failed(\"{}\")", quoted);
}

std::string exit_status_debug_text(const platform::ExitStatus& status) {
  if (status.code) return fmt::format("ExitStatus(ExitStatus({}))", *status.code);
  return fmt::format("ExitStatus(Signal({}))", status.signal.value_or(0));
}

Status check_package_compatibility(const MCPPackage& package) {
  const bool suits = std::ranges::any_of(package.platforms, [](Platform p) {
    switch (p) {
      case Platform::All:
        return true;
      case Platform::Windows:
        return platform::kPlatformName == "Windows";
      case Platform::Linux:
        return platform::kPlatformName == "Linux";
      case Platform::MacOS:
        return false;
    }
    return false;
  });
  if (!suits) return fail(ErrorCode::Unavailable, "Package not compatible with current platform");
  for (const std::string& command : package.requirements.required_commands) {
    if (!platform::find_program(command)) {
      return failf(ErrorCode::NotFound, "Required command '{}' not found", command);
    }
  }
  return {};
}

ServerProcess::~ServerProcess() { child.detach(); }

ServerLauncher::ServerLauncher(std::filesystem::path installed_dir, LauncherTimings timings)
    : installed_dir_(std::move(installed_dir)), timings_(timings) {}

ServerLauncher::~ServerLauncher() {
  {
    std::lock_guard lock(threads_mutex_);
    initializers_.clear();  // each thread is stopped and joined
  }
  std::unique_lock lock(table_mutex_);
  table_.clear();
}

Status ServerLauncher::start_server(const std::string& id) {
  log::info(kTarget, "启动 MCP 服务器: {}", id);
  {
    std::shared_lock lock(table_mutex_);
    if (auto it = table_.find(id); it != table_.end()) {
      std::lock_guard record(it->second->mutex);
      if (it->second->status.kind == ServerStatus::Kind::Running) {
        log::info(kTarget, "服务器 {} 已在运行", id);
        return {};
      }
    }
  }

  // An id that is no plain folder name could reach beyond the installed
  // folder: it is never installed.
  const std::filesystem::path folder = installed_dir_ / id;
  if (!is_plain_folder_name(id) || !exists_no_follow(folder))
    return failf(ErrorCode::NotFound, "包 {} 未安装", id);

  std::filesystem::path script;
  for (std::string_view name : kStartScriptNames) {
    if (exists_no_follow(folder / name)) {
      script = folder / name;
      break;
    }
  }
  if (script.empty()) return fail(ErrorCode::NotFound, "未找到启动脚本");
  script = std::filesystem::absolute(script);
  log::info(kTarget, "使用启动脚本: {}", script.string());

  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {script.string()};
  options.cwd = std::filesystem::absolute(folder);
  options.environment = server_environment();
  log::debug(kTarget, "启动命令: \"{}\" \"{}\"", options.program, script.string());
  auto started = platform::ChildProcess::spawn(options);
  if (!started) return fail(started.error().to_error());

  auto process = std::make_shared<ServerProcess>(std::move(*started));
  process->stdin_pipe = process->child.take_stdin();
  process->stdout_pipe = process->child.take_stdout();
  process->stderr_pipe = process->child.take_stderr();
  process->id = id;
  process->folder = folder;

  std::this_thread::sleep_for(timings_.probe);
  auto ended = process->child.try_wait();
  if (!ended) {
    log::error(kTarget, "无法检查进程状态: {}", ended.error().to_string());
  } else if (*ended) {
    log::error(kTarget, "MCP 服务器立即退出，状态码: {}", exit_status_debug_text(**ended));
    std::string errors;
    if (process->stderr_pipe) {
      errors = read_failed_stderr(*process->stderr_pipe, timings_.failed_stderr_time,
                                  timings_.failed_stderr_bytes);
    }
    log::error(kTarget, "错误输出: {}", errors);
    // Whatever the script left running in its group goes with it.
    (void)process->child.kill_tree();
    process->child.reap_if_ended();
    return fail(ErrorCode::Other, "MCP 服务器启动失败: 进程立即退出");
  } else {
    log::debug(kTarget, "MCP 服务器进程已启动");
  }

  {
    // A replaced entry is given up when its last holder lets go; its
    // server is not stopped.
    std::unique_lock lock(table_mutex_);
    table_[id] = process;
  }
  {
    std::lock_guard lock(threads_mutex_);
    initializers_.emplace_back(
        [this, process](std::stop_token stop) { send_initialize_request(process, std::move(stop)); });
  }
  log::info(kTarget, "✅ 成功启动 MCP 服务器: {}", id);
  return {};
}

void ServerLauncher::send_initialize_request(const std::shared_ptr<ServerProcess>& process,
                                             std::stop_token stop) const {
  if (!wait_unless_stopped(timings_.initialize_delay, stop)) return;
  std::lock_guard lock(process->mutex);
  if (process->stdin_pipe && process->stdin_pipe->is_open()) {
    (void)process->stdin_pipe->write_all(std::string(kInitializeRequest) + "\n");
    log::debug(kTarget, "发送初始化请求到 MCP 服务器");
  }
  // Stopped is final: a stop that came first is not overwritten.
  if (process->status.kind == ServerStatus::Kind::Starting)
    process->status.kind = ServerStatus::Kind::Running;
}

std::vector<std::string> ServerLauncher::list_running_servers() const {
  std::vector<std::string> ids;
  std::shared_lock lock(table_mutex_);
  for (const auto& [id, process] : table_) {
    std::lock_guard record(process->mutex);
    if (process->status.kind == ServerStatus::Kind::Running) ids.push_back(id);
  }
  std::ranges::sort(ids);
  return ids;
}

std::optional<ServerStatus> ServerLauncher::get_server_status(std::string_view id) const {
  std::shared_lock lock(table_mutex_);
  auto it = table_.find(std::string(id));
  if (it == table_.end()) return std::nullopt;
  std::lock_guard record(it->second->mutex);
  return it->second->status;
}

Status ServerLauncher::stop_server(const std::string& id) {
  log::info(kTarget, "停止 MCP 服务器: {}", id);
  std::shared_ptr<ServerProcess> process;
  {
    std::unique_lock lock(table_mutex_);
    if (auto it = table_.find(id); it != table_.end()) {
      process = std::move(it->second);
      table_.erase(it);
    }
  }
  if (!process) {
    log::warn(kTarget, "服务器 {} 未在运行", id);
    return {};
  }
  std::lock_guard lock(process->mutex);
  // The whole group: the script and the server it started. A group that has
  // already ended counts as stopped.
  if (auto killed = process->child.kill_tree(); !killed && killed.error().os_errno() != ESRCH) {
    return fail(std::move(killed.error()));
  }
  (void)process->child.wait();
  process->child.reap_if_ended();
  process->status.kind = ServerStatus::Kind::Stopped;
  log::info(kTarget, "✅ 成功停止 MCP 服务器: {}", id);
  return {};
}

}  // namespace torvik::mcp_package
