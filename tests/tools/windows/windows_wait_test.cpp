#include "tools/windows/windows_wait.h"

#include <cctype>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "element_desk.h"
#include "platform/process.h"
#include "support/temp_home.h"

namespace torvik::tools::windows {
namespace {

using namespace std::chrono_literals;
using testing::ElementDesk;

struct WaitDesk : ElementDesk {
  std::vector<std::string> printed;
  // Every clock reading moves time 1 ms on, so that any pass sees time pass.
  bool ticking = false;
  // What the element search finds, by text; the queries it was given.
  std::map<std::string, uia::ElementWrapper> elements;
  std::vector<uia::ElementQuery> queries;

  WaitEnvironment environment() {
    WaitEnvironment e;
    e.sleep = sleeper();
    e.clock = [this] {
      std::lock_guard lock(mutex);
      if (ticking) now += 1ms;
      return now;
    };
    e.print = [this](std::string_view line) { printed.emplace_back(line); };
    e.element_search = [this](const uia::ElementQuery& query) -> Result<uia::ElementSearchResult> {
      queries.push_back(query);
      uia::ElementSearchResult result;
      auto it = elements.find(query.text);
      if (it != elements.end()) result.element = it->second;
      return result;
    };
    return e;
  }
  Result<ToolResult> run(const json::Json& params, std::stop_token stop = {}) {
    return WindowsWaitTool(environment()).execute(params, {"", stop});
  }
};

TEST(WindowsWait, ParsingRenderingAndTheUnknownWord) {
  const WaitCondition one_second{};
  struct Case {
    json::Json params;
    WaitCondition condition;
    const char* rendered;
  };
  const Case cases[] = {
      {json::Json::object(), one_second, "Duration(1000)"},
      {{{"condition_type", "window_active"}, {"duration_ms", 20}}, one_second, "Duration(1000)"},
      {{{"condition_type", 5}, {"duration_ms", 20}},
       {WaitConditionKind::Duration, 20, "", ""},
       "Duration(20)"},
      {{{"condition_type", "duration"}, {"duration_ms", -5}}, one_second, "Duration(1000)"},
      {{{"condition_type", "window_exists"}, {"target", "Say \"hi\"\\"}},
       {WaitConditionKind::WindowExists, 1000, "Say \"hi\"\\", ""},
       "WindowExists(\"Say \\\"hi\\\"\\\\\")"},
      {{{"condition_type", "element_value"}, {"element", "Name"}, {"target", "x"}},
       {WaitConditionKind::ElementValue, 1000, "Name", ""},
       "ElementValue(\"Name\", \"\")"},
      {{{"condition_type", "file_exists"}, {"target", "C:\\a\nb"}},
       {WaitConditionKind::FileExists, 1000, "C:\\a\nb", ""},
       "FileExists(\"C:\\\\a\\nb\")"},
  };
  for (const Case& c : cases) {
    const WaitCondition parsed = parse_wait_condition(c.params);
    EXPECT_EQ(parsed, c.condition) << c.params.dump();
    EXPECT_EQ(to_string(parsed), c.rendered) << c.params.dump();
  }

  // The unknown word waits exactly one second, in slices a stop can end.
  WaitDesk d;
  auto waited = d.run({{"condition_type", "network_reachable"}, {"duration_ms", 20}, {"timeout_ms", 5000.0}});
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->content, "✅ 等待完成: Duration(1000) [0ms, 1次检查] - 等待1000ms完成");
  EXPECT_EQ(d.slept(), 1000ms);
  EXPECT_EQ(d.sleeps.size(), 20u);
}

TEST(WindowsWait, LoopTimeOutsProgressAndStops) {
  {
    // A pause longer than the time-out: tested only before a pass.
    WaitDesk d;
    auto waited = d.run({{"condition_type", "duration"}, {"duration_ms", 3000}, {"timeout_ms", 100}});
    ASSERT_TRUE(waited);
    EXPECT_TRUE(waited->success);
    EXPECT_EQ(waited->content, "✅ 等待完成: Duration(3000) [0ms, 1次检查] - 等待3000ms完成");
  }
  {
    // Time-out 0: the first pass in which time has passed ends it untested.
    WaitDesk d;
    d.ticking = true;
    WaitConfig config;
    config.condition = {WaitConditionKind::WindowExists, 0, "Nowhere", ""};
    config.timeout_ms = 0;
    auto result = run_wait_loop(config, d.environment(), {});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->timed_out);
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->checks, 1u);
    EXPECT_FALSE(result->message);
    EXPECT_EQ(result->error, "等待条件超时: WindowExists(\"Nowhere\")");
    config.fail_on_timeout = false;
    result = run_wait_loop(config, d.environment(), {});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->success);
    EXPECT_FALSE(result->error);
  }
  {
    // Verbose progress after passes 10 and 20; the tool's failure text.
    WaitDesk d;
    auto waited = d.run({{"condition_type", "window_exists"},
                         {"target", "Later"},
                         {"timeout_ms", 2050},
                         {"check_interval_ms", 100},
                         {"verbose", true}});
    ASSERT_TRUE(waited);
    EXPECT_FALSE(waited->success);
    EXPECT_EQ(waited->display_content, "Error: ❌ 等待失败: 等待条件超时: WindowExists(\"Later\")");
    const std::vector<std::string> expected = {"🕐 开始等待条件: WindowExists(\"Later\")",
                                               "⏰ 超时设置: 2050ms", "⏳ 继续等待... 已检查10次，用时900ms",
                                               "⏳ 继续等待... 已检查20次，用时1900ms"};
    EXPECT_EQ(d.printed, expected);
  }
  {
    // Held on the first pass: no progress line.
    WaitDesk d;
    auto waited = d.run({{"condition_type", "window_exists"}, {"target", "Editor"}, {"verbose", true}});
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->content, "✅ 等待完成: WindowExists(\"Editor\") [0ms, 1次检查] - 窗口 'Editor' 存在");
    EXPECT_EQ(d.printed.back(), "✅ 等待条件满足，用时: 0ms");
    EXPECT_EQ(d.printed.size(), 3u);
  }
  {
    // A stop request ends a long pause within one slice.
    WaitDesk d;
    std::stop_source source;
    WaitEnvironment e = d.environment();
    int slices = 0;
    e.sleep = [&](std::chrono::milliseconds) {
      if (++slices == 3) source.request_stop();
    };
    auto waited = WindowsWaitTool(e).execute({{"duration_ms", 60000}}, {"", source.get_token()});
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().code(), ErrorCode::Aborted);
    EXPECT_EQ(slices, 3);
  }
}

TEST(WindowsWait, WindowsAndTheForegroundTitle) {
  WaitDesk d;
  d.ws.add(platform::FakeWindow{"Hidden one", "X", 5, {0, 0, 10, 10}, false});
  struct Case {
    WaitCondition condition;
    bool satisfied;
    const char* message;
  };
  const Case cases[] = {
      {{WaitConditionKind::WindowExists, 0, "Editor", ""}, true, "窗口 'Editor' 存在"},
      {{WaitConditionKind::WindowExists, 0, "Edit", ""}, false, "窗口 'Edit' 不存在"},
      {{WaitConditionKind::WindowClosed, 0, "Edit", ""}, true, "窗口 'Edit' 不存在"},
      {{WaitConditionKind::WindowClosed, 0, "Editor", ""}, false, "窗口 'Editor' 存在"},
      {{WaitConditionKind::WindowVisible, 0, "Hidden one", ""}, false, "窗口 'Hidden one' 不可见"},
      {{WaitConditionKind::WindowVisible, 0, "Editor", ""}, true, "窗口 'Editor' 可见"},
      {{WaitConditionKind::WindowVisible, 0, "None", ""}, false, "窗口 'None' 不存在"},
      {{WaitConditionKind::WindowTitle, 0, "dit", ""}, true, "当前窗口标题: 'Editor', 期望包含: 'dit'"},
      {{WaitConditionKind::WindowTitle, 0, "", ""}, true, "当前窗口标题: 'Editor', 期望包含: ''"},
      {{WaitConditionKind::WindowTitle, 0, "edit", ""}, false, "当前窗口标题: 'Editor', 期望包含: 'edit'"},
  };
  for (const Case& c : cases) {
    auto answer = check_condition(c.condition, d.environment(), {});
    ASSERT_TRUE(answer) << c.message;
    EXPECT_EQ(answer->satisfied, c.satisfied) << c.message;
    EXPECT_EQ(answer->message, c.message);
  }
}

TEST(WindowsWait, ElementsAndTheirTexts) {
  WaitDesk d;
  uia::ElementWrapper save;
  save.info.name = "保存";
  save.info.is_visible = true;
  save.info.is_enabled = true;
  d.elements["保存"] = save;
  uia::ElementWrapper greyed = save;
  greyed.info.is_visible = false;
  greyed.info.is_enabled = false;
  d.elements["Greyed"] = greyed;
  uia::ElementWrapper field;
  field.info.name = "Name";
  field.info.value = "Ann";
  d.elements["Name"] = field;
  struct Case {
    WaitCondition condition;
    bool satisfied;
    const char* message;
  };
  const Case cases[] = {
      {{WaitConditionKind::ElementExists, 0, "保存", ""}, true, "元素 '保存' 存在"},
      {{WaitConditionKind::ElementDisappears, 0, "保存", ""}, false, "元素 '保存' 存在"},
      {{WaitConditionKind::ElementExists, 0, "Absent thing", ""}, false, "元素 'Absent thing' 不存在"},
      {{WaitConditionKind::ElementDisappears, 0, "Absent thing", ""}, true, "元素 'Absent thing' 不存在"},
      {{WaitConditionKind::ElementVisible, 0, "保存", ""}, true, "元素 '保存' 可见"},
      {{WaitConditionKind::ElementEnabled, 0, "保存", ""}, true, "元素 '保存' 可用"},
      {{WaitConditionKind::ElementVisible, 0, "Greyed", ""}, false, "元素 'Greyed' 不可见"},
      {{WaitConditionKind::ElementEnabled, 0, "Greyed", ""}, false, "元素 'Greyed' 不可用"},
      {{WaitConditionKind::ElementValue, 0, "Name", "Ann"}, true, "元素 'Name' 值为 'Ann'"},
      {{WaitConditionKind::ElementValue, 0, "Name", "Bob"}, false, "元素 'Name' 值为 'Ann', 预期 'Bob'"},
  };
  for (const Case& c : cases) {
    auto answer = check_condition(c.condition, d.environment(), {});
    ASSERT_TRUE(answer) << c.message;
    EXPECT_EQ(answer->satisfied, c.satisfied) << c.message;
    EXPECT_EQ(answer->message, c.message);
    const uia::ElementQuery& query = d.queries.back();
    EXPECT_EQ(query.timeout, 100ms);
    EXPECT_EQ(query.visible_only, c.condition.kind == WaitConditionKind::ElementVisible);
    EXPECT_EQ(query.enabled_only, c.condition.kind == WaitConditionKind::ElementEnabled);
  }
  // A search that cannot be made is a test error.
  WaitEnvironment broken = d.environment();
  broken.element_search = [](const uia::ElementQuery&) -> Result<uia::ElementSearchResult> {
    return fail(ErrorCode::Unavailable, "no engine");
  };
  auto waited = WindowsWaitTool(broken).execute({{"condition_type", "element_exists"}, {"element", "x"}}, {});
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->display_content, "Error: ❌ 等待失败: 条件检查错误: no engine");

  // The order of first_present_text.
  uia::ElementWrapper w;
  w.info.name = "name";
  EXPECT_EQ(first_present_text(w), "name");
  w.info.value = "";
  EXPECT_EQ(first_present_text(w), "");
  w.info.value.reset();
  w.info.name.clear();
  EXPECT_EQ(first_present_text(w), "");
  w.real_element.emplace();
  w.real_element->info.value = "live value";
  EXPECT_EQ(first_present_text(w), "live value");
  w.real_element->info.name = "live name";
  EXPECT_EQ(first_present_text(w), "live name");
}

TEST(WindowsWait, FilesOnDisk) {
  torvik::testing::TempHome home;
  WaitDesk d;
  const auto file = home.root() / "out.txt";
  torvik::testing::write_file(file, "abc");
  const auto never = home.root() / "never";

  auto exists = d.run({{"condition_type", "file_exists"}, {"target", file.string()}});
  ASSERT_TRUE(exists);
  EXPECT_EQ(exists->content, "✅ 等待完成: FileExists(\"" + file.string() + "\") [0ms, 1次检查] - 文件 '" +
                                 file.string() + "' 存在，大小: 3 字节");
  auto deleted = d.run({{"condition_type", "file_deleted"}, {"target", never.string()}});
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->content.ends_with("文件 '" + never.string() + "' 不存在")) << deleted->content;

  // A file that appears during the third pause.
  const auto later = home.root() / "later.txt";
  WaitEnvironment e = d.environment();
  int pauses = 0;
  e.sleep = [&](std::chrono::milliseconds) {
    if (++pauses == 3) torvik::testing::write_file(later, "");
  };
  WaitConfig config;
  config.condition = {WaitConditionKind::FileExists, 0, later.string(), ""};
  config.check_interval_ms = 50;
  auto result = run_wait_loop(config, e, {});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->checks, 4u);
  EXPECT_EQ(result->message, "文件 '" + later.string() + "' 存在，大小: 0 字节");
}

TEST(WindowsWait, ProcessesByImageName) {
  torvik::testing::TempHome home;
  WaitDesk d;
  // A copy of sleep under a name no other process has.
  const std::string name = "juvo-probe-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  const auto program = home.root() / name;
  std::filesystem::copy_file("/bin/sleep", program);
  platform::SpawnOptions options;
  options.program = program.string();
  options.args = {"300"};
  options.stdin_mode = options.stdout_mode = options.stderr_mode = platform::StdioMode::Null;
  auto child = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(child);

  std::string upper = name + ".EXE";
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto running = check_condition({WaitConditionKind::ProcessExists, 0, upper, ""}, d.environment(), {});
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->satisfied);
  EXPECT_EQ(running->message, "进程 '" + upper + "' 正在运行");
  auto ended = check_condition({WaitConditionKind::ProcessTerminated, 0, name, ""}, d.environment(), {});
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->satisfied);

  ASSERT_TRUE(child->kill_tree());
  ASSERT_TRUE(child->wait());
  ASSERT_TRUE(child->reap_if_ended());
  auto waited = d.run({{"condition_type", "process_terminated"}, {"target", name}});
  ASSERT_TRUE(waited);
  EXPECT_TRUE(waited->content.ends_with("进程 '" + name + "' 未运行")) << waited->content;

  // An empty target names no process.
  auto empty = check_condition({WaitConditionKind::ProcessExists, 0, "", ""}, d.environment(), {});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->satisfied);
  EXPECT_EQ(empty->message, "进程 '' 未运行");
}

}  // namespace
}  // namespace torvik::tools::windows
