#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "platform/input.h"
#include "platform/key_state.h"
#include "platform/screen.h"
#include "platform/window_helpers.h"
#include "platform/window_system.h"
#include "support/desktop_session.h"

namespace torvik::platform {
namespace {

using testing::DesktopSession;
using testing::DesktopSessionOptions;

// Uses every facility's connection once.
void use_every_facility() {
  (void)window_system().list_windows();
  EXPECT_FALSE(list_monitors().empty());
  EXPECT_TRUE(screen().capture(0, 0, 8, 8));
  EXPECT_TRUE(input_device().cursor_position());
  EXPECT_TRUE(clipboard().set_text("kept"));
  EXPECT_FALSE(is_escape_key_down());
}

TEST(LostServerX11Test, CallsAnswerAsFailedCallsUntilANewServerAnswers) {
  JUVO_START_DESKTOP_SESSION(first);
  ASSERT_TRUE(testing::wait_until([] { return !window_system().list_windows().empty(); }));
  use_every_facility();

  first->kill_x_server();
  // Each facility meets the lost server on its next call and answers as a
  // failed call, and keeps doing so; the process goes on.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(window_system().list_windows().empty());
    EXPECT_EQ(window_system().foreground_window(), std::nullopt);
    EXPECT_EQ(get_foreground_window_info(), std::nullopt);
    EXPECT_EQ(get_window_text(1), "");
    EXPECT_TRUE(list_monitors().empty());
    auto capture = screen().capture(0, 0, 8, 8);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().code(), ErrorCode::Unavailable);
    EXPECT_FALSE(input_device().send(std::vector<InputEvent>{InputEvent::move(1, 1)}));
    EXPECT_FALSE(input_device().cursor_position());
    EXPECT_FALSE(clipboard().get_text());
    EXPECT_FALSE(is_escape_key_down());
  }

  // A new server: the next use opens a new connection.
  JUVO_START_DESKTOP_SESSION(second, DesktopSessionOptions::bare());
  EXPECT_FALSE(list_monitors().empty());
  EXPECT_TRUE(screen().capture(0, 0, 8, 8));
  EXPECT_TRUE(input_device().send(std::vector<InputEvent>{InputEvent::move(5, 6)}));
  auto cursor = input_device().cursor_position();
  ASSERT_TRUE(cursor);
  EXPECT_EQ(*cursor, (CursorPosition{5, 6}));
  EXPECT_TRUE(clipboard().set_text("again"));
  auto text = clipboard().get_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::optional<std::string>("again"));
  EXPECT_FALSE(is_escape_key_down());
}

}  // namespace
}  // namespace torvik::platform
