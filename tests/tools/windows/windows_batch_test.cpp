#include "tools/windows/windows_batch.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "element_desk.h"

namespace torvik::tools::windows {
namespace {

using namespace std::chrono_literals;
using testing::ElementDesk;

struct BatchDesk : ElementDesk {
  WindowsBatchTool tool() {
    WindowsKeyTool::Options key_options;
    key_options.sleep = sleeper();
    key_options.with_ui_engine = false;
    BatchToolOptions options;
    options.sleep = sleeper();
    options.clock = clock();
    options.element_search = [](const uia::ElementQuery&) -> Result<uia::ElementSearchResult> {
      return uia::ElementSearchResult{};
    };
    return WindowsBatchTool(click_tool(), std::make_shared<WindowsKeyTool>(key_options), std::move(options));
  }
  Result<ToolResult> run(const json::Json& params) { return tool().execute(params, {}); }
};

// The detail lines of a summary, without their durations.
std::vector<std::string> detail_lines(const std::string& summary) {
  std::vector<std::string> out;
  bool details = false;
  std::istringstream in(summary);
  for (std::string line; std::getline(in, line);) {
    if (details) {
      line.erase(line.rfind(" ("));
      out.push_back(line);
    }
    if (line == "📝 操作详情:") details = true;
  }
  return out;
}

TEST(WindowsBatch, SummaryLoopFoldingAndTheSimpleSteps) {
  BatchDesk d;
  auto none = d.run({{"operations", {{{"type", "scroll"}}, {{"kind", "click"}}, 5}}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->success);
  EXPECT_EQ(none->display_content, "Error: 没有提供任何操作");

  auto simple = d.run({{"operations",
                        {{{"type", "delay"}},
                         {{"type", "type"}, {"text", "hello"}},
                         {{"type", "wait"}, {"element", "Ghost"}, {"timeout_ms", 0}},
                         {{"type", "click"}, {"element", "保存"}, {"count", 0}}}},
                       {"loop_count", 1}});
  ASSERT_TRUE(simple);
  EXPECT_TRUE(simple->success);
  EXPECT_TRUE(simple->content.starts_with(
      "🎯 批量操作完成\n\n📊 统计:\n- 总操作数: 4\n- 成功: 3\n- 失败: 1\n- 执行时间: "))
      << simple->content;
  EXPECT_EQ(
      detail_lines(simple->content),
      (std::vector<std::string>{"1. ✅ 延迟 - 延迟 1000ms 完成", "2. ✅ 批量输入 - 批量输入完成: 0/0 目标成功",
                                "3. ❌ 等待元素 - 失败: 等待元素 'Ghost' 超时 (0ms)",
                                "4. ✅ 批量点击 - 批量点击完成: 0/0 成功"}));
  EXPECT_NE(simple->content.find("1. ✅ 延迟 - 延迟 1000ms 完成 (1s)"), std::string::npos);
  EXPECT_TRUE(d.input.calls().empty());

  // loop_count 3 folds both steps into one Loop step.
  d.sleeps.clear();
  auto looped =
      d.run({{"operations", {{{"type", "delay"}, {"ms", 10}}, {{"type", "keys"}, {"keys", {"ctrl+c"}}}}},
             {"loop_count", 3}});
  ASSERT_TRUE(looped);
  EXPECT_NE(looped->content.find("- 总操作数: 1\n"), std::string::npos) << looped->content;
  EXPECT_EQ(detail_lines(looped->content),
            (std::vector<std::string>{"1. ✅ 循环操作 - 循环执行完成: 3 次迭代, 6/6 操作成功"}));
  const auto calls = d.input.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "key_down 0x11"), 3);
}

TEST(WindowsBatch, KeysStopAtTheFirstFailure) {
  BatchDesk d;
  auto result =
      d.run({{"operations", {{{"type", "keys"}, {"keys", {"ctrl+c", "xyz+1", "ctrl+v"}}, {"delay_ms", 5}}}}});
  ASSERT_TRUE(result);
  EXPECT_EQ(detail_lines(result->content),
            (std::vector<std::string>{"1. ❌ 批量按键 - 失败: Unknown key: xyz"}));
  const auto calls = d.input.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "key_down 0x43"), calls.end());  // C
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "key_down 0x56"), calls.end());  // no V
  EXPECT_NE(std::find(d.sleeps.begin(), d.sleeps.end(), 5ms), d.sleeps.end());
}

TEST(WindowsBatch, AClickStepWithoutASuccessfulClickStillSucceeds) {
  BatchDesk d;
  auto result = d.run({{"operations", {{{"type", "click"}, {"element", "Nothing like it"}, {"count", 3}}}}});
  ASSERT_TRUE(result);
  EXPECT_EQ(detail_lines(result->content),
            (std::vector<std::string>{"1. ✅ 批量点击 - 批量点击完成: 0/3 成功"}));
  EXPECT_TRUE(d.input.calls().empty());
}

TEST(WindowsBatch, AStopEndsTheBatch) {
  BatchDesk d;
  std::stop_source source;
  source.request_stop();
  auto result = d.tool().execute({{"operations", {{{"type", "delay"}}}}}, {"", source.get_token()});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), ErrorCode::Aborted);
  EXPECT_TRUE(d.sleeps.empty());
}

}  // namespace
}  // namespace torvik::tools::windows
