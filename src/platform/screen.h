#pragma once

// The screen: its monitors and the capture of a rectangle of it as RGBA
// pixels.
//
// Linux: RandR 1.5 monitors in the server's order (the first one counts as
// primary when the server flags none) and the root window's pixels, read
// with MIT-SHM when the server offers it. Without a display: no monitors and
// a capture that fails as Unavailable. Every call is thread-safe.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/window_helpers.h"
#include "utils/result.h"

namespace torvik::platform {

// Pixels, 4 bytes each in the order red, green, blue, alpha, rows top to
// bottom. data.size() == width * height * 4.
struct RgbaImage {
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class Screen {
 public:
  virtual ~Screen() = default;

  // The monitors in the server's order; exactly one is primary when there
  // is any.
  virtual std::vector<MonitorInfo> monitors() = 0;
  // The whole (virtual) screen: the root window; nullopt without a display.
  virtual std::optional<WindowRect> virtual_screen() = 0;
  // The pixels of the rectangle; the part outside the screen stays black
  // (alpha 255). Errors by kind: Unavailable (no display), Io (the image
  // could not be read), Protocol (a pixel format we cannot convert),
  // InvalidArgument (an empty or too large rectangle).
  virtual Result<RgbaImage> capture(std::int32_t x, std::int32_t y, std::int32_t width,
                                    std::int32_t height) = 0;

  // The primary monitor's rectangle; with no monitor, the virtual screen;
  // without a display, an empty rectangle.
  WindowRect primary_rect();
};

// The installed screen (by default the system's).
Screen& screen();
// Installs `screen` (not owned; nullptr restores the system's).
void set_screen(Screen* screen);

}  // namespace torvik::platform
