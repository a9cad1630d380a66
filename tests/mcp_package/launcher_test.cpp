#include "mcp_package/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace torvik::mcp_package {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::Level;
using testing::LogCapture;

// Whether process `pid` runs (a zombie counts as ended).
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Polls `done` for up to 10 s.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

int read_pid(const fs::path& file) {
  std::string text;
  eventually([&] {
    text = testing::read_file(file);
    return text.find('\n') != std::string::npos;
  });
  return text.empty() ? -1 : std::stoi(text);
}

class LauncherTest : public ::testing::Test {
 protected:
  LauncherTest() { fs::create_directories(installed_); }

  // installed/<id> holding the given scripts.
  fs::path package(const std::string& id, const std::vector<std::pair<std::string, std::string>>& scripts) {
    const fs::path folder = installed_ / id;
    fs::create_directories(folder);
    for (const auto& [name, body] : scripts) testing::write_file(folder / name, body);
    return folder;
  }

  // Quick waits, except the probe: a script that ends at once must have
  // ended by then, also on a loaded machine.
  LauncherTimings quick(std::chrono::milliseconds initialize = 20ms) {
    LauncherTimings t;
    t.probe = 500ms;
    t.initialize_delay = initialize;
    t.failed_stderr_time = 300ms;
    return t;
  }

  testing::TempHome home_;
  fs::path installed_ = home_.root() / "installed";
};

TEST_F(LauncherTest, ChoosesTheFirstStartScriptInOrderAndNeverABatchFile) {
  struct Case {
    std::vector<std::string> present;
    std::string chosen;  // empty: none
  };
  const std::vector<Case> cases = {
      {{"run.sh"}, "run.sh"},
      {{"launch.sh", "run.sh"}, "launch.sh"},
      {{"run.sh", "launch.sh", "start.sh"}, "start.sh"},
      {{"start.bat", "launch.bat", "run.bat"}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "pkg" + std::to_string(n++);
    std::vector<std::pair<std::string, std::string>> scripts;
    for (const auto& name : c.present) scripts.emplace_back(name, "exec cat\n");
    const fs::path folder = package(id, scripts);
    ServerLauncher launcher(installed_, quick(10s));
    LogCapture log("torvik::mcp_package::launcher");
    auto started = launcher.start_server(id);
    if (c.chosen.empty()) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().to_string(), "未找到启动脚本");
      continue;
    }
    ASSERT_TRUE(started) << started.error().to_string();
    const std::string script = fs::absolute(folder / c.chosen).string();
    EXPECT_TRUE(log.has("使用启动脚本: " + script)) << c.chosen;
    EXPECT_TRUE(log.has("启动命令: \"/bin/sh\" \"" + script + "\""));
    ASSERT_TRUE(launcher.stop_server(id));
  }
}

TEST_F(LauncherTest, UnknownOrUnsafeIdsAreNotInstalled) {
  ServerLauncher launcher(installed_, quick());
  for (const std::string id : {"missing", "..", ".", "a/b"}) {
    auto started = launcher.start_server(id);
    ASSERT_FALSE(started) << id;
    EXPECT_EQ(started.error().to_string(), "包 " + id + " 未安装");
  }
}

TEST_F(LauncherTest, AScriptThatEndsAtOnceFailsWithItsStatusAndErrorOutput) {
  package("quits", {{"start.sh", "echo 'no config here' >&2\nexit 3\n"}});
  package("killed", {{"start.sh", "kill -9 $$\n"}});
  ServerLauncher launcher(installed_, quick());
  LogCapture log("torvik::mcp_package::launcher");

  auto started = launcher.start_server("quits");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), "MCP 服务器启动失败: 进程立即退出");
  const auto errors = log.messages(Level::Error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "MCP 服务器立即退出，状态码: ExitStatus(ExitStatus(3))");
  EXPECT_EQ(errors[1], "错误输出: no config here\n");
  EXPECT_FALSE(launcher.get_server_status("quits"));

  ASSERT_FALSE(launcher.start_server("killed"));
  EXPECT_TRUE(log.has("MCP 服务器立即退出，状态码: ExitStatus(Signal(9))"));
  EXPECT_TRUE(launcher.list_running_servers().empty());
}

TEST_F(LauncherTest, AFailedStartDoesNotWaitForWhatTheScriptLeftBehind) {
  // The sleep keeps the script's standard error open for 30 s.
  const fs::path folder =
      package("leaves", {{"start.sh", "sleep 30 &\necho $! > sleep.pid\necho bye >&2\nexit 1\n"}});
  ServerLauncher launcher(installed_, quick());
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_FALSE(launcher.start_server("leaves"));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
  const int sleeper = read_pid(folder / "sleep.pid");
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(eventually([&] { return !alive(sleeper); }));
}

TEST_F(LauncherTest, WritesTheInitializeLineAndTurnsRunning) {
  const fs::path folder =
      package("echo", {{"start.sh", "env > env.txt\npwd > pwd.txt\nexec cat > received\n"}});
  ServerLauncher launcher(installed_, quick(300ms));
  ASSERT_TRUE(launcher.start_server("echo"));
  // Within the initialize delay the server is Starting and not listed.
  auto status = launcher.get_server_status("echo");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->debug_text(), "Starting");
  EXPECT_TRUE(launcher.list_running_servers().empty());

  ASSERT_TRUE(eventually([&] { return launcher.get_server_status("echo")->debug_text() == "Running"; }));
  EXPECT_EQ(launcher.list_running_servers(), std::vector<std::string>{"echo"});
  const std::string expected =
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
      R"("clientInfo":{"name":"torvik","version":"1.0.0"},"protocolVersion":"2024-11-05"}})"
      "\n";
  EXPECT_TRUE(eventually([&] { return testing::read_file(folder / "received") == expected; }))
      << testing::read_file(folder / "received");
  EXPECT_NE(testing::read_file(folder / "env.txt").find("MCP_MODE=stdio\n"), std::string::npos);
  EXPECT_EQ(testing::read_file(folder / "pwd.txt"), fs::absolute(folder).string() + "\n");

  // A second start of a running server starts nothing.
  LogCapture log("torvik::mcp_package::launcher");
  ASSERT_TRUE(launcher.start_server("echo"));
  EXPECT_TRUE(log.has("服务器 echo 已在运行"));
  ASSERT_TRUE(launcher.stop_server("echo"));
}

TEST_F(LauncherTest, StopEndsTheScriptAndTheServerItStarted) {
  const fs::path folder =
      package("tree", {{"start.sh", "echo $$ > script.pid\nsleep 30 &\necho $! > server.pid\nwait\n"}});
  ServerLauncher launcher(installed_, quick());
  ASSERT_TRUE(launcher.start_server("tree"));
  const int script = read_pid(folder / "script.pid");
  const int server = read_pid(folder / "server.pid");
  ASSERT_TRUE(alive(script));
  ASSERT_TRUE(alive(server));

  LogCapture log("torvik::mcp_package::launcher");
  ASSERT_TRUE(launcher.stop_server("tree"));
  EXPECT_TRUE(log.has("✅ 成功停止 MCP 服务器: tree"));
  EXPECT_FALSE(alive(script));
  EXPECT_TRUE(eventually([&] { return !alive(server); }));
  EXPECT_FALSE(launcher.get_server_status("tree"));

  // An id not in the table: a warning, and success.
  ASSERT_TRUE(launcher.stop_server("tree"));
  EXPECT_EQ(log.messages(Level::Warn), std::vector<std::string>{"服务器 tree 未在运行"});
}

TEST_F(LauncherTest, AServerOutlivesTheLauncherThatStartedIt) {
  const fs::path folder = package("lasting", {{"start.sh", "echo $$ > script.pid\nexec sleep 30\n"}});
  int pid = -1;
  {
    ServerLauncher launcher(installed_, quick(10s));
    ASSERT_TRUE(launcher.start_server("lasting"));
    pid = read_pid(folder / "script.pid");
  }
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(alive(pid));
  // The initialize request was never written: the launcher ended first.
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(LauncherTest, CompatibilityNeedsThisPlatformAndEveryCommand) {
  const fs::path bin = home_.root() / "bin";
  fs::create_directories(bin);
  testing::write_file(bin / "tool-a", "#!/bin/sh\n");
  fs::permissions(bin / "tool-a", fs::perms::owner_all);
  testing::write_file(bin / "tool-b", "#!/bin/sh\n");  // not executable
  platform::env::set("PATH", bin.string());

  struct Case {
    std::vector<Platform> platforms;
    std::vector<std::string> commands;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{Platform::Linux}, {}, ""},
      {{Platform::Linux, Platform::All}, {}, ""},
      {{Platform::Windows, Platform::All}, {"tool-a"}, ""},
      {{Platform::Windows}, {}, "Package not compatible with current platform"},
      {{}, {}, "Package not compatible with current platform"},
      {{Platform::All}, {"tool-a", "tool-b", "tool-c"}, "Required command 'tool-b' not found"},
      {{Platform::All}, {"tool-c", "tool-b"}, "Required command 'tool-c' not found"},
  };
  for (const Case& c : cases) {
    MCPPackage package;
    package.platforms = c.platforms;
    package.requirements.required_commands = c.commands;
    auto checked = check_package_compatibility(package);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().to_string();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().to_string(), c.error);
    }
  }
}

TEST(ServerStatusText, DebugTexts) {
  EXPECT_EQ((ServerStatus{ServerStatus::Kind::Running, ""}).debug_text(), "Running");
  EXPECT_EQ((ServerStatus{ServerStatus::Kind::Stopped, ""}).debug_text(), "Stopped");
  EXPECT_EQ((ServerStatus{ServerStatus::Kind::Failed, "bad \"port\""}).debug_text(),
            R"(Failed("bad \"port\""))");
}

}  // namespace
}  // namespace torvik::mcp_package
