#include "tools/windows/coordinates.h"

#include <gtest/gtest.h>

#include "platform/fake/input_fake.h"
#include "platform/fake/screen_fake.h"
#include "uia/element_finder.h"
#include "uia/screen_capture.h"
#include "uia/visual_llm_client.h"
#include "utils/json.h"

namespace torvik::tools::windows {
namespace {

using platform::FakeInputDevice;
using platform::FakeScreen;
using platform::MonitorInfo;

// The target monitor is process-wide; every test that sets it puts it back.
struct TargetMonitor {
  explicit TargetMonitor(std::optional<std::int32_t> index) { uia::set_target_monitor_index(index); }
  ~TargetMonitor() { uia::set_target_monitor_index(std::nullopt); }
};

TEST(Coordinates, ModelNumbersBecomeThousandths) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"1", 1},       // an integer is never scaled
      {"1.0", 1000},  // a fraction of at most 1.0 is
      {"0.5", 500},   {"0.0004", 0},
      {"2.5", 3},  // above 1.0: rounded, not scaled
      {"-0.5", -500}, {"\"500\"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uia::json_number_to_i64(json::Json::parse(c.json)), c.expected) << c.json;
  }
}

// A number given as a string is read as that number; other text is no
// number (callers count it as 0).
TEST(Coordinates, ComponentsGivenAsStringsAreTheirNumbers) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"700", 700},
      {"\"700\"", 700},
      {"\" 300 \"", 300},
      {"\"0.5\"", 500},
      {"\"1.0\"", 1000},
      {"\"2.5\"", 3},
      {"\"-20\"", -20},
      {"\"1e3\"", 1000},
      {"\"\"", std::nullopt},
      {"\"abc\"", std::nullopt},
      {"\"700px\"", std::nullopt},
      {"\"7 0\"", std::nullopt},
      {"\"[700]\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coordinate_component(json::Json::parse(c.json)), c.expected) << c.json;
  }
  // A long text is not read at all.
  EXPECT_EQ(coordinate_component(json::Json(std::string(100, '1'))), std::nullopt);
}

TEST(Coordinates, MonitorPixelUsesTheTargetMonitorAndTruncates) {
  FakeScreen screen(
      3840, 1080,
      {MonitorInfo{"A", {0, 0, 1920, 1080}, true}, MonitorInfo{"B", {1920, 0, 3840, 1080}, false}});
  {
    TargetMonitor target(2);
    EXPECT_EQ(normalized_to_monitor_pixel(500, 500), (PixelPoint{2880, 540}));
  }
  {
    TargetMonitor target(7);  // names no monitor: the primary one
    EXPECT_EQ(normalized_to_monitor_pixel(500, 500), (PixelPoint{960, 540}));
  }
  // Not clamped: beyond the edge and left of it.
  EXPECT_EQ(normalized_to_monitor_pixel(1500, 500), (PixelPoint{2880, 540}));
  EXPECT_EQ(normalized_to_monitor_pixel(-100, 0), (PixelPoint{-192, 0}));
  EXPECT_EQ(normalized_to_rect_pixel({0, 0, 1366, 768}, 999, 0), (PixelPoint{1364, 0}));
  // A primary monitor away from the origin keeps its origin.
  // The far edge is the last pixel of the monitor, not the first of the next.
  EXPECT_EQ(normalized_to_rect_pixel({1920, 200, 3840, 1280}, 0, 1000), (PixelPoint{1920, 1279}));
  EXPECT_EQ(normalized_to_rect_pixel({1920, 0, 3840, 1080}, 1000, 1000), (PixelPoint{3839, 1079}));
  {
    TargetMonitor target(1);
    EXPECT_EQ(normalized_to_monitor_pixel(1000, 1000), (PixelPoint{1919, 1079}));
  }
  // Huge components stay finite.
  auto far = normalized_to_rect_pixel({0, 0, 1920, 1080}, std::numeric_limits<std::int64_t>::max(), 0);
  EXPECT_GT(far.x, 1920);
}

TEST(Coordinates, PixelsOfAnAreaAreClampedAndRounded) {
  EXPECT_EQ(normalized_to_pixels(0, 0, 500, 500), (PixelPoint{-1, -1}));
  EXPECT_EQ(normalized_to_pixels(1920, 1080, 500, 500), (PixelPoint{960, 540}));
  EXPECT_EQ(normalized_to_pixels(1920, 1080, 1000, 2000), (PixelPoint{1919, 1079}));
  EXPECT_EQ(normalized_to_pixels(1920, 1080, -5, 0), (PixelPoint{0, 0}));
  EXPECT_EQ(normalized_to_pixels(3, 3, 500, 500), (PixelPoint{2, 2}));  // 1.5 rounds away from zero
}

TEST(Coordinates, ClampAndAbsoluteUnits) {
  const WindowRect virtual_screen{-1920, 0, 1920, 1080};
  EXPECT_EQ(clamp_to_rect(virtual_screen, 5000, -3), (PixelPoint{1919, 0}));
  EXPECT_EQ(clamp_to_rect(virtual_screen, -5000, 5000), (PixelPoint{-1920, 1079}));
  EXPECT_EQ(absolute_input_coords(virtual_screen, -1920, 0), (std::pair{0, 0}));
  EXPECT_EQ(absolute_input_coords(virtual_screen, 1919, 1079), (std::pair{65535, 65535}));
  EXPECT_EQ(absolute_input_coords(virtual_screen, 0, 540), (std::pair{32776, 32797}));
  EXPECT_EQ(absolute_input_coords(virtual_screen, 9999, -9), (std::pair{65535, 0}));
  EXPECT_EQ(absolute_input_coords({0, 0, 1, 1080}, 0, 0).first, 0);  // narrower than 2 pixels

  FakeScreen screen(1920, 1080, {MonitorInfo{"A", {0, 0, 1920, 1080}, true}});
  EXPECT_EQ(clamp_to_virtual_screen(2880, 540), (PixelPoint{1919, 540}));
  EXPECT_EQ(to_absolute_input_coords(1919, 0), (std::pair{65535, 0}));
}

TEST(Coordinates, SendingBatchesAndTheirFailures) {
  FakeScreen screen(1920, 1080, {MonitorInfo{"A", {0, 0, 1920, 1080}, true}});
  FakeInputDevice input;
  ASSERT_TRUE(move_pointer_absolute(5000, 20));
  EXPECT_EQ(input.calls(), (std::vector<std::string>{"move 1919 20"}));

  input.fail_sends(Error(ErrorCode::Unavailable, "no display", 6));
  auto moved = move_pointer_absolute(1, 1);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "SendInput failed for mouse move");
  EXPECT_EQ(moved.error().code(), ErrorCode::Unavailable);

  const platform::InputEvent batch[] = {platform::InputEvent::move(1, 1),
                                        platform::InputEvent::button_down(platform::MouseButton::Left),
                                        platform::InputEvent::button_up(platform::MouseButton::Left)};
  auto sent = send_inputs(batch);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "SendInput失败: inserted 0/3 (last_error=WIN32_ERROR(6))");
}

TEST(Coordinates, SchemaFragmentsUseTheIntegerScaleWithoutAVisualClient) {
  ASSERT_FALSE(uia::has_visual_llm_client());
  EXPECT_EQ(coordinate_item_type(), "integer");
  EXPECT_EQ(coordinate_item_description(), "Normalized coordinate component (0-1000)");
  EXPECT_EQ(coordinate_property_description("Click position"),
            "Click position as [x, y], both normalized to 0-1000 from the left/top of the screen.");
  json::Json property = coordinate_array_property("Click position");
  EXPECT_EQ(property["type"], "array");
  EXPECT_EQ(property["items"]["type"], "integer");
  EXPECT_EQ(property["minItems"], 2);
  EXPECT_EQ(property["maxItems"], 2);
}

}  // namespace
}  // namespace torvik::tools::windows
