#pragma once

// The server launcher: starts the MCP server of an installed package from
// its start script, keeps the started servers in an in-memory table with a
// status each, and stops them. It also holds the check that a package suits
// this machine, which the install verb runs first.
//
// A server runs as `/bin/sh <script>` in its package folder with MCP_MODE=
// stdio, in a process group of its own. One second after the start a thread
// of the launcher writes the MCP initialize request to its standard input;
// nothing reads its answers. The table lives as long as the launcher: when
// the launcher goes, the servers it still holds are given up, not stopped,
// and read end-of-file on their standard input once this process has ended.
// Only stop_server (and a start that failed) ends a server.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mcp_package/package.h"
#include "platform/process.h"
#include "utils/result.h"

namespace torvik::mcp_package {

// What a started server is doing, as `mcp status` prints it.
struct ServerStatus {
  enum class Kind { Starting, Running, Stopped, Failed };
  Kind kind = Kind::Starting;
  std::string message;  // the reason of Failed

  // "Starting", "Running", "Stopped", or "Failed(\"<message>\")".
  std::string debug_text() const;
};

// The initialize request, one compact JSON line without its line feed.
inline constexpr std::string_view kInitializeRequest =
    R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
    R"("clientInfo":{"name":"torvik","version":"1.0.0"},"protocolVersion":"2024-11-05"}})";

// The names a package's start script may have, in the order they are tried.
inline constexpr std::string_view kStartScriptNames[] = {"start.sh", "launch.sh", "run.sh"};

// "ExitStatus(ExitStatus(<code>))" or "ExitStatus(Signal(<n>))".
std::string exit_status_debug_text(const platform::ExitStatus& status);

// Whether `package` suits this machine: its platforms hold "All" or this
// platform's name, and every required command is found on PATH (the process
// environment map's), in list order. Errors: "Package not compatible with
// current platform", "Required command '<command>' not found".
Status check_package_compatibility(const MCPPackage& package);

// The waits of a start. The defaults are the launcher's own; tests shorten
// them.
struct LauncherTimings {
  // How long after the start the launcher looks whether the script has
  // already ended.
  std::chrono::milliseconds probe{100};
  // How long after the start the initialize request is written.
  std::chrono::milliseconds initialize_delay{1000};
  // How long, and how much, of a failed script's standard error is read: a
  // child the script left behind may hold the pipe open.
  std::chrono::milliseconds failed_stderr_time{1000};
  std::size_t failed_stderr_bytes = 64 * 1024;
};

// One started server, shared by the table and its initialize thread.
struct ServerProcess {
  explicit ServerProcess(platform::ChildProcess started) : child(std::move(started)) {}
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  // Gives the child up without stopping it.
  ~ServerProcess();

  std::mutex mutex;
  platform::ChildProcess child;
  std::optional<platform::PipeWriter> stdin_pipe;
  // Held open, never read: the server writes into them until they fill.
  std::optional<platform::PipeReader> stdout_pipe;
  std::optional<platform::PipeReader> stderr_pipe;
  std::string id;
  std::filesystem::path folder;
  ServerStatus status;
};

class ServerLauncher {
 public:
  explicit ServerLauncher(std::filesystem::path installed_dir, LauncherTimings timings = {});
  // Ends the initialize threads (a request not yet written is not written)
  // and gives up every server still in the table.
  ~ServerLauncher();
  ServerLauncher(const ServerLauncher&) = delete;
  ServerLauncher& operator=(const ServerLauncher&) = delete;

  // Starts the server of installed package `id`. Does nothing when that
  // server is already Running. Errors: "包 <id> 未安装", "未找到启动脚本",
  // the OS error of the start, "MCP 服务器启动失败: 进程立即退出".
  Status start_server(const std::string& id);

  // The ids of the servers whose status is Running.
  std::vector<std::string> list_running_servers() const;

  std::optional<ServerStatus> get_server_status(std::string_view id) const;

  // Removes `id` from the table and kills its whole process group (the
  // script and the server it started), then reaps the script. An id not in
  // the table only logs a warning.
  Status stop_server(const std::string& id);

 private:
  void send_initialize_request(const std::shared_ptr<ServerProcess>& process, std::stop_token stop) const;

  std::filesystem::path installed_dir_;
  LauncherTimings timings_;
  mutable std::shared_mutex table_mutex_;
  std::unordered_map<std::string, std::shared_ptr<ServerProcess>> table_;
  std::mutex threads_mutex_;
  std::vector<std::jthread> initializers_;
};

}  // namespace torvik::mcp_package
