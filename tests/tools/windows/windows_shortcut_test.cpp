#include "tools/windows/windows_shortcut.h"

#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace torvik::tools::windows {
namespace {

using namespace std::chrono_literals;

// Keys sent, pauses taken and lines printed, on a clock that moves only by
// the pauses (plus `send_cost` per send).
struct Harness {
  std::vector<std::string> sent;
  std::chrono::milliseconds paused{0};
  std::vector<std::string> printed;
  std::set<std::string> failing_keys;
  std::chrono::steady_clock::time_point now{};
  std::chrono::milliseconds send_cost{0};
  Result<std::optional<uia::ElementWrapper>> search_answer = std::optional<uia::ElementWrapper>();
  std::vector<uia::ElementQuery> queries;

  std::shared_ptr<WindowsShortcutTool> tool() {
    WindowsShortcutTool::Options options;
    options.send_keys = [this](std::string_view keys) -> Status {
      now += send_cost;
      if (failing_keys.contains(std::string(keys))) return fail(ErrorCode::Io, "no input device");
      sent.emplace_back(keys);
      return {};
    };
    options.search = [this](const uia::ElementQuery& query) {
      queries.push_back(query);
      return search_answer;
    };
    options.sleep = [this](std::chrono::milliseconds duration) {
      paused += duration;
      now += duration;
    };
    options.clock = [this] { return now; };
    options.print_line = [this](std::string line) { printed.push_back(std::move(line)); };
    return std::make_shared<WindowsShortcutTool>(std::move(options));
  }
};

ToolResult run(const WindowsShortcutTool& tool, const json::Json& params, std::stop_token stop = {}) {
  auto result = tool.execute(params, ToolCallContext{"", stop});
  EXPECT_TRUE(result) << result.error().message();
  return result ? *result : ToolResult{};
}

uia::ElementWrapper element_named(std::string name) {
  uia::ElementWrapper element;
  element.info.name = std::move(name);
  return element;
}

TEST(ShortcutCatalogueTest, DefaultContentAndSharedKeys) {
  ShortcutCatalogue catalogue = default_shortcut_catalogue();
  EXPECT_EQ(catalogue.shortcuts.size(), 67u);
  EXPECT_EQ(catalogue.sequences.size(), 5u);
  EXPECT_EQ(catalogue.app_shortcuts.size(), 3u);

  std::map<ShortcutCategory, int> per_category;
  for (const auto& [name, d] : catalogue.shortcuts) {
    EXPECT_EQ(d.name, name);
    EXPECT_EQ(d.pre_delay_ms, 100u);
    EXPECT_EQ(d.max_attempts, 1u);
    EXPECT_FALSE(d.application);
    per_category[d.category] += 1;
  }
  EXPECT_EQ(per_category[ShortcutCategory::System], 11);
  EXPECT_EQ(per_category[ShortcutCategory::Windows], 13);
  EXPECT_EQ(per_category[ShortcutCategory::Custom], 0);

  EXPECT_EQ(catalogue.shortcuts.at("print").keys, catalogue.shortcuts.at("quick_open").keys);
  EXPECT_EQ(catalogue.shortcuts.at("dev_tools").keys, "f12");
  EXPECT_EQ(catalogue.shortcuts.at("save_as").keys, "f12");
  EXPECT_EQ(catalogue.shortcuts.at("home").keys, "home");

  const auto& vscode = catalogue.app_shortcuts.at("vscode");
  ASSERT_EQ(vscode.size(), 2u);
  EXPECT_EQ(vscode[0].application, "code");
  EXPECT_EQ(vscode[1].keys, "ctrl+shift+`");
  EXPECT_EQ(catalogue.app_shortcuts.at("notepad").at(0).pre_delay_ms, 200u);
  EXPECT_EQ(catalogue.sequences.at("tile_windows").steps,
            (std::vector<std::string>{"window_left", "win+tab", "window_right"}));
  EXPECT_EQ(to_string(ShortcutCategory::Office), "Office");
}

TEST(WindowsShortcutTest, RunsAShortcutAndReportsItsTiming) {
  Harness h;
  h.send_cost = 70ms;
  auto tool = h.tool();
  ToolResult result = run(*tool, {{"action", "execute"}, {"shortcut", "copy"}});
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.content,
            "🎯 成功执行快捷键 'copy' (复制选中内容): ctrl+c [170ms, 1/1次成功]\n🔍 验证结果: "
            "快捷键可能已执行 - 剪贴板状态已更新");
  EXPECT_EQ(h.sent, std::vector<std::string>{"ctrl+c"});
  EXPECT_EQ(h.paused, 100ms);
}

TEST(WindowsShortcutTest, LookupOrderAndItsFailures) {
  struct Case {
    json::Json params;
    std::string expected;  // the content, or "Error: ..." for a failure
    std::vector<std::string> sent;
  };
  const std::string prefix = "Error: 快捷键执行失败: ";
  const std::vector<Case> cases = {
      // No action, or an unknown word, runs the shortcut.
      {{{"shortcut", "undo"}}, "", {"ctrl+z"}},
      {{{"action", "run"}, {"shortcut", "undo"}}, "", {"ctrl+z"}},
      {{{"action", 5}, {"shortcut", "undo"}}, "", {"ctrl+z"}},
      // A built-in name wins over the application's list.
      {{{"shortcut", "copy"}, {"application", "chrome"}}, "", {"ctrl+c"}},
      {{{"shortcut", "chrome_history"}}, prefix + "未找到快捷键: chrome_history", {}},
      {{{"shortcut", "chrome_history"}, {"application", "chrome"}}, "", {"ctrl+h"}},
      {{{"shortcut", "vscode_sidebar"}, {"application", "code"}},
       prefix + "未找到快捷键: vscode_sidebar",
       {}},
      {{{"shortcut", "vscode_sidebar"}, {"application", "vscode"}}, "", {"ctrl+b"}},
      {{{"shortcut", "chrome_history"}, {"application", ""}}, prefix + "未找到快捷键: chrome_history", {}},
      {{{"shortcut", "notepad_font"}, {"application", "chrome"}},
       prefix + "应用'chrome' 中未找到快捷键: notepad_font",
       {}},
      {{{"action", "execute"}}, "Error: 请指定要执行的快捷键名称", {}},
      {{{"action", "execute"}, {"shortcut", ""}}, "Error: 请指定要执行的快捷键名称", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    Harness h;
    auto tool = h.tool();
    ToolResult result = run(*tool, c.params);
    if (c.expected.empty()) {
      EXPECT_TRUE(result.success) << result.display_content;
    } else {
      EXPECT_FALSE(result.success);
      EXPECT_EQ(result.display_content, c.expected);
    }
    EXPECT_EQ(h.sent, c.sent);
  }
}

TEST(WindowsShortcutTest, CustomShortcutsNeverShadowBuiltInOnesAndNeedNoApplication) {
  Harness h;
  auto tool = h.tool();
  EXPECT_EQ(
      run(*tool, {{"action", "add_custom"}, {"custom_name", "copy"}, {"custom_keys", "ctrl+q"}}).content,
      "✅ 成功添加自定义快捷键: 'copy' = 'ctrl+q' ()");
  ToolResult added = run(*tool, {{"action", "add_custom"},
                                 {"custom_name", "mine"},
                                 {"custom_keys", "ctrl+1"},
                                 {"custom_description", "first"}});
  EXPECT_EQ(added.content, "✅ 成功添加自定义快捷键: 'mine' = 'ctrl+1' (first)");
  // A second add of the same name replaces the first.
  run(*tool, {{"action", "add_custom"}, {"custom_name", "mine"}, {"custom_keys", "ctrl+2"}});

  run(*tool, {{"shortcut", "copy"}});
  run(*tool, {{"shortcut", "mine"}});
  EXPECT_EQ(h.sent, (std::vector<std::string>{"ctrl+c", "ctrl+2"}));
  EXPECT_EQ(run(*tool, {{"shortcut", "mine"}, {"application", "chrome"}}).display_content,
            "Error: 快捷键执行失败: 应用'chrome' 中未找到快捷键: mine");
  EXPECT_EQ(run(*tool, {{"action", "add_custom"}, {"custom_name", "x"}}).display_content,
            "Error: 自定义快捷键需要提供名称和按键组合");
  EXPECT_EQ(run(*tool, {{"action", "add_custom"}, {"custom_name", ""}, {"custom_keys", "a"}}).display_content,
            "Error: 自定义快捷键需要提供名称和按键组合");
}

TEST(WindowsShortcutTest, StatisticsCountFailuresAndAverageTheDurations) {
  Harness h;
  auto tool = h.tool();
  EXPECT_EQ(run(*tool, {{"action", "stats"}}).content, "📊 **快捷键执行统计:**\n\n暂无执行记录\n");
  run(*tool, {{"shortcut", "copy"}});
  h.failing_keys = {"ctrl+c"};
  ToolResult failed = run(*tool, {{"shortcut", "copy"}});
  EXPECT_EQ(failed.display_content, "Error: 快捷键执行失败: 快捷键执行完全失败: copy (ctrl+c)");
  // Lookup failures are not counted.
  run(*tool, {{"shortcut", "nothing"}});
  EXPECT_EQ(run(*tool, {{"action", "stats"}}).content,
            "📊 **快捷键执行统计:**\n\n- **copy**: 执行2次, 成功率50.0%, 平均耗时100.0ms\n");
  auto stats = tool->stats_of("copy");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->failure_count, 1u);
  EXPECT_FALSE(tool->stats_of("nothing"));
}

TEST(WindowsShortcutTest, TileWindowsRunsTwoOfThreeStepsAndCountsTheTrailingDelay) {
  Harness h;
  auto tool = h.tool();
  ToolResult result = run(*tool, {{"action", "sequence"}, {"sequence", "tile_windows"}});
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.content,
            "🔗 快捷键序列 'tile_windows' 执行完成:\n平铺窗口布局: window_left: ✅\n"
            "win+tab: ❌ (未找到快捷键: win+tab)\nwindow_right: ✅\n成功率: 2/3 [2200ms]");
  EXPECT_EQ(h.sent, (std::vector<std::string>{"win+left", "win+right"}));
  EXPECT_EQ(h.paused, 2200ms);
  EXPECT_FALSE(tool->stats_of("win+tab"));
  EXPECT_EQ(tool->stats_of("window_left")->execution_count, 1u);
}

TEST(WindowsShortcutTest, AFailingSequenceStepIsPrintedAndReportedWhileTheOthersRun) {
  Harness h;
  h.failing_keys = {"ctrl+c"};
  auto tool = h.tool();
  ToolResult result = run(*tool, {{"action", "sequence"}, {"sequence", "select_copy_paste"}});
  ASSERT_TRUE(result.success);
  EXPECT_NE(result.content.find("copy: ❌ (快捷键执行完全失败: copy (ctrl+c))"), std::string::npos);
  EXPECT_NE(result.content.find("成功率: 2/3"), std::string::npos);
  EXPECT_EQ(h.printed, std::vector<std::string>{"快捷键执行失败 (尝试 1): no input device"});
  EXPECT_EQ(tool->stats_of("copy")->failure_count, 1u);

  EXPECT_EQ(run(*tool, {{"action", "sequence"}}).display_content, "Error: 请指定要执行的快捷键序列");
  EXPECT_EQ(run(*tool, {{"action", "sequence"}, {"sequence", "nope"}}).display_content,
            "Error: 序列执行失败: 未找到快捷键序列: nope");
}

TEST(WindowsShortcutTest, VerificationSearchesOnlyChangeTheVerificationLine) {
  struct Case {
    std::string shortcut;
    Result<std::optional<uia::ElementWrapper>> answer;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"save", fail(ErrorCode::Unavailable, "no bus"), "快捷键已执行，但无法验证保存效果"},
      {"save", std::optional<uia::ElementWrapper>(), "快捷键可能已执行 - 文件可能已保存"},
      {"save", element_named("Save As"), "✅ 检测到保存对话框，快捷键执行成功"},
      {"find", element_named("Find"), "✅ 检测到查找/替换对话框，快捷键执行成功"},
      {"replace", std::optional<uia::ElementWrapper>(), "快捷键已执行，但未检测到对话框"},
      {"new_tab", element_named("Mozilla Firefox"), "✅ 检测到浏览器窗口活动，新标签页可能已创建"},
      {"new_tab", element_named("Terminal"), "快捷键已执行，但未检测到明确的浏览器活动"},
      {"task_manager", fail(ErrorCode::Timeout, "slow"), "快捷键已执行，但验证失败"},
      {"paste", element_named("x"), "快捷键可能已执行 - 内容可能已粘贴"},
      {"bold", element_named("x"), "快捷键 'bold' 已执行，无特定验证规则"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shortcut + " -> " + c.line);
    Harness h;
    h.search_answer = c.answer;
    auto tool = h.tool();
    ToolResult result = run(*tool, {{"shortcut", c.shortcut}});
    ASSERT_TRUE(result.success);
    EXPECT_TRUE(result.content.ends_with("\n🔍 验证结果: " + c.line)) << result.content;
  }
  Harness h;
  auto tool = h.tool();
  run(*tool, {{"shortcut", "task_manager"}});
  ASSERT_EQ(h.queries.size(), 1u);
  EXPECT_EQ(h.queries[0].timeout, 2000ms);
  EXPECT_TRUE(h.queries[0].visible_only);
  EXPECT_FALSE(h.queries[0].enabled_only);
}

TEST(WindowsShortcutTest, AStoppedCallEndsInItsPausesWithoutSending) {
  Harness h;
  auto tool = h.tool();
  std::stop_source stop;
  stop.request_stop();
  for (const json::Json& params :
       {json::Json{{"shortcut", "copy"}}, json::Json{{"action", "sequence"}, {"sequence", "tile_windows"}}}) {
    auto result = tool->execute(params, ToolCallContext{"", stop.get_token()});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(ErrorCode::Aborted));
  }
  EXPECT_TRUE(h.sent.empty());
  EXPECT_EQ(h.paused, 0ms);
}

TEST(WindowsShortcutTest, ListingShowsEveryBuiltInShortcutByCategory) {
  Harness h;
  auto tool = h.tool();
  run(*tool, {{"action", "add_custom"}, {"custom_name", "zzz_custom"}, {"custom_keys", "a"}});
  std::string text = run(*tool, {{"action", "list"}}).content;
  EXPECT_TRUE(text.starts_with("🎯 **可用快捷键列表:**\n\n")) << text;
  EXPECT_TRUE(text.ends_with("📊 **总计**: 67 个快捷键\n"));
  EXPECT_NE(text.find("## Media\n"), std::string::npos);
  EXPECT_NE(text.find("- **toggle_terminal** (`ctrl+``): 切换终端\n"), std::string::npos);
  EXPECT_EQ(text.find("zzz_custom"), std::string::npos);
  EXPECT_EQ(text.find("chrome_history"), std::string::npos);
  EXPECT_EQ(text.find("## Custom"), std::string::npos);
}

}  // namespace
}  // namespace torvik::tools::windows
