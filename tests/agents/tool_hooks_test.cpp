#include "agents/tool_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fake/user_activity_fake.h"
#include "support/log_capture.h"

namespace torvik::agents {
namespace {

using ::testing::ElementsAre;

tools::ToolExecutionRecord record(std::string tool, bool success, bool media = false) {
  tools::ToolExecutionRecord r;
  r.tool_name = std::move(tool);
  r.content = "content";
  r.display_content = "shown";
  r.success = success;
  if (!success) r.error = "failed";
  if (media) r.media_content = tools::MediaContent{};
  return r;
}

ToolCall call(std::string name) { return ToolCall{std::move(name), {{"x", 1}}, "", std::nullopt}; }

TEST(ScrapeGuardHook, ClicksNeedANewestSuccessfulScreenshot) {
  struct Case {
    std::string tool;
    std::optional<tools::ToolExecutionRecord> newest;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"windows-click", record("windows-scrape", true, true), true},
      {"windows-drag", record("windows-scrape", true, true), true},
      {"windows-click", std::nullopt, false},
      {"windows-click", record("windows-scrape", true, false), false},
      {"windows-click", record("windows-scrape", false, true), false},
      {"windows-click", record("windows-click", true, true), false},
      {"windows-type", std::nullopt, true},
      {"read_file", std::nullopt, true},
  };
  ScrapeGuardHook hook;
  for (const auto& c : cases) {
    ReactRunContext context;
    if (c.newest) context.tool_records = {record("windows-scrape", true, true), *c.newest};
    auto outcome = hook.pre_execute(context, call(c.tool), c.tool, {{"x", 2}});
    if (c.runs) {
      ASSERT_TRUE(std::holds_alternative<PreExecuteContinue>(outcome)) << c.tool;
      EXPECT_EQ(std::get<PreExecuteContinue>(outcome).parameters, (json::Json{{"x", 2}}));
    } else {
      ASSERT_TRUE(std::holds_alternative<PreExecuteBlock>(outcome)) << c.tool;
      const auto& blocked = std::get<PreExecuteBlock>(outcome).record;
      EXPECT_EQ(
          blocked.error,
          "未检测到截图/布局信息：请先调用 windows-scrape 获取当前界面元素，再执行 windows-click / windows-drag。");
      EXPECT_EQ(blocked.parameters, (json::Json{{"x", 1}}));  // the call's own parameters
    }
  }
}

TEST(WindowPolicyHook, ChoosesItsModeFromBothLists) {
  struct Case {
    bool white_on;
    std::vector<std::string> white;
    bool black_on;
    std::vector<std::string> black;
    std::string tool;
    std::optional<std::string> call;  // "<mode>:<first process>"
  };
  const std::vector<Case> cases = {
      {true, {"code"}, true, {"game"}, "windows-click", "others:code"},
      {true, {}, true, {"game"}, "windows-type", "listed:game"},
      {false, {}, true, {"game"}, "windows-scrape", "listed:game"},
      {true, {}, false, {"game"}, "windows-click", std::nullopt},
      {false, {"code"}, false, {"game"}, "windows-click", std::nullopt},
      {true, {"code"}, false, {}, "windows-launch", std::nullopt},
      {true, {"code"}, false, {}, "shell", std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    WindowPolicyHook hook({c.white_on, c.white, std::nullopt}, {c.black_on, c.black, std::nullopt},
                          [&](const std::vector<std::string>& processes, bool listed) -> Result<std::size_t> {
                            calls.push_back(std::string(listed ? "listed:" : "others:") + processes.front());
                            return std::size_t{2};
                          });
    hook.before_tool(ReactRunContext{}, call(c.tool), c.tool, {});
    EXPECT_EQ(calls, c.call ? std::vector<std::string>{*c.call} : std::vector<std::string>{}) << c.tool;
  }
}

TEST(WindowPolicyHook, LogsTheCountOrTheFailureAndGoesOn) {
  torvik::testing::LogCapture logs("torvik::core::agents::react_loop");
  WindowPolicyHook counted({true, {"code"}, std::nullopt}, {},
                           [](const std::vector<std::string>&, bool) -> Result<std::size_t> { return 3; });
  counted.before_tool(ReactRunContext{}, call("windows-key"), "windows-key", {});
  WindowPolicyHook failing({}, {true, {"game"}, std::nullopt},
                           [](const std::vector<std::string>&, bool) -> Result<std::size_t> {
                             return fail(ErrorCode::Unavailable, "no display");
                           });
  failing.before_tool(ReactRunContext{}, call("windows-key"), "windows-key", {});
  EXPECT_EQ(logs.matching("🔒 已最小化 3 个非白名单窗口（工具: windows-key）").size(), 1u);
  EXPECT_EQ(logs.matching("⚠️ 最小化黑名单窗口失败: no display").size(), 1u);
}

TEST(FloatingWindowHook, OutsideTheWindowAppNothingChanges) {
  std::vector<bool> switches;
  FloatingWindowHook hook([&](bool on) {
    switches.push_back(on);
    return true;
  });
  hook.before_tool(ReactRunContext{}, call("windows-key"), "windows-key", {});
  hook.after_tool(ReactRunContext{}, call("windows-key"), "windows-key", record("windows-key", true));
  EXPECT_TRUE(switches.empty());
  EXPECT_EQ(hook.active(), 0u);
}

TEST(CollaborationHook, WaitsForAnIdleUserAndPutsTheCursorBack) {
  platform::FakeUserActivity activity;
  activity.place_cursor(platform::CursorPosition{10, 20});
  activity.script_idle({100, 900, 1600});
  CollaborationHook hook(1500, true);
  ReactRunContext context;
  auto outcome = hook.pre_execute(context, call("windows-type"), "windows-type", {{"text", "hi"}});
  ASSERT_TRUE(std::holds_alternative<PreExecuteContinue>(outcome));
  EXPECT_EQ(activity.idle_reads(), 3u);
  EXPECT_EQ(hook.captured_cursor(), (platform::CursorPosition{10, 20}));

  activity.place_cursor(platform::CursorPosition{300, 400});  // the tool moved it
  auto after = hook.post_execute(context, call("windows-type"), "windows-type", record("windows-type", true));
  EXPECT_TRUE(std::holds_alternative<PostExecuteContinue>(after));
  EXPECT_THAT(activity.moves(), ElementsAre(platform::CursorPosition{10, 20}));
  EXPECT_EQ(activity.cursor_position(), (platform::CursorPosition{10, 20}));
  EXPECT_FALSE(hook.captured_cursor());
}

TEST(CollaborationHook, OtherToolsAndADisabledHookNeverWait) {
  platform::FakeUserActivity activity;
  activity.script_idle({0});
  activity.place_cursor(platform::CursorPosition{1, 1});
  CollaborationHook hook(1500, true);
  (void)hook.pre_execute(ReactRunContext{}, call("read_file_by_lines"), "read_file_by_lines", {});
  CollaborationHook disabled(1500, false);
  (void)disabled.pre_execute(ReactRunContext{}, call("windows-type"), "windows-type", {});
  (void)disabled.post_execute(ReactRunContext{}, call("windows-type"), "windows-type",
                              record("windows-type", true));
  EXPECT_EQ(activity.idle_reads(), 0u);
  EXPECT_TRUE(activity.moves().empty());
}

TEST(CollaborationHook, AnUnreadableIdleTimeMeansNoWait) {
  platform::FakeUserActivity activity;  // answers none
  CollaborationHook hook(1500, true);
  auto outcome = hook.pre_execute(ReactRunContext{}, call("windows-click"), "windows-click", {});
  EXPECT_TRUE(std::holds_alternative<PreExecuteContinue>(outcome));
  EXPECT_EQ(activity.idle_reads(), 1u);
  EXPECT_FALSE(hook.captured_cursor());
}

TEST(CollaborationHook, AStoppedRunEndsTheWaitAsAQuit) {
  platform::FakeUserActivity activity;
  activity.script_idle({0});  // the user never stops
  CollaborationHook hook(1500, true);
  ReactRunContext context;
  context.session_id = "collab-session";
  context.abort_flag.set();
  auto outcome = hook.pre_execute(context, call("windows-type"), "windows-type", {});
  ASSERT_TRUE(std::holds_alternative<PreExecuteBlock>(outcome));
  EXPECT_EQ(std::get<PreExecuteBlock>(outcome).record.error, "用户退出任务");
}

TEST(CustomAgentMemoryHintHook, HintsASuccessAfterAFailureOfTheSameTool) {
  const std::string hint = std::string(kMemoryHintText);
  struct Case {
    std::optional<tools::ToolExecutionRecord> previous;
    tools::ToolExecutionRecord current;
    std::string content;
  };
  auto empty_success = record("shell", true);
  empty_success.content.clear();
  auto hinted = record("shell", true);
  hinted.content = "content\n\n" + hint;
  const std::vector<Case> cases = {
      {record("shell", false), record("shell", true), "content\n\n" + hint},
      {record("shell", false), empty_success, hint},
      {record("shell", false), hinted, "content\n\n" + hint},
      {record("shell", true), record("shell", true), "content"},
      {record("find", false), record("shell", true), "content"},
      {std::nullopt, record("shell", true), "content"},
      {record("shell", false), record("shell", false), "content"},
  };
  CustomAgentMemoryHintHook hook;
  for (const auto& c : cases) {
    ReactRunContext context;
    if (c.previous) context.tool_records.push_back(*c.previous);
    auto outcome = hook.post_execute(context, call("shell"), "shell", c.current);
    const auto& out = std::get<PostExecuteContinue>(outcome).record;
    EXPECT_EQ(out.content, c.content);
    if (c.content != "content" && c.current.success) {
      EXPECT_EQ(out.display_content, "shown\n\n" + hint);
    }
  }
}

}  // namespace
}  // namespace torvik::agents
