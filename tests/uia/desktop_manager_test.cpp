#include "uia/desktop_manager.h"

#include <gtest/gtest.h>

#include "platform/fake/accessibility_fake.h"
#include "platform/fake/window_system_fake.h"
#include "support/log_capture.h"

namespace torvik::uia {
namespace {

using namespace std::chrono_literals;
using platform::FakeAccessibility;
using platform::FakeWindow;
using platform::FakeWindowSystem;

// A manager with a hand-moved clock and process names by pid.
struct Fixture {
  FakeWindowSystem windows;
  FakeAccessibility a11y;
  SmartDesktopManager manager;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::map<std::uint32_t, std::string> names;

  Fixture() {
    manager.set_clock([this] { return now; });
    manager.set_process_name_lookup([this](std::uint32_t pid) -> Result<std::string> {
      auto it = names.find(pid);
      if (it == names.end()) return fail(ErrorCode::NotFound, "no such process");
      return it->second;
    });
  }
  WindowHandle add(std::string title, std::string cls, platform::WindowRect rect, std::uint32_t pid = 1) {
    return windows.add(FakeWindow{std::move(title), std::move(cls), pid, rect});
  }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const TopLevelWindow& w : manager.enumerate_top_level_windows()) out.push_back(w.title);
    return out;
  }
};

TEST(DesktopManager, WindowFilters) {
  Fixture f;
  f.names[1] = "app";
  f.add("thin", "C", {0, 0, 4, 200});
  f.add("wide", "C", {0, 0, 100, 40});
  auto minimized_wide = f.add("wide min", "C", {0, 0, 100, 40});
  f.windows.show(minimized_wide, platform::ShowCommand::Minimize).value();
  auto small_min = f.add("small min", "C", {0, 0, 160, 28});
  f.windows.show(small_min, platform::ShowCommand::Minimize).value();
  f.add("Calculator", "C", {0, 0, 100, 40});
  f.add("frame", "ApplicationFrameWindow", {0, 0, 100, 40});
  f.add("core", "Windows.UI.Core.CoreWindow", {0, 0, 400, 400});
  f.add("tray", "Shell_TrayWnd", {0, 0, 400, 400});
  f.add("desk", "Progman", {0, 0, 400, 400});
  f.add("Program Manager", "X", {0, 0, 400, 400});
  FakeWindow dock{"dock", "Dock", 1, {0, 0, 400, 400}};
  dock.shell = true;
  f.windows.add(dock);
  FakeWindow hidden{"hidden", "C", 1, {0, 0, 400, 400}};
  hidden.visible = false;
  f.windows.add(hidden);
  f.add("big", "C", {0, 0, 400, 400});
  EXPECT_EQ(f.titles(), (std::vector<std::string>{"wide min", "small min", "Calculator", "frame", "big"}));
}

TEST(DesktopManager, DisplayTitlesAndBrowsers) {
  Fixture f;
  struct Case {
    std::uint32_t pid;
    const char* process;  // nullptr: the name cannot be read
    const char* title;
    const char* display;
    bool browser;
  };
  const Case cases[] = {
      {11, "notepad", "", "记事本 - Notepad", false},
      {12, "paint", " ", "Untitled - paint", false},
      {13, nullptr, "", "Untitled - Unknown", false},
      {14, "CalculatorApp", "ApplicationFrameHost", "计算器 - Calculator", false},
      {15, "calculator", "", "计算器 - Calculator", false},
      {16, "explorer", "", "文件资源管理器 - File Explorer", false},
      {17, "chrome", "", "Google Chrome", true},
      {18, "firefox", "", "Mozilla Firefox", true},
      {19, "msedge", "", "Microsoft Edge", true},
      {20, "opera", "Opera", "Opera", true},
      {21, "Brave", "b", "b", true},
      {22, "editor", "My file", "My file", false},
  };
  for (const Case& c : cases) {
    if (c.process != nullptr) f.names[c.pid] = c.process;
    f.add(c.title, "C", {0, 0, 400, 400}, c.pid);
  }
  auto listed = f.manager.enumerate_top_level_windows();
  ASSERT_EQ(listed.size(), std::size(cases));
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].title, cases[i].display) << i;
    EXPECT_EQ(listed[i].is_browser, cases[i].browser) << i;
    EXPECT_EQ(listed[i].process_name, cases[i].process ? cases[i].process : "Unknown");
  }
}

TEST(DesktopManager, ScanJoinsInWindowOrderWithTotalsAndActiveWindow) {
  Fixture f;
  f.names[1] = "chrome";
  std::vector<WindowHandle> handles;
  for (int w = 0; w < 3; ++w) {
    auto hwnd = f.add("W" + std::to_string(w), "C", {0, 0, 400, 400});
    handles.push_back(hwnd);
    for (int c = 0; c <= w; ++c) {
      f.windows.add_child(hwnd, FakeWindow{"b" + std::to_string(c), "Button", 1, {0, 0, 30, 30}});
    }
    f.windows.add_child(hwnd, FakeWindow{"label", "Static", 1, {0, 0, 30, 30}});
  }
  DesktopState state = f.manager.get_desktop_state();
  ASSERT_EQ(state.windows.size(), 3u);
  for (int w = 0; w < 3; ++w) {
    EXPECT_EQ(state.windows[w].title, "W" + std::to_string(w));
    EXPECT_EQ(state.windows[w].interactive_elements.size(), static_cast<std::size_t>(w + 1));
    EXPECT_TRUE(state.windows[w].is_browser);
  }
  EXPECT_EQ(state.total_interactive, 6u);
  EXPECT_EQ(state.total_text, 3u);
  EXPECT_EQ(state.language, "English (United States)");
  ASSERT_TRUE(state.active_window);
  EXPECT_EQ(state.active_window->hwnd, handles[0]);
  EXPECT_FALSE(state.focused_text);
  // Each application was read once for its three windows.
  std::vector<std::string> reads;
  for (const std::string& call : f.a11y.calls()) {
    if (call.starts_with("read")) reads.push_back(call);
  }
  EXPECT_EQ(reads, (std::vector<std::string>{"read 1"}));
}

TEST(DesktopManager, WithoutAccessibilityBusEveryWindowUsesItsChildWindows) {
  Fixture f;
  testing::LogCapture logs;
  f.a11y.set_connect_error(Error(ErrorCode::Unavailable, "no session bus"));
  for (int w = 0; w < 3; ++w) {
    auto hwnd = f.add("W" + std::to_string(w), "C", {0, 0, 400, 400}, static_cast<std::uint32_t>(w + 1));
    f.windows.add_child(hwnd, FakeWindow{"Go", "Button", 1, {0, 0, 30, 30}});
  }
  DesktopState state = f.manager.get_desktop_state();
  ASSERT_EQ(state.windows.size(), 3u);
  EXPECT_EQ(state.total_interactive, 3u);
  // One connection attempt for the whole scan, no reads.
  EXPECT_EQ(f.a11y.calls(), (std::vector<std::string>{"connect"}));
  EXPECT_EQ(logs.count(log::Level::Warn,
                       "获取树状UI结构失败: Failed to create UIAutomation: no session bus, 使用空树结构"),
            3u);
}

TEST(DesktopManager, ForegroundTaskbarLeavesNoActiveWindow) {
  Fixture f;
  f.add("taskbar", "Shell_TrayWnd", {0, 0, 400, 400});
  f.add("app", "C", {0, 0, 400, 400});
  DesktopState state = f.manager.get_desktop_state();
  EXPECT_EQ(state.windows.size(), 1u);
  EXPECT_FALSE(state.active_window);
}

TEST(DesktopManager, StateCacheAge) {
  Fixture f;
  f.add("one", "C", {0, 0, 400, 400});
  EXPECT_EQ(f.manager.get_desktop_state().windows.size(), 1u);
  f.add("two", "C", {0, 0, 400, 400});
  f.now += 1s;
  EXPECT_EQ(f.manager.get_desktop_state().windows.size(), 1u);
  f.now += 3999ms;
  EXPECT_EQ(f.manager.get_desktop_state().windows.size(), 1u);  // 4999 ms
  f.now += 1ms;
  EXPECT_EQ(f.manager.get_desktop_state().windows.size(), 2u);  // 5000 ms: scanned again
  f.add("three", "C", {0, 0, 400, 400});
  f.manager.clear_all_caches();
  EXPECT_TRUE(f.manager.app_cache_entries().empty());
  EXPECT_EQ(f.manager.get_desktop_state().windows.size(), 3u);
}

TEST(DesktopManager, ApplicationCacheLifetime) {
  Fixture f;
  f.manager.cache_time_ms = 0;  // every call scans
  auto gone = f.add("gone", "C", {0, 0, 400, 400});
  auto stays = f.add("stays", "C", {0, 0, 400, 400});
  (void)f.manager.get_desktop_state();
  ASSERT_EQ(f.manager.app_cache_entries().size(), 2u);
  f.windows.close(gone).value();
  f.now += 299s;
  (void)f.manager.get_desktop_state();
  auto entries = f.manager.app_cache_entries();
  EXPECT_TRUE(entries.contains(gone));
  EXPECT_EQ(entries.at(stays).timestamp, f.now);
  f.now += 1s;
  (void)f.manager.get_desktop_state();
  entries = f.manager.app_cache_entries();
  EXPECT_FALSE(entries.contains(gone));
  EXPECT_TRUE(entries.contains(stays));
}

TEST(DesktopManager, ActivateWindow) {
  FakeWindowSystem windows;
  auto first = windows.add(FakeWindow{"a", "C", 1, {0, 0, 100, 100}});
  FakeWindow iconic{"b", "C", 1, {0, 0, 100, 100}};
  iconic.minimized = true;
  auto second = windows.add(iconic);
  activate_window(first);  // already in front: nothing to do
  EXPECT_TRUE(windows.calls().empty());
  activate_window(second);
  EXPECT_EQ(windows.calls(), (std::vector<std::string>{"restore " + std::to_string(second),
                                                       "activate " + std::to_string(second)}));
  EXPECT_EQ(windows.foreground_window(), second);
  activate_window(12345);  // a gone window: no failure
}

TEST(DesktopManager, SingletonIsShared) {
  testing::LogCapture logs;
  auto a = get_desktop_manager();
  auto b = get_desktop_manager();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_LE(logs.count(log::Level::Info, "🔧 初始化全局SmartDesktopManager单例..."), 1u);
}

}  // namespace
}  // namespace torvik::uia
