#pragma once

// An in-memory screen for tests: given monitors and the pixels of the whole
// virtual screen (which starts at 0, 0); captures cut from them, outside
// black, each written to a call log. Installs itself on construction and
// restores the system's on destruction. Thread-safe.

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/screen.h"

namespace torvik::platform {

class FakeScreen final : public Screen {
 public:
  // A screen of width x height pixels, all of `rgb`.
  FakeScreen(std::uint32_t width, std::uint32_t height, std::vector<MonitorInfo> monitors,
             std::array<std::uint8_t, 3> rgb = {0, 0, 0})
      : monitors_(std::move(monitors)) {
    pixels_.width = width;
    pixels_.height = height;
    pixels_.data.resize(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < pixels_.data.size(); i += 4) {
      pixels_.data[i] = rgb[0];
      pixels_.data[i + 1] = rgb[1];
      pixels_.data[i + 2] = rgb[2];
      pixels_.data[i + 3] = 255;
    }
    set_screen(this);
  }
  ~FakeScreen() override { set_screen(nullptr); }
  FakeScreen(const FakeScreen&) = delete;
  FakeScreen& operator=(const FakeScreen&) = delete;

  void set_pixel(std::uint32_t x, std::uint32_t y, std::array<std::uint8_t, 3> rgb) {
    std::lock_guard lock(mutex_);
    std::size_t i = (static_cast<std::size_t>(y) * pixels_.width + x) * 4;
    pixels_.data[i] = rgb[0];
    pixels_.data[i + 1] = rgb[1];
    pixels_.data[i + 2] = rgb[2];
  }
  // The next captures fail with `error` (nullopt: they succeed again).
  void fail_captures(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    capture_error_ = std::move(error);
  }
  // "capture x y w h".
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::vector<MonitorInfo> monitors() override {
    std::lock_guard lock(mutex_);
    return monitors_;
  }
  std::optional<WindowRect> virtual_screen() override {
    std::lock_guard lock(mutex_);
    return WindowRect{0, 0, static_cast<std::int32_t>(pixels_.width),
                      static_cast<std::int32_t>(pixels_.height)};
  }
  Result<RgbaImage> capture(std::int32_t x, std::int32_t y, std::int32_t width,
                            std::int32_t height) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("capture {} {} {} {}", x, y, width, height));
    if (capture_error_) return fail(*capture_error_);
    if (width < 1 || height < 1) return fail(ErrorCode::InvalidArgument, "empty rectangle");
    RgbaImage out;
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.data.assign(static_cast<std::size_t>(width) * height * 4, 0);
    for (std::int64_t row = 0; row < height; ++row) {
      for (std::int64_t col = 0; col < width; ++col) {
        std::int64_t sx = x + col;
        std::int64_t sy = y + row;
        std::size_t o = static_cast<std::size_t>(row * width + col) * 4;
        out.data[o + 3] = 255;
        if (sx < 0 || sy < 0 || sx >= pixels_.width || sy >= pixels_.height) continue;
        std::size_t i = static_cast<std::size_t>(sy * pixels_.width + sx) * 4;
        for (int c = 0; c < 3; ++c) out.data[o + c] = pixels_.data[i + c];
      }
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<MonitorInfo> monitors_;
  RgbaImage pixels_;
  std::optional<Error> capture_error_;
  std::vector<std::string> calls_;
};

}  // namespace torvik::platform
