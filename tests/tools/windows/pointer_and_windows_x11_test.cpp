// Dragging, scrolling, waiting, window management and launching on a real X
// session with the GTK fixture, which reports the presses, motions, wheel
// steps and windows it sees.

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/window_helpers.h"
#include "platform/window_system.h"
#include "support/desktop_session.h"
#include "support/temp_home.h"
#include "tools/windows/windows_drag.h"
#include "tools/windows/windows_launch.h"
#include "tools/windows/windows_scroll.h"
#include "tools/windows/windows_wait.h"
#include "tools/windows/windows_window_manager.h"

namespace torvik::tools::windows {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

std::optional<WindowHandle> window_titled(const std::string& title) {
  std::optional<WindowHandle> found;
  wait_until([&] { return (found = platform::window_system().find_by_title(title)).has_value(); });
  return found;
}

// The window policy that permits only the fixture's process.
WindowPolicy fixture_policy(WindowHandle fixture) {
  WindowPolicy policy;
  policy.whitelist.enabled = true;
  auto pid = platform::window_system().window_pid(fixture);
  auto name =
      pid ? platform::get_process_name(*pid) : Result<std::string>(fail(ErrorCode::NotFound, "no pid"));
  EXPECT_TRUE(name);
  policy.whitelist.processes = {name ? *name : std::string("?")};
  return policy;
}

// Thousandths of the 1920 x 1080 screen that map onto (x, y) or just past.
json::Json thousandths(std::int32_t x, std::int32_t y) {
  return {(x * 1000 + 1919) / 1920, (y * 1000 + 1079) / 1080};
}
PixelPoint mapped(const json::Json& t) {
  return normalized_to_monitor_pixel(t[0].get<std::int64_t>(), t[1].get<std::int64_t>());
}

TEST(PointerX11, DragAcrossTheDrawingAreaScrollAndARefusedDrag) {
  JUVO_START_DESKTOP_SESSION(session);
  auto fixture = window_titled("Juvo Fixture");
  ASSERT_TRUE(fixture);
  auto drawing = session->fixture_widget("drawing");
  ASSERT_TRUE(drawing);
  DragToolOptions options;
  options.policy = fixture_policy(*fixture);
  options.coordinate_mode = true;
  const WindowsDragTool drag(options);

  const json::Json from = thousandths(drawing->x + 20, drawing->centre_y());
  const json::Json to = thousandths(drawing->x + drawing->width - 40, drawing->centre_y());
  const PixelPoint start = mapped(from);
  const PixelPoint end = mapped(to);
  auto result = drag.execute({{"from_coordinate", from}, {"to_coordinate", to}}, {});
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_TRUE(result->success) << result->display_content;
  EXPECT_TRUE(result->content.ends_with("步骤: 21")) << result->content;

  std::vector<std::string> expected = {fmt::format("press 1 {} {}", start.x, start.y)};
  PixelPoint last = start;
  for (const PixelPoint& p : drag_path(start, end, 20, DragAnimation::EaseInOut)) {
    if (p == last) continue;
    expected.push_back(fmt::format("motion {} {}", p.x, p.y));
    last = p;
  }
  expected.push_back(fmt::format("release 1 {} {}", end.x, end.y));
  for (const std::string& line : expected) {
    EXPECT_TRUE(session->fixture_lines().wait_for([&](std::string_view l) { return l == line; }, 30s))
        << line << "\n"
        << session->fixture_lines().transcript();
  }

  // Wheel notches over the scrollable area.
  auto scroll_area = session->fixture_widget("scroll");
  ASSERT_TRUE(scroll_area);
  const json::Json at = thousandths(scroll_area->centre_x(), scroll_area->centre_y());
  ScrollToolOptions scroll_options;
  scroll_options.coordinate_mode = true;
  const WindowsScrollTool scroll(nullptr, scroll_options);
  auto scrolled = scroll.execute({{"x", at[0]}, {"y", at[1]}, {"mode", "discrete"}, {"steps", 2}}, {});
  ASSERT_TRUE(scrolled);
  EXPECT_TRUE(scrolled->content.starts_with("✅ 滚动操作完成: Down 2 步骤 at (")) << scrolled->content;
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(session->fixture_lines().wait_for([](std::string_view l) { return l == "wheel down"; }, 30s))
        << session->fixture_lines().transcript();
  }

  // A drag whose end lies in an unpermitted window sends nothing.
  auto plain = session->create_plain_window("Unpermitted", {});
  ASSERT_TRUE(plain);
  ASSERT_TRUE(platform::window_system().move_resize(plain->window, {1600, 300, 1920, 800}));
  ASSERT_TRUE(
      wait_until([&] { return platform::window_system().window_from_point(1919, 540) == plain->window; }));
  auto refused = drag.execute({{"from_coordinate", from}, {"to_coordinate", {1000, 500}}}, {});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->display_content,
            "Error: 拖拽操作失败: 点击坐标不在应用中，请尝试其他位置或重新使用 windows-scrape 确认目标元素");
  EXPECT_FALSE(
      session->fixture_lines().wait_for([](std::string_view l) { return l.starts_with("press"); }, 300ms));
}

TEST(WindowsX11, ListActivateMoveTileArrangeHideShowAndClose) {
  JUVO_START_DESKTOP_SESSION(session, testing::DesktopSessionOptions::fixture_with({"--second"}));
  auto main_window = window_titled("Juvo Fixture");
  auto second = window_titled("Juvo Fixture Second");
  ASSERT_TRUE(main_window && second);
  ArrangementContext context;
  context.policy = fixture_policy(*main_window);
  const WindowsWindowManagerTool tool(context);
  auto& ws = platform::window_system();
  auto run = [&](const json::Json& params) {
    auto result = tool.execute(params, {});
    EXPECT_TRUE(result && result->success)
        << params.dump() << ": " << (result ? result->display_content : result.error().to_string());
  };
  auto rect_is = [&](WindowHandle w, WindowRect r) {
    return wait_until([&] {
      auto now = ws.window_rect(w);
      return now && *now == r;
    });
  };

  auto listed = tool.execute({{"action", "list_windows"}}, {});
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->content.find("**Juvo Fixture**"), std::string::npos) << listed->content;
  EXPECT_NE(listed->content.find("**Juvo Fixture Second**"), std::string::npos) << listed->content;

  run({{"action", "activate"}, {"window_handle", *second}});
  EXPECT_TRUE(wait_until([&] { return ws.foreground_window() == second; }));
  run({{"action", "move_to_position"}, {"window_name", "Juvo Fixture"}, {"position", "left_half"}});
  EXPECT_TRUE(rect_is(*main_window, {0, 0, 960, 1080}));
  run({{"action", "tile"}, {"window_names", {"Juvo Fixture", "Juvo Fixture Second"}}});
  EXPECT_TRUE(rect_is(*second, {960, 0, 1920, 1080}));
  run({{"action", "arrange"}, {"window_handles", {*main_window, *second}}, {"layout", "focus"}});
  EXPECT_TRUE(rect_is(*main_window, {0, 0, 1344, 1040}));
  EXPECT_TRUE(rect_is(*second, {1344, 0, 1920, 1040}));

  run({{"action", "change_state"}, {"window_name", "Juvo Fixture Second"}, {"state", "hidden"}});
  EXPECT_TRUE(wait_until([&] { return !ws.is_visible(*second); }));
  run({{"action", "change_state"}, {"window_name", "Juvo Fixture Second"}, {"state", "normal"}});
  EXPECT_TRUE(wait_until([&] { return ws.is_visible(*second); }));

  run({{"action", "close"}, {"window_name", "Juvo Fixture Second"}});
  EXPECT_TRUE(wait_until([&] { return !ws.find_by_title("Juvo Fixture Second"); }));
  run({{"action", "close"}, {"window", "Juvo Fixture"}});
  EXPECT_TRUE(wait_until([&] { return !ws.find_by_title("Juvo Fixture"); }));
}

TEST(WindowsX11, WaitsForAWindowToAppearAndToClose) {
  JUVO_START_DESKTOP_SESSION(session);
  ASSERT_TRUE(window_titled("Juvo Fixture"));
  const WindowsWaitTool wait;
  // The wait starts first and the window opens a second after the fixture
  // is asked, so that the wait checks more than once however busy the
  // machine is.
  std::future<Result<ToolResult>> waiting = std::async(std::launch::async, [&] {
    return wait.execute({{"condition_type", "window_exists"},
                         {"target", "Juvo Later"},
                         {"check_interval_ms", 50},
                         {"timeout_ms", 60000}},
                        {});
  });
  ASSERT_TRUE(session->send_to_fixture("open 1000 Juvo Later"));
  auto appeared = waiting.get();
  ASSERT_TRUE(appeared);
  ASSERT_TRUE(appeared->success) << appeared->display_content;
  EXPECT_TRUE(appeared->content.ends_with("- 窗口 'Juvo Later' 存在")) << appeared->content;
  EXPECT_EQ(appeared->content.find(", 1次检查]"), std::string::npos) << appeared->content;

  auto later = platform::window_system().find_by_title("Juvo Later");
  ASSERT_TRUE(later);
  ASSERT_TRUE(platform::window_system().close(*later));
  auto closed = wait.execute({{"condition_type", "window_closed"},
                              {"target", "Juvo Later"},
                              {"check_interval_ms", 50},
                              {"timeout_ms", 60000}},
                             {});
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->success) << closed->display_content;
}

TEST(WindowsX11, LaunchStartsTheFixtureAndThenReusesItsWindow) {
  testing::DesktopSessionOptions options;
  options.fixture = false;
  JUVO_START_DESKTOP_SESSION(session, options);
  torvik::testing::TempHome home;
  const auto saved = platform::env::snapshot();
  platform::env::set("XDG_DATA_HOME", (home.root() / "data").string());
  platform::env::set("XDG_DATA_DIRS", (home.root() / "none").string());
  torvik::testing::write_file(home.root() / "data" / "applications" / "fixture.desktop",
                              "[Desktop Entry]\nType=Application\nName=Juvo Fixture\nExec=" +
                                  testing::gtk_fixture_path() + " --no-input\n");
  LaunchToolOptions launch_options;
  const WindowsLaunchTool tool(launch_options);

  auto started = tool.execute({{"name", "Juvo Fixture"}}, {});
  ASSERT_TRUE(started);
  EXPECT_EQ(started->content, "✅ 启动成功: Juvo Fixture");
  auto window = window_titled("Juvo Fixture");
  ASSERT_TRUE(window);
  // Managed and mapped: the probe reads the window manager's list and skips
  // windows not shown yet (the manager lists a window before it maps it).
  ASSERT_TRUE(wait_until([&] {
    auto all = platform::window_system().list_windows();
    return std::find(all.begin(), all.end(), *window) != all.end() &&
           platform::window_system().is_visible(*window);
  }));
  auto reused = tool.execute({{"name", "juvo fixture"}}, {});
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->content, "✅ 激活现有 juvo fixture 窗口");
  EXPECT_TRUE(wait_until([&] { return platform::window_system().foreground_window() == window; }));
  // One fixture: the second call started nothing.
  auto all = platform::window_system().list_windows();
  EXPECT_EQ(std::count_if(
                all.begin(), all.end(),
                [](WindowHandle w) { return platform::window_system().window_title(w) == "Juvo Fixture"; }),
            1);
  platform::env::replace_all(saved);
  // The started fixture ends with the X server.
}

}  // namespace
}  // namespace torvik::tools::windows
