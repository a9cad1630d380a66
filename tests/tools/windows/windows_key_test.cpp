#include "tools/windows/windows_key.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input_timeline.h"
#include "platform/fake/accessibility_fake.h"
#include "platform/fake/window_system_fake.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace torvik::tools::windows {
namespace {

using platform::FakeWindowSystem;
using testing::InputTimeline;
using testing::titled_window;

// A running process whose image is `image_name` (a copy of sleep), so that
// the foreground window can belong to "Code.exe" or "chrome".
class NamedProcess {
 public:
  NamedProcess(const std::filesystem::path& folder, const std::string& image_name) {
    std::filesystem::path program = folder / image_name;
    std::filesystem::copy_file("/bin/sleep", program);
    platform::SpawnOptions options;
    options.program = program.string();
    options.args = {"60"};
    options.stdin_mode = options.stdout_mode = options.stderr_mode = platform::StdioMode::Null;
    auto child = platform::ChildProcess::spawn(options);
    EXPECT_TRUE(child) << child.error().message;
    if (child) child_.emplace(std::move(*child));
  }
  ~NamedProcess() {
    if (child_) (void)child_->kill_tree();
  }
  std::uint32_t pid() const { return child_ ? child_->pid() : 0; }

 private:
  std::optional<platform::ChildProcess> child_;
};

std::shared_ptr<WindowsKeyTool> key_tool(InputTimeline& timeline) {
  return create_windows_key_tool({.sleep = timeline.sleeper(), .with_ui_engine = false});
}

TEST(WindowsKeyTest, TheForegroundProcessChoosesTheTiming) {
  torvik::testing::TempHome home;
  NamedProcess code(home.root(), "Code.exe");
  NamedProcess chrome(home.root(), "chrome");
  NamedProcess other(home.root(), "gedit");
  struct Case {
    std::optional<std::uint32_t> foreground_pid;  // nullopt: no window at all
    long ctrl_shift_t_ms;
  };
  const std::vector<Case> cases = {
      {code.pid(), 4 * 18 + 8 + 8},  // the image Code.exe is the "code" profile
      {chrome.pid(), 70},            //
      {other.pid(), 100},            // no profile of its own
      {0, 100},                      // a window whose process is unknown
      {std::nullopt, 100},           // no foreground window
  };
  for (const Case& c : cases) {
    FakeWindowSystem windows;
    if (c.foreground_pid) windows.add(titled_window("Editor", *c.foreground_pid));
    InputTimeline timeline;
    auto tool = key_tool(timeline);
    ASSERT_TRUE(tool->execute_key_combination("ctrl+shift+t"));
    EXPECT_EQ(timeline.total_sleep_ms(), c.ctrl_shift_t_ms) << c.foreground_pid.value_or(~0u);
  }
}

TEST(WindowsKeyTest, AnswersWithTheCombinationAndItsVerification) {
  FakeWindowSystem windows;
  InputTimeline timeline;
  auto tool = key_tool(timeline);
  EXPECT_FALSE(tool->has_ui_engine());

  auto pressed = tool->execute({{"keys", "ctrl+c"}}, {});
  ASSERT_TRUE(pressed);
  EXPECT_TRUE(pressed->success);
  EXPECT_EQ(pressed->content, "✅ 按键组合执行成功: ctrl+c\n🔍 验证结果: 按键已执行（无UIAutomation验证）");
  EXPECT_EQ(timeline.only({"down", "up"}),
            (std::vector<std::string>{"down 0x11", "down 0x43", "up 0x43", "up 0x11"}));

  for (const json::Json& params : {json::Json::object(), json::Json{{"keys", 5}}}) {
    timeline.forget_events();
    auto missing = tool->execute(params, {});
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->success);
    EXPECT_EQ(missing->display_content, "Error: 请提供要发送的按键组合");
    EXPECT_TRUE(timeline.events().empty());
  }
}

TEST(WindowsKeyTest, RunsASecondTimeOnlyWhenTheFirstRunSentNothing) {
  FakeWindowSystem windows;
  InputTimeline timeline;
  auto tool = key_tool(timeline);

  // A name found nowhere fails both runs; nothing is ever sent.
  auto unknown = tool->execute({{"keys", "ctrl+xyz"}}, {});
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->success);
  EXPECT_EQ(unknown->display_content, "Error: ❌ 按键组合执行失败 'ctrl+xyz': Unknown key: xyz");
  EXPECT_TRUE(timeline.events().empty());

  // An Enter the input refuses after Ctrl and A were sent: answered at once,
  // so A is typed once, not twice.
  timeline.fail_key(0x0D, Error(ErrorCode::Unavailable, "the X server was lost"));
  auto enter = tool->execute({{"keys", "ctrl+a+enter"}}, {});
  ASSERT_TRUE(enter);
  EXPECT_FALSE(enter->success);
  EXPECT_EQ(enter->display_content,
            "Error: ❌ 按键组合执行失败 'ctrl+a+enter': Failed to send Enter key down");
  EXPECT_EQ(timeline.only({"down", "up"}),
            (std::vector<std::string>{"down 0x11", "down 0x41", "up 0x41", "up 0x11"}));
}

TEST(WindowsKeyTest, VerificationTextFollowsTheFirstMatchingRule) {
  struct Case {
    std::string keys;
    bool engine;
    bool finder;
    std::string expected;
  };
  const std::string secure =
      "检测到系统安全快捷键（例如 Ctrl+Alt+Delete）。出于系统安全限制，此类组合无法通过本工具模拟。";
  const std::vector<Case> cases = {
      {"ctrl+c", false, false, "按键已执行（无UIAutomation验证）"},
      {"ctrl+alt+delete", true, true, secure},
      {"CTRL+ALT+END", true, true, secure},
      {"ctrl+c", true, true, "Ctrl+C 已执行 - 内容可能已复制到剪贴板"},
      {"shift+ctrl+c", true, true, "Ctrl+C 已执行 - 内容可能已复制到剪贴板"},
      {"ctrl+v", true, false, "Ctrl+V 已执行 - 内容可能已从剪贴板粘贴"},
      {"ctrl+z", true, true, "Ctrl+Z 已执行 - 撤销操作可能已执行"},
      {"alt+tab", true, false, "Alt+Tab 已执行"},
      {"win+l", true, true, "检测到 Win+L（锁屏）组合。本工具无法通过 Win+L 触发锁屏。"},
      {"Windows+L", true, false, "检测到 Win+L（锁屏）组合。本工具无法通过 Win+L 触发锁屏。"},
      // The exact comparison sees the spaces.
      {"win + l", true, true, "Win 组合键已尝试发送"},
      {"lwin", true, true, "Win 键已尝试发送"},
      {"lwin", true, false, "Win 组合键已尝试发送"},
      {"win+e", true, true, "Win 组合键已尝试发送"},
      {"f5", true, false, "按键 'f5' 已执行"},
  };
  for (const Case& c : cases) {
    KeyVerificationContext context{.has_engine = c.engine, .has_finder = c.finder};
    EXPECT_EQ(key_verification_text(c.keys, context), c.expected) << c.keys;
  }
}

TEST(WindowsKeyTest, VerificationSearchesChooseTheAltTabAndFocusTexts) {
  struct Case {
    std::string keys;
    AltTabLookup alt_tab;
    std::optional<std::string> focused;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"alt+tab", std::optional<std::string>("记事本"), std::nullopt,
       "✅ Alt+Tab 执行成功 - 当前活动窗口: 记事本"},
      {"alt+tab", std::optional<std::string>(""), std::nullopt, "Alt+Tab 已执行 - 窗口可能已切换"},
      {"alt+tab", std::optional<std::string>(), std::nullopt, "Alt+Tab 已执行 - 窗口可能已切换"},
      {"alt+tab", std::unexpected(Error("search failed")), std::nullopt,
       "Alt+Tab 已执行，但无法验证窗口切换"},
      {"f5", std::optional<std::string>(), std::optional<std::string>("entry"),
       "按键 'f5' 已发送到焦点元素: entry"},
      {"F5", std::optional<std::string>(), std::nullopt, "按键 'F5' 已执行"},
  };
  for (const Case& c : cases) {
    KeyVerificationContext context{
        .has_engine = true,
        .has_finder = true,
        .alt_tab_window = [&] { return c.alt_tab; },
        .focused_element_name = [&] { return c.focused; },
    };
    EXPECT_EQ(key_verification_text(c.keys, context), c.expected) << c.keys;
  }
}

// One application on the accessibility bus with a shown frame named `title`.
platform::AccessibleApplication application_with_frame(std::uint32_t pid, const std::string& title) {
  platform::AccessibleObject frame;
  frame.path = "/o/1";
  frame.role = "frame";
  frame.name = title;
  frame.states = (1ull << platform::kStateShowing) | (1ull << platform::kStateEnabled);
  frame.extents = platform::AccessibleExtents{0, 0, 800, 600};
  platform::AccessibleApplication app;
  app.pid = pid;
  app.name = "app";
  app.objects.push_back(std::move(frame));
  app.top_levels = {0};
  return app;
}

TEST(WindowsKeyTest, WithUiAutomationTheLineReportsTheCombinationsEffect) {
  platform::FakeAccessibility a11y;
  a11y.add_application(application_with_frame(4242, "记事本"));
  FakeWindowSystem windows;
  InputTimeline timeline;
  auto tool = create_windows_key_tool({.sleep = timeline.sleeper()});
  ASSERT_TRUE(tool->has_ui_engine());

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ctrl+c", "Ctrl+C 已执行 - 内容可能已复制到剪贴板"},
      {"alt+tab", "✅ Alt+Tab 执行成功 - 当前活动窗口: 记事本"},
      {"win", "Win 键已尝试发送"},
      // The focused-element search asks for control type "*", which names
      // no control type: nothing is found and the desktop is not read.
      {"f5", "按键 'f5' 已执行"},
  };
  for (const auto& [keys, line] : cases) {
    auto pressed = tool->execute({{"keys", keys}}, {});
    ASSERT_TRUE(pressed);
    EXPECT_EQ(pressed->content, "✅ 按键组合执行成功: " + keys + "\n🔍 验证结果: " + line);
  }
  std::size_t desktop_reads = 0;
  for (const std::string& call : a11y.calls()) desktop_reads += call == "desktop";
  EXPECT_EQ(desktop_reads, 1u);  // the Alt+Tab search only
}

TEST(WindowsKeyTest, WithoutUiAutomationTheToolStillSendsKeys) {
  platform::FakeAccessibility a11y;
  a11y.set_connect_error(Error(ErrorCode::Unavailable, "no accessibility bus"));
  FakeWindowSystem windows;
  InputTimeline timeline;
  torvik::testing::LogCapture logs;
  auto tool = create_windows_key_tool({.sleep = timeline.sleeper()});
  EXPECT_FALSE(tool->has_ui_engine());
  EXPECT_TRUE(logs.has_prefix(log::Level::Warn, "UIAutomation初始化失败，使用基础按键功能: "));
  auto pressed = tool->execute({{"keys", "alt+tab"}}, {});
  ASSERT_TRUE(pressed);
  EXPECT_EQ(pressed->content, "✅ 按键组合执行成功: alt+tab\n🔍 验证结果: 按键已执行（无UIAutomation验证）");
  EXPECT_EQ(timeline.only({"down", "up"}),
            (std::vector<std::string>{"down 0x12", "down 0x09", "up 0x09", "up 0x12"}));
}

}  // namespace
}  // namespace torvik::tools::windows
