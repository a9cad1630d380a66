#include "tools/windows/windows_type.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input_timeline.h"
#include "platform/fake/window_system_fake.h"

namespace torvik::tools::windows {
namespace {

using platform::FakeWindowSystem;
using testing::InputTimeline;
using testing::titled_window;
using Lines = std::vector<std::string>;

constexpr std::string_view kTitle = "记事本 - Notepad";

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The keyboard's letters as the keycodes of the timeline's "us" map.
std::string typed_codes(InputTimeline& timeline) {
  std::string out;
  for (const std::string& e : timeline.only({"code_down "}))
    out += static_cast<char>(std::stoi(e.substr(10)));
  return out;
}

struct Desktop {
  FakeWindowSystem windows;
  InputTimeline timeline;
  std::shared_ptr<WindowsTypeTool> tool = create_windows_type_tool(timeline.sleeper());

  Desktop() {
    windows.add(titled_window(std::string(kTitle)));
    timeline.set_clipboard_text("previous");
  }
  ToolResult type(const json::Json& params) {
    auto result = tool->execute(params, {});
    EXPECT_TRUE(result) << result.error().message();
    return result ? *result : ToolResult{};
  }
};

TEST(WindowsTypeTest, ChoosesKeysOrClipboardByTextSpeedAndLayout) {
  struct Case {
    std::string text;
    std::string speed;
    std::uint32_t layout;
    std::string typed;  // keycodes pressed
    Lines clipboard;    // texts put on the clipboard, restores included
  };
  const std::string hundred_and_one(101, 'a');
  const std::vector<Case> cases = {
      {"hello", "instant", 0x0409, "HELLO", {}},
      // Another input method: pasted, the previous text put back.
      {"hello", "instant", 0x0804, "", {"clip_set hello", "clip_set previous"}},
      {hundred_and_one, "instant", 0x0409, "", {"clip_set " + hundred_and_one, "clip_set previous"}},
      {"a\nb", "instant", 0x0409, "", {"clip_set a\nb", "clip_set previous"}},
      {"你好", "instant", 0x0409, "", {"clip_set 你好", "clip_set previous"}},
      // One character at a time; a line feed pasted on its own.
      {"hi\nyo", "fast", 0x0409, "HIYO", {"clip_set \n", "clip_set previous"}},
      // ASCII at a speed under another input method: the whole text pasted.
      {"hi", "slow", 0x0804, "", {"clip_set hi", "clip_set previous"}},
      {"你好，世界。再见",
       "fast",
       0x0409,
       "",
       {"clip_set 你好，", "clip_set previous", "clip_set 世界。", "clip_set previous", "clip_set 再见",
        "clip_set previous"}},
      {repeat("字", 25),
       "normal",
       0x0409,
       "",
       {"clip_set " + repeat("字", 10), "clip_set previous", "clip_set " + repeat("字", 10),
        "clip_set previous", "clip_set " + repeat("字", 5), "clip_set previous"}},
      // A blank line is a segment of its own and keeps the line break.
      {"第一行\n\n第二行",
       "turbo",
       0x0409,
       "",
       {"clip_set 第一行\n", "clip_set previous", "clip_set \n", "clip_set previous", "clip_set 第二行",
        "clip_set previous"}},
  };
  for (const Case& c : cases) {
    Desktop desktop;
    desktop.timeline.set_layout(c.layout);
    ToolResult result = desktop.type({{"text", c.text}, {"typing_speed", c.speed}});
    EXPECT_TRUE(result.success) << c.text << ": " << result.display_content;
    EXPECT_EQ(typed_codes(desktop.timeline), c.typed) << c.text;
    EXPECT_EQ(desktop.timeline.only({"clip_set"}), c.clipboard) << c.text;
    EXPECT_EQ(desktop.timeline.clipboard_text(), std::optional<std::string>("previous")) << c.text;
  }
}

TEST(WindowsTypeTest, PausesAfterEachCharacterAndSegment) {
  {
    Desktop desktop;
    ASSERT_TRUE(desktop.type({{"text", "你好，世界。再见"}, {"typing_speed", "fast"}}).success);
    EXPECT_EQ(desktop.timeline.only({"clip_set", "sleep 500"}),
              (Lines{"clip_set 你好，", "clip_set previous", "sleep 500", "clip_set 世界。",
                     "clip_set previous", "sleep 500", "clip_set 再见", "clip_set previous", "sleep 500"}));
  }
  {
    Desktop desktop;
    ASSERT_TRUE(desktop.type({{"text", "a\nB"}, {"typing_speed", "fast"}}).success);
    // Each paste: read-back, 50 ms, Ctrl+V, 100 ms, restore; then the
    // speed's 50 ms after every character.
    EXPECT_EQ(desktop.timeline.events(),
              (Lines{"code_down 65",      "sleep 5",    "code_up 65", "sleep 20", "sleep 50",  "clip_get",
                     "clip_set \n",       "sleep 50",   "clip_get",   "sleep 50", "down 0x11", "sleep 10",
                     "down 0x56",         "sleep 10",   "up 0x56",    "sleep 10", "up 0x11",   "sleep 100",
                     "clip_set previous", "sleep 50",   "clip_get",   "sleep 50", "down 0x10", "code_down 66",
                     "sleep 5",           "code_up 66", "up 0x10",    "sleep 20", "sleep 50"}));
  }
}

TEST(WindowsTypeTest, AnswersNameTheModeTheTextAndTheWindow) {
  struct Case {
    json::Json params;
    std::string expected;
    Lines keys;  // virtual-key events
  };
  const std::string long_text = repeat("长", 21);
  const std::vector<Case> cases = {
      {{{"text", "hello"}}, "✅ 直接输入 成功: 'hello' (完整内容) [目标窗口: 记事本 - Notepad]", {}},
      // A missing text types nothing and succeeds.
      {json::Json::object(), "✅ 直接输入 成功: '' (完整内容) [目标窗口: 记事本 - Notepad]", {}},
      {{{"text", long_text}},
       "✅ 直接输入 成功: '" + long_text + "' (21 字符) [目标窗口: 记事本 - Notepad]",
       {"down 0x11", "down 0x56", "up 0x56", "up 0x11"}},
      {{{"text", "x"}, {"clear_existing", true}},
       "✅ 清除现有文本后输入 成功: 'x' (完整内容) [目标窗口: 记事本 - Notepad]",
       {"down 0x11", "down 0x41", "up 0x41", "up 0x11", "down 0x2E", "up 0x2E"}},
      {{{"text", "x"}, {"select_all", true}},
       "✅ 选择现有文本后输入 成功: 'x' (完整内容) [目标窗口: 记事本 - Notepad]",
       {"down 0x11", "down 0x41", "up 0x41", "up 0x11"}},
      // Both: only Ctrl+A, the typed text replaces the selection.
      {{{"text", "x"}, {"clear_existing", true}, {"select_all", true}},
       "✅ 清除现有文本后输入 成功: 'x' (完整内容) [目标窗口: 记事本 - Notepad]",
       {"down 0x11", "down 0x41", "up 0x41", "up 0x11"}},
      // Flags count only as JSON booleans.
      {{{"text", "x"}, {"clear_existing", "true"}},
       "✅ 直接输入 成功: 'x' (完整内容) [目标窗口: 记事本 - Notepad]",
       {}},
  };
  for (const Case& c : cases) {
    Desktop desktop;
    ToolResult result = desktop.type(c.params);
    EXPECT_TRUE(result.success) << c.params.dump();
    EXPECT_EQ(result.content, c.expected) << c.params.dump();
    EXPECT_EQ(desktop.timeline.only({"down 0x", "up 0x"}), c.keys) << c.params.dump();
  }
}

TEST(WindowsTypeTest, SwitchesToTheTargetWindowFirst) {
  Desktop desktop;
  desktop.windows.add(titled_window("Hidden Notes", 0, false));
  platform::WindowHandle notes = desktop.windows.add(titled_window("My Notes - Editor"));

  ToolResult typed = desktop.type({{"text", "ok"}, {"target_window", "notes"}});
  EXPECT_TRUE(typed.success) << typed.display_content;
  EXPECT_EQ(typed.content, "✅ 直接输入 成功: 'ok' (完整内容) [目标窗口: My Notes - Editor]");
  EXPECT_EQ(desktop.windows.calls(), (Lines{fmt::format("activate {}", notes)}));
  EXPECT_EQ(desktop.timeline.only({"sleep 200"}), (Lines{"sleep 200"}));

  // Without the focus check the switch still has to succeed.
  ToolResult unchecked = desktop.type({{"text", "ok"}, {"target_window", "记事本"}, {"verify_focus", false}});
  EXPECT_TRUE(unchecked.success);
  EXPECT_EQ(unchecked.content, "✅ 直接输入 成功: 'ok' (完整内容) [目标窗口: 记事本 - Notepad]");

  desktop.timeline.forget_events();
  ToolResult missing = desktop.type({{"text", "ok"}, {"target_window", "Hidden"}});
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.display_content, "Error: ❌ 无法切换到目标窗口: 'Hidden' (窗口可能不存在或无法激活)");
  EXPECT_TRUE(desktop.timeline.events().empty());
}

TEST(WindowsTypeTest, NoForegroundWindowMeansPastingIntoNoWindow) {
  FakeWindowSystem windows;
  InputTimeline timeline;
  auto tool = create_windows_type_tool(timeline.sleeper());
  auto result = tool->execute({{"text", "abc"}}, {});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->content, "✅ 直接输入 成功: 'abc' (完整内容) [目标窗口: 无活动窗口]");
  // The layout is not known without a foreground window: the text is pasted.
  EXPECT_EQ(timeline.only({"clip_set"}), (Lines{"clip_set abc"}));
}

TEST(WindowsTypeTest, AClipboardFailureEndsTheTypingWithItsMessage) {
  Desktop desktop;
  desktop.timeline.fail_clipboard(Error(ErrorCode::Unavailable, "no X display"));
  ToolResult result = desktop.type({{"text", "中文"}, {"select_all", true}});
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.display_content, "Error: ❌ 选择现有文本后输入 失败: Failed to open clipboard (attempt 1)");
  EXPECT_EQ(desktop.timeline.only({"down 0x56"}), Lines{});
}

TEST(WindowsTypeTest, AStopRequestEndsSlowTypingBetweenCharacters) {
  FakeWindowSystem windows;
  windows.add(titled_window("Editor"));
  InputTimeline timeline;
  std::stop_source stop;
  Sleeper record = timeline.sleeper();
  // The user stops the call during the pause after the first character.
  auto tool = create_windows_type_tool([&](std::chrono::milliseconds d) {
    record(d);
    if (d.count() == 300) stop.request_stop();
  });
  ToolCallContext context;
  context.stop = stop.get_token();
  auto result = tool->execute({{"text", "abc"}, {"typing_speed", "slow"}}, context);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrorCode::Aborted));
  EXPECT_EQ(typed_codes(timeline), "A");
}

TEST(WindowsTypeTest, SegmentsSplitAfterSeparatorsOrIntoTens) {
  const std::vector<std::pair<std::string, Lines>> cases = {
      {"你好，世界。再见", {"你好，", "世界。", "再见"}},
      {"Hi! 你好?", {"Hi!", " 你好?"}},
      {"一二三四五六七八九十", {"一二三四五六七八九十"}},
      {"一二三四五六七八九十一", {"一二三四五六七八九十", "一"}},
      {"：；！", {"：", "；", "！"}},
      {"\n\n", {"\n", "\n"}},
      {"", {}},
  };
  for (const auto& [text, segments] : cases) EXPECT_EQ(split_type_segments(text), segments) << text;
}

}  // namespace
}  // namespace torvik::tools::windows
