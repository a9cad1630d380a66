#include "uia/screen_capture.h"

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/fake/screen_fake.h"
#include "png_decode.h"

namespace torvik::uia {
namespace {

using platform::FakeScreen;
using platform::MonitorInfo;

// Restores the environment map and the stored target monitor.
class ScreenCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = platform::env::snapshot();
    set_target_monitor_index(std::nullopt);
  }
  void TearDown() override {
    set_target_monitor_index(std::nullopt);
    platform::env::replace_all(saved_);
  }
  std::map<std::string, std::string> saved_;
};

std::vector<MonitorInfo> two_monitors() {
  // The second monitor sits left of the primary one.
  return {MonitorInfo{"primary", ScreenRect{0, 0, 40, 30}, true},
          MonitorInfo{"left", ScreenRect{-20, 0, 0, 10}, false}};
}

TEST_F(ScreenCaptureTest, MonitorVariableForms) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::int32_t> expected;
  };
  const Case cases[] = {
      {" 2 ", 2},
      {"\t02\n", 2},
      {"+3", 3},
      {"7", 7},
      {"AUTO", std::nullopt},
      {"auto", std::nullopt},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"2x", std::nullopt},
      {"2147483648", std::nullopt},
      {"\xff", std::nullopt},
      {std::nullopt, std::nullopt},
      {"\u00a02\u3000", 2},
  };
  for (const Case& c : cases) {
    if (c.value) {
      platform::env::set("JUVO_MONITOR", *c.value);
    } else {
      platform::env::unset("JUVO_MONITOR");
    }
    EXPECT_EQ(get_target_monitor_index(), c.expected) << (c.value ? "'" + *c.value + "'" : "unset");
  }
}

TEST_F(ScreenCaptureTest, AStoredMonitorWinsOverTheVariableUntilCleared) {
  platform::env::set("JUVO_MONITOR", "2");
  set_target_monitor_index(5);
  EXPECT_EQ(get_target_monitor_index(), 5);
  set_target_monitor_index(std::nullopt);
  EXPECT_EQ(get_target_monitor_index(), 2);
}

TEST_F(ScreenCaptureTest, MonitorChoice) {
  FakeScreen screen(40, 30, two_monitors());
  EXPECT_EQ(get_monitor_rect(0), std::nullopt);
  EXPECT_EQ(get_monitor_rect(-1), std::nullopt);
  EXPECT_EQ(get_monitor_rect(1), (ScreenRect{0, 0, 40, 30}));
  EXPECT_EQ(get_monitor_rect(2), (ScreenRect{-20, 0, 0, 10}));
  EXPECT_EQ(get_monitor_rect(3), std::nullopt);
  EXPECT_EQ(get_primary_screen_rect(), (ScreenRect{0, 0, 40, 30}));

  struct Case {
    std::optional<std::int32_t> target;
    std::string capture;
  };
  const Case cases[] = {
      {std::nullopt, "capture 0 0 40 30"},
      {1, "capture 0 0 40 30"},
      {2, "capture -20 0 20 10"},  // left of the primary: negative left
      {3, "capture 0 0 40 30"},    // beyond the last monitor: the primary screen
  };
  for (const Case& c : cases) {
    set_target_monitor_index(c.target);
    auto png = capture_target_monitor_png();
    ASSERT_TRUE(png) << png.error().to_string();
    EXPECT_EQ(screen.calls().back(), c.capture);
  }
}

TEST_F(ScreenCaptureTest, ACaptureLeftOfTheScreenIsBlackThereAndEncodesToTheSamePixels) {
  FakeScreen screen(40, 30, two_monitors(), {10, 20, 30});
  screen.set_pixel(0, 0, {200, 100, 50});
  auto capture = capture_monitor_region(ScreenRect{-20, 0, 0 + 20, 10});
  ASSERT_TRUE(capture) << capture.error().to_string();
  EXPECT_EQ(capture->width, 40u);
  EXPECT_EQ(capture->height, 10u);
  auto png = encode_rgba_png(*capture);
  ASSERT_TRUE(png);
  auto decoded = decode_png(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 40u);
  EXPECT_EQ(decoded->height, 10u);
  EXPECT_EQ(decoded->data, capture->data);
  EXPECT_EQ(pixel_at(*decoded, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
  EXPECT_EQ(pixel_at(*decoded, 20, 0), (std::array<std::uint8_t, 4>{200, 100, 50, 255}));
  EXPECT_EQ(pixel_at(*decoded, 39, 9), (std::array<std::uint8_t, 4>{10, 20, 30, 255}));
}

TEST_F(ScreenCaptureTest, FailureTexts) {
  FakeScreen screen(40, 30, two_monitors());
  auto empty = capture_monitor_region(ScreenRect{5, 5, 5, 10});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Invalid monitor dimensions: 0x5");
  auto inverted = capture_monitor_region(ScreenRect{5, 5, 10, 0});
  ASSERT_FALSE(inverted);
  EXPECT_EQ(inverted.error().message(), "Invalid monitor dimensions: 5x-5");

  struct Case {
    ErrorCode kind;
    std::string text;
  };
  const Case cases[] = {
      {ErrorCode::Unavailable, "Failed to get desktop DC"},
      {ErrorCode::InvalidArgument, "Failed to create bitmap"},
      {ErrorCode::Io, "Failed to copy screen content"},
      {ErrorCode::Protocol, "Failed to get bitmap bits"},
  };
  for (const Case& c : cases) {
    screen.fail_captures(Error(c.kind, "screen says no"));
    auto capture = capture_screen_rgba(0, 0, 4, 4);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().message(), c.text);
    EXPECT_EQ(capture.error().code(), c.kind);
    auto png = capture_target_monitor_png();
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error().message(), c.text);
  }
}

TEST_F(ScreenCaptureTest, EncodingChecksTheBufferLength) {
  ScreenCapture wrong{std::vector<std::uint8_t>(15), 2, 2};
  auto png = encode_rgba_png(wrong);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().message(), "像素数据长度不匹配: 期望 16 字节，实际 15 字节");

  auto zero = encode_rgba_png(ScreenCapture{{}, 0, 0});
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().message().starts_with("PNG编码失败: ")) << zero.error().message();
}

std::vector<std::uint8_t> blank(std::int32_t width, std::int32_t height) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, 0);
}

// The pixels (x, y) that are set in a buffer.
std::vector<std::pair<int, int>> set_pixels(const std::vector<std::uint8_t>& buffer, int width) {
  std::vector<std::pair<int, int>> out;
  for (std::size_t i = 0; i < buffer.size(); i += 4) {
    if (buffer[i + 3] != 0)
      out.emplace_back(static_cast<int>(i / 4) % width, static_cast<int>(i / 4) / width);
  }
  return out;
}

TEST(PixelTest, SetPixelClipsAtTheEdges) {
  const Rgb red{255, 0, 0};
  struct Case {
    std::int32_t width;
    std::int32_t x, y;
    std::vector<std::pair<int, int>> expected;
  };
  const Case cases[] = {
      {4, 3, 2, {{3, 2}}},  // the last pixel of the last row
      {4, 0, 0, {{0, 0}}},
      {4, 4, 0, {}},  // x = width
      {4, 0, 3, {}},  // y = height
      {4, -1, 0, {}},
      {4, 0, -1, {}},
      // (2 * 2^30) * 4 wraps to 0 in 32 bits and would land on the first
      // pixel; the row does not exist.
      {1 << 30, 0, 2, {}},
      {0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    auto buffer = blank(4, 3);
    set_pixel_rgb(buffer, c.width, c.x, c.y, red);
    EXPECT_EQ(set_pixels(buffer, 4), c.expected) << c.width << " " << c.x << "," << c.y;
  }
  auto buffer = blank(4, 3);
  set_pixel_rgb(buffer, 4, 3, 2, {1, 2, 3});
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.end() - 4, buffer.end()),
            (std::vector<std::uint8_t>{1, 2, 3, 255}));
}

TEST(PixelTest, BandsClipAtTheLastPixelAndBeyond) {
  const Rgb blue{0, 0, 255};
  using Pixels = std::vector<std::pair<int, int>>;
  struct Case {
    std::string name;
    std::function<void(std::span<std::uint8_t>)> draw;
    Pixels expected;
  };
  const Case cases[] = {
      {"horizontal band on the last row, thickness 3",
       [&](auto b) { draw_horizontal_edge(b, 4, 2, 10, 2, 3, blue); },
       {{2, 2}, {3, 2}}},
      {"vertical band on the last column",
       [&](auto b) { draw_vertical_edge(b, 4, 3, 1, 9, 2, blue); },
       {{3, 1}, {3, 2}}},
      {"vertical band with y_end <= y0", [&](auto b) { draw_vertical_edge(b, 4, 0, 2, 2, 2, blue); }, {}},
      {"thickness 0", [&](auto b) { draw_horizontal_edge(b, 4, 0, 4, 0, 0, blue); }, {}},
      {"negative thickness", [&](auto b) { draw_thick_line(b, 4, 0, 0, 4, 4, -1, blue, false); }, {}},
      {"horizontal line ignores y_end",
       [&](auto b) { draw_thick_line(b, 4, 1, 0, 3, 100, 1, blue, true); },
       {{1, 0}, {2, 0}}},
      {"vertical line ignores x_end",
       [&](auto b) { draw_thick_line(b, 4, 0, 1, 100, 3, 1, blue, false); },
       {{0, 1}, {0, 2}}},
      {"band starting left of the buffer",
       [&](auto b) { draw_horizontal_edge(b, 4, -5, 1, 0, 1, blue); },
       {{0, 0}}},
      {"band wholly beyond", [&](auto b) { draw_horizontal_edge(b, 4, 0, 4, 3, 2, blue); }, {}},
  };
  for (const Case& c : cases) {
    auto buffer = blank(4, 3);
    c.draw(buffer);
    EXPECT_EQ(set_pixels(buffer, 4), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace torvik::uia
