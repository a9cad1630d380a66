#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "config/config_toml.h"
#include "desktop_app/settings_commands.h"
#include "platform/fake/screen_fake.h"
#include "platform/fake/window_system_fake.h"
#include "support/log_capture.h"
#include "uia/screen_capture.h"

namespace torvik::desktop_app {
namespace {

namespace fs = std::filesystem;
using torvik::testing::read_file;
using torvik::testing::write_file;

class SettingsCommands : public testing::CommandFixture {
 protected:
  fs::path config_file() const { return base() / "config.toml"; }
  config::ConfigToml stored() const {
    auto parsed = config::read_config_toml(read_file(config_file()));
    EXPECT_TRUE(parsed) << read_file(config_file());
    return parsed ? *parsed : config::ConfigToml{};
  }
};

TEST_F(SettingsCommands, DefaultsWithoutAFile) {
  EXPECT_EQ(ok("get_gui_config"), (nlohmann::json{{"close_behavior", "ask"}, {"target_monitor_index", 0}}));
  EXPECT_EQ(ok("get_notification_enabled"), true);
  EXPECT_EQ(ok("get_scheduler_config"), (nlohmann::json{{"enabled", false}, {"poll_interval_secs", 10}}));
  EXPECT_EQ(ok("get_collaboration_config"),
            (nlohmann::json{{"enabled", false}, {"idle_threshold_ms", 1500}}));
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(SettingsCommands, TablesWithoutTheirKeysTakeTheirDefaults) {
  write_file(config_file(), "[scheduler]\nenabled = true\n[collaboration]\nenabled = true\n");
  EXPECT_EQ(ok("get_scheduler_config"), (nlohmann::json{{"enabled", true}, {"poll_interval_secs", 1}}));
  EXPECT_EQ(ok("get_collaboration_config"), (nlohmann::json{{"enabled", true}, {"idle_threshold_ms", 1500}}));
  // A file that does not parse reads as one without tables.
  write_file(config_file(), "[scheduler\nenabled = ");
  EXPECT_EQ(ok("get_scheduler_config"), (nlohmann::json{{"enabled", false}, {"poll_interval_secs", 10}}));
}

TEST_F(SettingsCommands, AFirstWriteCreatesTheFileWithOnlyThatKey) {
  ASSERT_FALSE(fs::exists(base()));
  EXPECT_EQ(ok("set_notification_enabled", {{"enabled", false}}), nullptr);
  config::ConfigToml expected;
  expected.gui = config::GuiConfigToml{std::nullopt, false, std::nullopt};
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(ok("get_notification_enabled"), false);
}

TEST_F(SettingsCommands, EveryWriteKeepsTheOtherSettings) {
  write_file(config_file(),
             "api_key = \"sk-keep\"\nmodel_name = \"m\"\n[session]\nmax_sessions = 4\n"
             "[gui]\ntarget_monitor_index = 2\n[scheduler]\npoll_interval_secs = 30\n");
  const config::ConfigToml before = stored();
  ok("set_notification_enabled", {{"enabled", true}});
  ok("set_close_behavior", {{"behavior", "minimize"}});
  ok("set_collaboration_config", {{"enabled", true}, {"idleThresholdMs", 900}});
  ok("set_target_monitor_index", {{"index", 3}});
  ok("set_scheduler_config", {{"enabled", false}, {"pollIntervalSecs", 20}});

  config::ConfigToml expected = before;
  expected.gui = config::GuiConfigToml{config::CloseBehavior::Minimize, true, 3};
  expected.collaboration = config::CollaborationConfigToml{true, 900};
  expected.scheduler = config::SchedulerConfigToml{false, 20};
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(ok("get_collaboration_config"), (nlohmann::json{{"enabled", true}, {"idle_threshold_ms", 900}}));
  EXPECT_EQ(ok("get_gui_config"),
            (nlohmann::json{{"close_behavior", "minimize"}, {"target_monitor_index", 3}}));
}

TEST_F(SettingsCommands, AFileThatDoesNotParseIsRefusedAndKept) {
  const std::string broken = "api_key = \"sk-precious\"\n[gui\nclose_behavior = ";
  write_file(config_file(), broken);
  const std::vector<std::pair<std::string, nlohmann::json>> writes = {
      {"set_notification_enabled", {{"enabled", false}}},
      {"set_close_behavior", {{"behavior", "exit"}}},
      {"set_collaboration_config", {{"enabled", true}, {"idleThresholdMs", 1}}},
      {"set_target_monitor_index", {{"index", 1}}},
      {"handle_close_confirm", {{"action", "exit"}, {"remember", true}}},
      {"set_scheduler_config", {{"enabled", true}, {"pollIntervalSecs", 5}}},
  };
  for (const auto& [name, args] : writes) {
    EXPECT_NE(error_of(name, args).find("TOML parse error"), std::string::npos) << name;
    EXPECT_EQ(read_file(config_file()), broken) << name;
  }
  EXPECT_TRUE(shell.exit_requests().empty());
}

TEST_F(SettingsCommands, CloseBehaviourAndTheCloseDialog) {
  EXPECT_EQ(error_of("set_close_behavior", {{"behavior", "Ask"}}), "无效的关闭行为: Ask");
  EXPECT_FALSE(fs::exists(config_file()));

  EXPECT_EQ(error_of("handle_close_confirm", {{"action", "close"}, {"remember", false}}),
            "无效的操作: close");
  EXPECT_EQ(error_of("handle_close_confirm", {{"action", "close"}, {"remember", true}}), "无效的操作: close");
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_TRUE(shell.exit_requests().empty());

  EXPECT_EQ(ok("handle_close_confirm", {{"action", "exit"}, {"remember", true}}), nullptr);
  EXPECT_EQ(stored().gui->close_behavior, config::CloseBehavior::Exit);
  EXPECT_EQ(shell.exit_requests(), std::vector<int>{0});

  // A failed store neither hides nor exits: the base folder is a file.
  fs::remove_all(base());
  write_file(base(), "not a folder");
  EXPECT_FALSE(call("handle_close_confirm", {{"action", "exit"}, {"remember", true}}));
  EXPECT_EQ(shell.exit_requests(), std::vector<int>{0});
}

TEST_F(SettingsCommands, TargetMonitorIndex) {
  uia::set_target_monitor_index(std::nullopt);
  ok("set_target_monitor_index", {{"index", 2}});
  EXPECT_EQ(stored().gui->target_monitor_index, 2);
  EXPECT_EQ(uia::get_target_monitor_index(), 2);
  ok("set_target_monitor_index", {{"index", -3}});
  EXPECT_EQ(stored().gui->target_monitor_index, 0);
  EXPECT_EQ(uia::get_target_monitor_index(), std::nullopt);

  ok("set_target_monitor_index", {{"index", 1}});
  fs::remove_all(base());
  write_file(base(), "not a folder");
  EXPECT_FALSE(call("set_target_monitor_index", {{"index", 4}}));
  EXPECT_EQ(uia::get_target_monitor_index(), 1);
  uia::set_target_monitor_index(std::nullopt);

  EXPECT_FALSE(call("set_target_monitor_index", {{"index", 1.5}}));
  EXPECT_FALSE(call("set_target_monitor_index", nlohmann::json::object()));
}

TEST_F(SettingsCommands, MonitorsFromThePlatform) {
  platform::FakeScreen screen(
      3840, 1080, {{"HDMI-1", {0, 0, 1920, 1080}, false}, {"DP-2", {1920, 0, 3840, 1080}, false}});
  const nlohmann::json monitors = ok("get_available_monitors");
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0], (nlohmann::json{{"index", 1},
                                         {"label", "主显示器"},
                                         {"device", "HDMI-1"},
                                         {"model", nullptr},
                                         {"width", 1920},
                                         {"height", 1080},
                                         {"left", 0},
                                         {"top", 0}}));
  EXPECT_EQ(monitors[1]["label"], "副显示器");
  EXPECT_EQ(monitors[1]["left"], 1920);
}

TEST_F(SettingsCommands, SkillsInNameOrderWithTheirSource) {
  const fs::path skills = base() / "skills";
  write_file(skills / "zeta" / "SKILL.md", "---\nname: zeta\ndescription: last\n---\nbody\n");
  write_file(skills / "alpha" / "SKILL.md", "---\nname: alpha\ndescription: first\n---\nbody\n");
  fs::create_directories(skills / "alpha" / ".juvo_builtin");  // a folder is no marker
  const nlohmann::json list = ok("get_skills");
  std::vector<std::string> names;
  for (const auto& skill : list) names.push_back(skill["name"]);
  ASSERT_TRUE(std::is_sorted(names.begin(), names.end()));
  nlohmann::json alpha;
  for (const auto& skill : list) {
    if (skill["name"] == "alpha") alpha = skill;
    if (skill["name"] != "alpha" && skill["name"] != "zeta") {
      EXPECT_EQ(skill["source"], "builtin") << skill;
    }
  }
  ASSERT_FALSE(alpha.is_null());
  EXPECT_EQ(alpha["description"], "first");
  EXPECT_EQ(alpha["source"], "user");
  EXPECT_EQ(alpha["path"], (skills / "alpha" / "SKILL.md").string());
}

TEST_F(SettingsCommands, IdentityAndUpdates) {
  const nlohmann::json info = ok("get_app_info");
  EXPECT_EQ(info["name"], "YelkMgr LLM CLI");
  const std::string version = info["version"];
  ASSERT_EQ(version.size(), 18u) << version;
  EXPECT_EQ(version.find_first_not_of("0123456789abcdef"), 7u);
  EXPECT_EQ(version[7], '-');
  EXPECT_EQ(info["features"], (nlohmann::json{{"gui", true}, {"audio", true}, {"whisper", false}}));
  EXPECT_EQ(error_of("check_update"), "更新检查未启用，请使用 --features check_update 启用");
}

class TaskNotification : public SettingsCommands {
 protected:
  TaskNotification() {
    set_notification_sleeper([this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      if (on_sleep) on_sleep(sleeps.size());
    });
  }
  ~TaskNotification() override { set_notification_sleeper(nullptr); }

  nlohmann::json args(bool success = true) {
    return {{"title", "任务已完成"}, {"body", "结果…"}, {"success", success}};
  }

  static platform::FakeWindow window(std::string title, bool minimized = false) {
    platform::FakeWindow w;
    w.title = std::move(title);
    w.minimized = minimized;
    return w;
  }

  platform::FakeWindowSystem windows;
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void(std::size_t)> on_sleep;
};

TEST_F(TaskNotification, MainWindowInFrontSendsNothingUnlessMinimised) {
  const auto main = windows.add(window("Quelvo助手"));
  EXPECT_EQ(ok("send_task_notification", args()), nullptr);
  EXPECT_TRUE(shell.notifications().empty());

  ASSERT_TRUE(windows.show(main, platform::ShowCommand::Minimize));
  ok("send_task_notification", args(false));
  ASSERT_EQ(shell.notifications().size(), 1u);
  EXPECT_EQ(shell.notifications()[0].title, "❌ 任务已完成");
  EXPECT_EQ(shell.notifications()[0].body, "结果…");
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(TaskNotification, WaitsForTheFloatingWindowThenTimesOut) {
  windows.add(window("Quelvo助手 - 浮窗"));
  torvik::testing::LogCapture logs;
  ok("send_task_notification", args());
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(25, std::chrono::milliseconds(200)));
  EXPECT_TRUE(logs.has_message(log::Level::Info, "⚠️ 等待浮窗退出超时"));
  ASSERT_EQ(shell.notifications().size(), 1u);
  EXPECT_EQ(shell.notifications()[0].title, "✅ 任务已完成");
}

TEST_F(TaskNotification, StopsWaitingWhenTheFloatingWindowLeaves) {
  windows.add(window("Quelvo助手 - 浮窗"));
  const auto editor = windows.add(window("editor"));
  on_sleep = [&](std::size_t n) {
    if (n == 3) (void)windows.activate(editor);
  };
  torvik::testing::LogCapture logs;
  ok("send_task_notification", args());
  EXPECT_EQ(sleeps.size(), 3u);
  EXPECT_TRUE(logs.has_message(log::Level::Info, "✅ 浮窗已退出，等待了 600ms"));
  EXPECT_EQ(shell.notifications().size(), 1u);
}

TEST_F(TaskNotification, DisabledOrFailing) {
  ok("set_notification_enabled", {{"enabled", false}});
  ok("send_task_notification", args());
  EXPECT_TRUE(shell.notifications().empty());

  ok("set_notification_enabled", {{"enabled", true}});
  shell.fail_notifications("org.freedesktop.DBus.Error.ServiceUnknown: no server");
  EXPECT_EQ(error_of("send_task_notification", args()),
            "发送通知失败: org.freedesktop.DBus.Error.ServiceUnknown: no server");
}

}  // namespace
}  // namespace torvik::desktop_app
