// Window commands of the real juvo --gui in a private X session, called from
// its page through the page bridge: a question answered by the fake chat
// service, and the task-end notification with and without a notification
// server on the session bus.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../console/juvo_process.h"
#include "platform/process.h"
#include "platform/window_system.h"
#include "support/desktop_session.h"
#include "support/fake_chat_server.h"
#include "support/temp_home.h"
#include "support/window_shell_probe_client.h"

namespace torvik::desktop_app {
namespace {

using namespace std::chrono_literals;
using platform::window_system;
using testing::DesktopSession;
using testing::FakeAnswer;
using testing::ShellProbe;
using testing::wait_until;

// The page's answer to `command` with `args`: its value, or "rejected: <text>".
nlohmann::json invoke(ShellProbe& probe, std::string_view command, const nlohmann::json& args) {
  const std::string script = fmt::format(
      "import('/assets/bridge.js').then(b => b.invoke('{}', {})).then(v => v, e => 'rejected: ' + e)",
      command, args.dump());
  auto answer = probe.run("main", script);
  EXPECT_TRUE(answer.value("ok", false)) << script << ": " << answer.dump();
  return answer.value("value", nlohmann::json());
}

class CommandsX11 : public ::testing::Test {
 protected:
  // Starts juvo --gui, with the fake notification server when `services`.
  void start_gui(bool services) {
    if (!DesktopSession::xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    testing::DesktopSessionOptions options;
    options.fixture = false;
    auto started = DesktopSession::start(options);
    ASSERT_TRUE(started) << started.error().to_string();
    session = std::move(*started);
    if (services) {
      platform::SpawnOptions spawn;
      spawn.program = JUVO_FAKE_DESKTOP_SERVICES;
      spawn.stderr_mode = platform::StdioMode::Inherit;
      auto child = platform::ChildProcess::spawn(spawn);
      ASSERT_TRUE(child) << child.error().to_error().to_string();
      desktop_services.emplace(std::move(*child));
      service_input.emplace(*desktop_services->take_stdin());
      service_lines = std::make_unique<testing::LineQueue>(*desktop_services->take_stdout());
      ASSERT_TRUE(service_lines->wait_for_prefix("ready", 20s)) << service_lines->transcript();
    }
    juvo.write_config(chat.base_url());
    auto probe_started = ShellProbe::start(*session, juvo.home(), testing::juvo_binary().string(),
                                           {"--gui", "--log-target", "console"});
    ASSERT_TRUE(probe_started) << probe_started.error().to_string();
    probe = std::move(*probe_started);
    ASSERT_TRUE(
        probe->lines().wait_for([](std::string_view l) { return l.find("✅ 前端已就绪") != l.npos; }, 60s))
        << probe->lines().transcript();
  }

  // Minimises the main window, so that a notification is not held back.
  void minimise_main() {
    std::optional<platform::WindowHandle> main;
    ASSERT_TRUE(
        wait_until([&] { return (main = window_system().find_by_title("Quelvo助手")).has_value(); }, 20s));
    ASSERT_TRUE(window_system().show(*main, platform::ShowCommand::Minimize));
    ASSERT_TRUE(window_system().wait_until_minimized(*main, 30s));
  }

  testing::FakeChatServer chat;
  testing::JuvoHome juvo;
  std::unique_ptr<DesktopSession> session;
  std::optional<platform::ChildProcess> desktop_services;
  std::optional<platform::PipeWriter> service_input;
  std::unique_ptr<testing::LineQueue> service_lines;
  std::unique_ptr<ShellProbe> probe;
};

TEST_F(CommandsX11, AQuestionFromThePageIsAnsweredAndStored) {
  start_gui(true);
  chat.push_chat(FakeAnswer::chat_reply("来自假服务的回答"));
  const nlohmann::json id = invoke(*probe, "create_new_session", nlohmann::json::object());
  ASSERT_TRUE(id.is_string()) << id;
  ASSERT_FALSE(id.get<std::string>().starts_with("rejected")) << id;
  const nlohmann::json outcome =
      invoke(*probe, "execute_question", {{"question", "你好"}, {"sessionId", id}});
  EXPECT_EQ(outcome,
            (nlohmann::json{
                {"can_continue", false}, {"content", "来自假服务的回答"}, {"exit_reason", "Completed"}}));

  const auto stored = [&] {
    for (const auto& file : testing::session_files(juvo.base() / "projects")) {
      if (file.stem() != id.get<std::string>()) continue;
      const std::string text = testing::read_file(file);
      return text.find("\"assistant_final\"") != std::string::npos &&
             text.find("来自假服务的回答") != std::string::npos;
    }
    return false;
  };
  EXPECT_TRUE(wait_until(stored, 20s));
}

TEST_F(CommandsX11, TheTaskNotificationReachesTheNotificationServer) {
  start_gui(true);
  minimise_main();
  const nlohmann::json args = {{"title", "任务已完成"}, {"body", "…"}, {"success", true}};
  EXPECT_EQ(invoke(*probe, "send_task_notification", args), nullptr);
  EXPECT_TRUE(service_lines->wait_for_prefix("notify ", 20s)) << service_lines->transcript();
  EXPECT_NE(service_lines->transcript().find("✅ 任务已完成 …"), std::string::npos)
      << service_lines->transcript();
}

TEST_F(CommandsX11, WithoutANotificationServerTheDBusErrorIsAnswered) {
  start_gui(false);
  minimise_main();
  const nlohmann::json answer =
      invoke(*probe, "send_task_notification", {{"title", "任务已完成"}, {"body", "…"}, {"success", true}});
  ASSERT_TRUE(answer.is_string()) << answer;
  EXPECT_TRUE(answer.get<std::string>().starts_with("rejected: 发送通知失败: ")) << answer;
  EXPECT_GT(answer.get<std::string>().size(), std::string("rejected: 发送通知失败: ").size());
}

}  // namespace
}  // namespace torvik::desktop_app
