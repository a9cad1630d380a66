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

// Polls `condition` until it holds or `timeout` passes.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

WindowHandle fixture_window() {
  std::optional<WindowHandle> found;
  eventually([&] { return (found = window_system().find_by_title("Juvo Fixture")).has_value(); });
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
  EXPECT_TRUE(d.visible);
  EXPECT_FALSE(d.minimized);
  auto name = get_process_name(d.pid);
  ASSERT_TRUE(name) << name.error().to_string();
  EXPECT_EQ(*name, "gtk_fixture");
  EXPECT_EQ(get_window_text(window), "Juvo Fixture");
  EXPECT_EQ(get_window_class_name(window), "JuvoFixture");

  // The frame is the client area plus the window manager's decorations.
  auto where = session->fixture_widget("window");
  ASSERT_TRUE(where);
  auto rect = get_window_rect(window);
  ASSERT_TRUE(rect) << rect.error().to_string();
  EXPECT_LE(rect->left, where->x);
  EXPECT_LT(rect->top, where->y);
  EXPECT_GE(rect->right, where->x + where->width);
  EXPECT_GE(rect->bottom, where->y + where->height);
}

}  // namespace
}  // namespace torvik::platform
