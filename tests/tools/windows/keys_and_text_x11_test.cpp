// Keys, typed and pasted text and the clipboard, on the GTK fixture in a
// private X session: what the tools send must arrive in the fixture's entry.

#include <chrono>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "platform/window_system.h"
#include "support/desktop_session.h"
#include "tools/windows/windows_clipboard.h"
#include "tools/windows/windows_key.h"
#include "tools/windows/windows_type.h"

namespace torvik::tools::windows {
namespace {

using namespace std::chrono_literals;
using torvik::testing::DesktopSession;
using torvik::testing::wait_until;

// Brings the fixture's window to the front and waits until it has the focus
// (its entry holds the keyboard focus from the start).
void activate_fixture() {
  std::optional<platform::WindowHandle> window;
  ASSERT_TRUE(wait_until(
      [&] { return (window = platform::window_system().find_by_title("Juvo Fixture")).has_value(); }));
  ASSERT_TRUE(platform::window_system().activate(*window));
  ASSERT_TRUE(wait_until([&] { return platform::window_system().foreground_window() == window; }));
}

// Prints what the fixture reported (ctest -V shows it): the entry's text
// after every change, the clipboard texts it took.
void show_fixture(DesktopSession& session) {
  std::cout << "The fixture saw:\n" << session.fixture_lines().transcript() << std::flush;
}

ToolResult run(const Tool& tool, const json::Json& params) {
  auto result = tool.execute(params, {});
  EXPECT_TRUE(result) << result.error().message();
  return result ? *result : ToolResult{};
}

TEST(KeysAndTextX11Test, CtrlASelectsTheEntryAndTypedTextReplacesIt) {
  JUVO_START_DESKTOP_SESSION(session);
  ASSERT_TRUE(session->send_to_fixture("settext old words"));
  ASSERT_TRUE(session->fixture_lines().wait_for_prefix("entry old words", 30s));
  activate_fixture();

  auto keys = create_windows_key_tool();
  ToolResult pressed = run(*keys, {{"keys", "ctrl+a"}});
  EXPECT_TRUE(pressed.success) << pressed.display_content;
  // The focused-element search asks for any control type, "*", which the
  // engine takes literally: nothing is found.
  EXPECT_EQ(pressed.content, "✅ 按键组合执行成功: ctrl+a\n🔍 验证结果: 按键 'ctrl+a' 已执行");

  auto type = create_windows_type_tool();
  ToolResult typed = run(*type, {{"text", "hello"}});
  EXPECT_TRUE(typed.success) << typed.display_content;
  EXPECT_EQ(typed.content, "✅ 直接输入 成功: 'hello' (完整内容) [目标窗口: Juvo Fixture]");
  EXPECT_TRUE(session->fixture_lines().wait_for_prefix("entry hello", 30s))
      << session->fixture_lines().transcript();
  show_fixture(*session);
}

TEST(KeysAndTextX11Test, ChineseTextIsPastedAndTheClipboardPutBack) {
  JUVO_START_DESKTOP_SESSION(session);
  activate_fixture();
  ASSERT_TRUE(platform::clipboard().set_text("之前的内容"));

  auto type = create_windows_type_tool();
  ToolResult typed = run(*type, {{"text", "你好，世界"}, {"target_window", "juvo fixture"}});
  EXPECT_TRUE(typed.success) << typed.display_content;
  EXPECT_TRUE(session->fixture_lines().wait_for_prefix("entry 你好，世界", 30s))
      << session->fixture_lines().transcript();
  auto clipboard = get_clipboard_text();
  ASSERT_TRUE(clipboard) << clipboard.error().message();
  EXPECT_EQ(*clipboard, "之前的内容");

  // Segments at a speed, replacing the selected text.
  ToolResult segments = run(*type, {{"text", "一，二。三"}, {"typing_speed", "fast"}, {"select_all", true}});
  EXPECT_TRUE(segments.success) << segments.display_content;
  EXPECT_TRUE(session->fixture_lines().wait_for_prefix("entry 一，二。三", 30s))
      << session->fixture_lines().transcript();
  show_fixture(*session);
}

TEST(KeysAndTextX11Test, ClipboardSetGetClearAndTheFixturesCopy) {
  JUVO_START_DESKTOP_SESSION(session);
  auto tool = create_windows_clipboard_tool();
  ToolResult set = run(*tool, {{"action", "set"}, {"text", "剪贴板 text\n"}});
  EXPECT_EQ(set.content, "Successfully set clipboard text: '剪贴板 text\n'");
  EXPECT_EQ(run(*tool, {{"action", "get"}}).content, "剪贴板 text\n");

  ASSERT_TRUE(session->send_to_fixture("copy from the fixture ü"));
  ASSERT_TRUE(session->fixture_lines().wait_for_prefix("copied ", 30s));
  EXPECT_EQ(run(*tool, {{"action", "get"}}).content, "from the fixture ü");
  EXPECT_EQ(run(*tool, {{"action", "status"}}).content,
            "📋 剪贴板状态:\n当前内容: \"from the fixture ü\"\n字符数: 18\n历史记录: 0 项");

  EXPECT_EQ(run(*tool, {{"action", "clear"}}).content, "Clipboard cleared successfully");
  EXPECT_EQ(run(*tool, {{"action", "get"}}).display_content,
            "Error: Failed to get clipboard text: No text data in clipboard");

  // Set and paste into the entry.
  activate_fixture();
  ToolResult pasted = run(*tool, {{"action", "set_and_paste"}, {"text", "粘贴 ok"}});
  EXPECT_EQ(pasted.content, "✅ 成功设置剪贴板内容并粘贴: '粘贴 ok'") << pasted.display_content;
  EXPECT_TRUE(session->fixture_lines().wait_for_prefix("entry 粘贴 ok", 30s))
      << session->fixture_lines().transcript();
  show_fixture(*session);
}

}  // namespace
}  // namespace torvik::tools::windows
