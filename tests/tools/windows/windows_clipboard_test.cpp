#include "tools/windows/windows_clipboard.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input_timeline.h"
#include "platform/fake/window_system_fake.h"

namespace torvik::tools::windows {
namespace {

using testing::InputTimeline;

// The text a call answers: its content on success, its display text on
// failure.
std::string answer(const WindowsClipboardTool& tool, const json::Json& params) {
  auto result = tool.execute(params, {});
  EXPECT_TRUE(result);
  if (!result) return result.error().message();
  return result->success ? result->content : result->display_content;
}

TEST(WindowsClipboardTest, ActionsAnswerWithTheirTexts) {
  InputTimeline timeline;
  auto tool = create_windows_clipboard_tool(timeline.sleeper());
  std::string sixty(60, 'x');
  std::string sixty_chinese;
  for (int i = 0; i < 60; ++i) sixty_chinese += "字";

  struct Case {
    std::optional<std::string> clipboard;  // before the call
    json::Json params;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"hello", json::Json::object(), "hello"},
      {"hello", {{"action", 7}}, "hello"},
      {std::nullopt, {{"action", "get"}}, "Error: Failed to get clipboard text: No text data in clipboard"},
      {"old", {{"action", "set"}, {"text", "new\n\n"}}, "Successfully set clipboard text: 'new\n\n'"},
      {"old", {{"action", "set"}}, "Error: Text parameter required for 'set' action"},
      {"old",
       {{"action", "set_and_paste"}, {"text", 3}},
       "Error: Text parameter required for 'set_and_paste' action"},
      {"old", {{"action", "clear"}}, "Clipboard cleared successfully"},
      {sixty_chinese,
       {{"action", "status"}},
       "📋 剪贴板状态:\n当前内容: \"" + sixty_chinese.substr(0, 150) + "...\"\n字符数: 60\n历史记录: 0 项"},
      {"short", {{"action", "status"}}, "📋 剪贴板状态:\n当前内容: \"short\"\n字符数: 5\n历史记录: 0 项"},
      {std::nullopt, {{"action", "status"}}, "📋 剪贴板状态:\n当前内容: (无文本数据)\n历史记录: 0 项"},
      {"x", {{"action", "history"}}, "📚 剪贴板历史记录:\n\n暂无历史记录"},
      {"x", {{"action", "restore"}, {"history_index", 0}}, "Error: Unknown action: restore"},
  };
  for (const Case& c : cases) {
    timeline.set_clipboard_text(c.clipboard);
    EXPECT_EQ(answer(*tool, c.params), c.expected) << c.params.dump();
  }
  EXPECT_EQ(timeline.clipboard_text(), std::optional<std::string>("x"));
}

TEST(WindowsClipboardTest, SetReadsBackAndClearEmpties) {
  InputTimeline timeline;
  auto tool = create_windows_clipboard_tool(timeline.sleeper());
  EXPECT_EQ(answer(*tool, {{"action", "set"}, {"text", "你好 juvo"}}),
            "Successfully set clipboard text: '你好 juvo'");
  EXPECT_EQ(timeline.events(), (std::vector<std::string>{"clip_set 你好 juvo", "sleep 50", "clip_get"}));
  EXPECT_EQ(timeline.clipboard_text(), std::optional<std::string>("你好 juvo"));
  EXPECT_EQ(answer(*tool, {{"action", "clear"}}), "Clipboard cleared successfully");
  EXPECT_EQ(timeline.clipboard_text(), std::nullopt);

  // A read-back that lost the trailing line breaks still matches.
  timeline.overwrite_after_set("line");
  EXPECT_EQ(answer(*tool, {{"action", "set"}, {"text", "line\r\n\n"}}),
            "Successfully set clipboard text: 'line\r\n\n'");
}

TEST(WindowsClipboardTest, AWriteAnotherProgramReplacesIsTriedThreeTimes) {
  InputTimeline timeline;
  timeline.overwrite_after_set("theirs");
  auto tool = create_windows_clipboard_tool(timeline.sleeper());
  EXPECT_EQ(
      answer(*tool, {{"action", "set"}, {"text", "ours"}}),
      "Error: Failed to set clipboard text: Clipboard verification failed after 3 attempts. Expected: 'ours', "
      "Got: 'theirs'");
  EXPECT_EQ(timeline.events(), (std::vector<std::string>{"clip_set ours", "sleep 50", "clip_get", "sleep 100",
                                                         "clip_set ours", "sleep 50", "clip_get", "sleep 100",
                                                         "clip_set ours", "sleep 50", "clip_get"}));
}

TEST(WindowsClipboardTest, AClipboardOutOfReachFailsAtTheFirstAttempt) {
  InputTimeline timeline;
  timeline.fail_clipboard(Error(ErrorCode::Unavailable, "no X display"));
  auto tool = create_windows_clipboard_tool(timeline.sleeper());
  EXPECT_EQ(answer(*tool, {{"action", "set"}, {"text", "a"}}),
            "Error: Failed to set clipboard text: Failed to open clipboard (attempt 1)");
  EXPECT_EQ(timeline.events(), (std::vector<std::string>{"clip_set a"}));
  EXPECT_EQ(answer(*tool, {{"action", "get"}}),
            "Error: Failed to get clipboard text: Failed to open clipboard");
  EXPECT_EQ(answer(*tool, {{"action", "clear"}}),
            "Error: Failed to clear clipboard: Failed to open clipboard");
  EXPECT_EQ(answer(*tool, {{"action", "set_and_paste"}, {"text", "a"}}),
            "Error: Failed to set and paste clipboard text: Failed to open clipboard (attempt 1)");

  // An owner that does not hand its text over.
  timeline.fail_clipboard(Error(ErrorCode::Timeout, "the clipboard's owner did not answer"));
  EXPECT_EQ(answer(*tool, {{"action", "get"}}),
            "Error: Failed to get clipboard text: Failed to lock clipboard data");
  EXPECT_EQ(answer(*tool, {{"action", "status"}}), "📋 剪贴板状态:\n当前内容: (无文本数据)\n历史记录: 0 项");
}

TEST(WindowsClipboardTest, SetAndPastePressesCtrlVAfterTheChecks) {
  platform::FakeWindowSystem windows;  // no foreground window: the default key timing
  InputTimeline timeline;
  auto tool = create_windows_clipboard_tool(timeline.sleeper());
  EXPECT_EQ(answer(*tool, {{"action", "set_and_paste"}, {"text", "粘贴我"}}),
            "✅ 成功设置剪贴板内容并粘贴: '粘贴我'");
  EXPECT_EQ(timeline.events(),
            (std::vector<std::string>{"clip_set 粘贴我", "sleep 50", "clip_get", "sleep 100", "clip_get",
                                      "down 0x11", "sleep 20", "down 0x56", "sleep 10", "up 0x56", "sleep 10",
                                      "up 0x11", "sleep 20", "sleep 50"}));
}

}  // namespace
}  // namespace torvik::tools::windows
