#include <gtest/gtest.h>

#include "platform/screen.h"
#include "platform/window_system.h"
#include "png_decode.h"
#include "support/desktop_session.h"
#include "uia/screen_capture.h"

namespace torvik::uia {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

using Pixel = std::array<std::uint8_t, 4>;

TEST(ScreenCaptureX11Test, ACaptureDecodesToTheFixturesPixelsAndBlackOutsideTheRoot) {
  JUVO_START_DESKTOP_SESSION(session);
  ASSERT_TRUE(wait_until([] { return platform::window_system().find_by_title("Juvo Fixture").has_value(); }));
  auto area = session->fixture_widget("drawing");
  ASSERT_TRUE(area);

  EXPECT_EQ(get_primary_screen_rect(), (ScreenRect{0, 0, 1920, 1080}));
  // The whole primary screen, as the screenshot tool takes it.
  std::optional<ScreenCapture> decoded;
  ASSERT_TRUE(wait_until([&] {
    auto png = capture_target_monitor_png();
    if (!png) return false;
    decoded = decode_png(*png);
    return decoded && pixel_at(*decoded, area->centre_x(), area->centre_y()) == Pixel{0x12, 0x34, 0x56, 255};
  })) << "the fixture's drawing area was not seen";
  EXPECT_EQ(decoded->width, 1920u);
  EXPECT_EQ(decoded->height, 1080u);
  for (std::size_t i = 3; i < decoded->data.size(); i += 4) ASSERT_EQ(decoded->data[i], 255) << i;

  // A rectangle reaching past the bottom right corner of the root.
  auto capture = capture_screen_rgba(1900, 1070, 40, 20);
  ASSERT_TRUE(capture) << capture.error().to_string();
  auto png = encode_rgba_png(*capture);
  ASSERT_TRUE(png);
  auto corner = decode_png(*png);
  ASSERT_TRUE(corner);
  EXPECT_EQ(corner->width, 40u);
  EXPECT_EQ(corner->height, 20u);
  EXPECT_EQ(pixel_at(*corner, 39, 19), (Pixel{0, 0, 0, 255}));
  EXPECT_EQ(pixel_at(*corner, 20, 0), (Pixel{0, 0, 0, 255}));
  EXPECT_EQ(pixel_at(*corner, 19, 9), pixel_at(*decoded, 1919, 1079));

  // Left of and above the root.
  auto outside = capture_screen_rgba(-30, -30, 20, 20);
  ASSERT_TRUE(outside);
  EXPECT_EQ(pixel_at(*outside, 5, 5), (Pixel{0, 0, 0, 255}));
}

TEST(ScreenCaptureX11Test, TheTargetMonitorIsCaptured) {
  JUVO_START_DESKTOP_SESSION(session, testing::DesktopSessionOptions::bare());
  auto monitors = platform::list_monitors();
  ASSERT_EQ(monitors.size(), 1u);
  set_target_monitor_index(1);
  auto png = capture_target_monitor_png();
  set_target_monitor_index(std::nullopt);
  ASSERT_TRUE(png) << png.error().to_string();
  auto decoded = decode_png(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 1920u);
  EXPECT_EQ(decoded->height, 1080u);
}

TEST(ScreenCaptureX11Test, ALostServerFailsTheCaptureAsWithoutADisplay) {
  JUVO_START_DESKTOP_SESSION(session, testing::DesktopSessionOptions::bare());
  ASSERT_TRUE(capture_target_monitor_png());
  session->kill_x_server();
  // Without a screen the primary rectangle is empty, as the screen metrics
  // of a failed call are.
  auto png = capture_target_monitor_png();
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().message(), "Invalid monitor dimensions: 0x0");
  auto capture = capture_screen_rgba(0, 0, 10, 10);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().message(), "Failed to get desktop DC");
}

}  // namespace
}  // namespace torvik::uia
