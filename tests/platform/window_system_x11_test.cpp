#include "platform/window_system.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/window_helpers.h"
#include "support/desktop_session.h"

namespace torvik::platform {
namespace {

using namespace std::chrono_literals;
using testing::DesktopSession;

using testing::wait_until;

WindowHandle fixture_window() {
  std::optional<WindowHandle> found;
  wait_until([&] { return (found = window_system().find_by_title("Juvo Fixture")).has_value(); });
  return found.value_or(0);
}

TEST(WindowSystemX11Test, ListsTheFixtureWindowWithTitleClassProcessAndFrame) {
  JUVO_START_DESKTOP_SESSION(session);
  WindowHandle window = fixture_window();
  ASSERT_NE(window, 0u);
  std::vector<WindowHandle> all = window_system().list_windows();
  EXPECT_NE(std::find(all.begin(), all.end(), window), all.end());

  WindowDescription d = window_system().describe(window);
  EXPECT_EQ(d.title, "Juvo Fixture");
  EXPECT_EQ(d.class_name, "JuvoFixture");
  EXPECT_EQ(d.pid, session->fixture().pid());
  EXPECT_TRUE(wait_until([&] { return window_system().is_visible(window); }));
  EXPECT_FALSE(d.minimized);
  auto name = get_process_name(d.pid);
  ASSERT_TRUE(name) << name.error().to_string();
  EXPECT_EQ(*name, "gtk_fixture");
  EXPECT_EQ(get_window_text(window), "Juvo Fixture");
  EXPECT_EQ(get_window_class_name(window), "JuvoFixture");

  // The frame is the client area plus the window manager's decorations,
  // once the window manager has framed the window.
  EXPECT_TRUE(wait_until([&] {
    auto where = session->fixture_widget("window");
    auto rect = get_window_rect(window);
    return where && rect && rect->left <= where->x && rect->top < where->y &&
           rect->right >= where->x + where->width && rect->bottom >= where->y + where->height;
  }));
}

TEST(WindowSystemX11Test, MinimiseMaximiseRestoreAndActivateAreSeenThroughTheWindowManager) {
  JUVO_START_DESKTOP_SESSION(session, testing::DesktopSessionOptions::fixture_with({"--second"}));
  WindowSystem& ws = window_system();
  WindowHandle window = fixture_window();
  ASSERT_NE(window, 0u);
  std::optional<WindowHandle> second;
  ASSERT_TRUE(wait_until([&] { return (second = ws.find_by_title("Juvo Fixture Second")).has_value(); }));

  ASSERT_TRUE(ws.activate(*second));
  EXPECT_TRUE(wait_until([&] { return ws.foreground_window() == second; }));
  ASSERT_TRUE(ws.activate(window));
  std::optional<ForegroundWindowInfo> fg;
  EXPECT_TRUE(wait_until([&] {
    fg = get_foreground_window_info();
    return fg && fg->title == "Juvo Fixture";
  }));
  ASSERT_TRUE(fg);
  EXPECT_EQ(fg->title, "Juvo Fixture");
  EXPECT_FALSE(fg->minimized);

  // A minimised window is iconic and still counts as visible.
  ASSERT_TRUE(ws.show(window, ShowCommand::Minimize));
  EXPECT_TRUE(ws.wait_until_minimized(window, 30s));
  EXPECT_TRUE(ws.is_minimized(window));
  EXPECT_TRUE(ws.is_visible(window));

  ASSERT_TRUE(ws.show(window, ShowCommand::Restore));
  EXPECT_TRUE(wait_until([&] { return !ws.is_minimized(window); }));

  ASSERT_TRUE(ws.show(window, ShowCommand::Maximize));
  EXPECT_TRUE(wait_until([&] { return ws.is_maximized(window); }));
  ASSERT_TRUE(ws.show(window, ShowCommand::Restore));
  EXPECT_TRUE(wait_until([&] { return !ws.is_maximized(window); }));
  EXPECT_FALSE(ws.is_minimized(window));
}

TEST(WindowSystemX11Test, MinimisingAProgramsWindowsWaitsUntilTheyAreIconic) {
  JUVO_START_DESKTOP_SESSION(session, testing::DesktopSessionOptions::fixture_with({"--second"}));
  WindowSystem& ws = window_system();
  ASSERT_TRUE(wait_until([&] { return ws.find_by_title("Juvo Fixture Second").has_value(); }));
  WindowHandle window = fixture_window();
  WindowHandle second = *ws.find_by_title("Juvo Fixture Second");

  auto none = minimize_process_windows({"gtk_fixture"}, false);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(*none, 0u);
  auto count = minimize_process_windows({"GTK_FIXTURE.exe"}, true);
  ASSERT_TRUE(count) << count.error().to_string();
  EXPECT_EQ(*count, 2u);
  // The call returns once both report themselves iconic.
  EXPECT_TRUE(ws.is_minimized(window));
  EXPECT_TRUE(ws.is_minimized(second));
  auto again = minimize_process_windows({"gtk_fixture"}, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST(WindowSystemX11Test, MovesAndResizesTheOuterRectangle) {
  JUVO_START_DESKTOP_SESSION(session);
  WindowSystem& ws = window_system();
  WindowHandle window = fixture_window();
  ASSERT_NE(window, 0u);
  const WindowRect wanted{200, 150, 200 + 700, 150 + 620};
  ASSERT_TRUE(ws.move_resize(window, wanted));
  EXPECT_TRUE(wait_until([&] {
    auto rect = ws.window_rect(window);
    return rect && *rect == wanted;
  })) <<
      [&] {
        auto rect = ws.window_rect(window);
        return rect ? fmt::format("{} {} {} {}", rect->left, rect->top, rect->right, rect->bottom)
                    : std::string("-");
      }();
}

TEST(WindowSystemX11Test, AHiddenWindowIsStillFoundByTitleAndShownAgain) {
  JUVO_START_DESKTOP_SESSION(session);
  WindowSystem& ws = window_system();
  WindowHandle window = fixture_window();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(ws.show(window, ShowCommand::Hide));
  EXPECT_TRUE(wait_until([&] {
    auto all = ws.list_windows();
    return std::find(all.begin(), all.end(), window) == all.end();
  }));
  EXPECT_FALSE(ws.is_visible(window));
  EXPECT_EQ(ws.find_by_title("Juvo Fixture"), window);

  ASSERT_TRUE(ws.show(window, ShowCommand::Show));
  EXPECT_TRUE(wait_until([&] {
    auto all = ws.list_windows();
    return std::find(all.begin(), all.end(), window) != all.end();
  }));
  EXPECT_TRUE(wait_until([&] { return ws.is_visible(window); }));
  EXPECT_EQ(ws.find_by_class("JuvoFixture"), window);
}

TEST(WindowSystemX11Test, APointOutsideEveryWindowIsTheDesktopOfUnknownProcess) {
  JUVO_START_DESKTOP_SESSION(session);
  WindowSystem& ws = window_system();
  WindowHandle window = fixture_window();
  ASSERT_NE(window, 0u);
  // The window once the window manager has framed it.
  Result<WindowRect> rect = fail(ErrorCode::NotFound, "no frame");
  std::optional<DesktopSession::Box> client;
  ASSERT_TRUE(wait_until([&] {
    rect = ws.window_rect(window);
    client = session->fixture_widget("window");
    return rect && client && rect->top < client->y;
  }));
  EXPECT_EQ(ws.window_from_point((rect->left + rect->right) / 2, (rect->top + rect->bottom) / 2), window);
  // The title bar belongs to the window too.
  EXPECT_EQ(ws.window_from_point(client->centre_x(), (rect->top + client->y) / 2), window);

  WindowHandle outside = ws.window_from_point(1900, 1060);
  EXPECT_EQ(outside, ws.desktop_window());
  EXPECT_EQ(ws.window_pid(outside), std::nullopt);
  EXPECT_FALSE(ws.child_windows(window).empty());
}

TEST(WindowSystemX11Test, CloseMakesTheFixtureExit) {
  JUVO_START_DESKTOP_SESSION(session);
  WindowHandle window = fixture_window();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(window_system().close(window));
  EXPECT_TRUE(session->wait_fixture_exit(20s));
  EXPECT_TRUE(wait_until([&] { return !window_system().find_by_title("Juvo Fixture"); }));
  EXPECT_EQ(get_window_text(window), "");
  auto rect = get_window_rect(window);
  ASSERT_FALSE(rect);
  EXPECT_TRUE(rect.error().message().starts_with("GetWindowRect failed: Bad")) << rect.error().message();
}

}  // namespace
}  // namespace torvik::platform
