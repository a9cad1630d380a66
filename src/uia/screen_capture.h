#pragma once

// The target monitor that screenshots and coordinate clicks refer to, the
// capture of a screen rectangle as RGBA pixels, their PNG encoding, and the
// pixel primitives that draw boxes into a capture before it is encoded.
//
// The target monitor is a process-wide setting (thread-safe); captures run
// on the calling thread through the platform's screen.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/window_helpers.h"
#include "utils/result.h"

namespace torvik::uia {

// left, top, right, bottom in virtual-screen pixels.
using ScreenRect = platform::WindowRect;

// The pixels of one capture: 4 bytes each (red, green, blue, alpha), rows
// top to bottom; data.size() == width * height * 4.
struct ScreenCapture {
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

using Rgb = std::array<std::uint8_t, 3>;

// Stores the target monitor (1-based; nullopt: automatic).
void set_target_monitor_index(std::optional<std::int32_t> index);

// The stored monitor number; when none is stored, the JUVO_MONITOR
// variable (blank, "auto", "0", a number below 1 or no number: none).
std::optional<std::int32_t> get_target_monitor_index();

// The full area of monitor `n` (1-based, in the platform's order); nullopt
// below 1 or beyond the last monitor.
std::optional<ScreenRect> get_monitor_rect(std::int32_t n);

// The primary monitor's rectangle.
ScreenRect get_primary_screen_rect();

// A PNG of the target monitor (the primary screen when there is no target
// or it does not exist).
Result<std::vector<std::uint8_t>> capture_target_monitor_png();

// The pixels of `rect`: "Invalid monitor dimensions: {w}x{h}" when it is
// empty.
Result<ScreenCapture> capture_monitor_region(const ScreenRect& rect);

// The pixels of a screen rectangle; the part outside the screen is black.
// Every pixel has alpha 255. Errors: "Failed to get desktop DC" (no
// display), "Failed to create bitmap" (a rectangle that cannot be held),
// "Failed to copy screen content" (the image could not be read), "Failed to
// get bitmap bits" (a pixel format that cannot be converted).
Result<ScreenCapture> capture_screen_rgba(std::int32_t x, std::int32_t y, std::int32_t width,
                                          std::int32_t height);

// The capture as PNG: RGBA, 8 bits a channel, fast compression, adaptive
// row filters.
Result<std::vector<std::uint8_t>> encode_rgba_png(const ScreenCapture& capture);

// Pixel primitives over an RGBA buffer of rows `width` pixels wide. Pixels
// outside the buffer are skipped silently.
void set_pixel_rgb(std::span<std::uint8_t> buffer, std::int32_t width, std::int32_t x, std::int32_t y,
                   Rgb rgb);
// Horizontal: rows y0 .. y0+thickness-1, columns x0 .. x_end-1 (y_end
// unused). Vertical: columns x0 .. x0+thickness-1, rows y0 .. y_end-1 (x_end
// unused).
void draw_thick_line(std::span<std::uint8_t> buffer, std::int32_t width, std::int32_t x0, std::int32_t y0,
                     std::int32_t x_end, std::int32_t y_end, std::int32_t thickness, Rgb rgb,
                     bool horizontal);
void draw_horizontal_edge(std::span<std::uint8_t> buffer, std::int32_t width, std::int32_t x0,
                          std::int32_t x_end, std::int32_t y, std::int32_t thickness, Rgb rgb);
void draw_vertical_edge(std::span<std::uint8_t> buffer, std::int32_t width, std::int32_t x, std::int32_t y0,
                        std::int32_t y_end, std::int32_t thickness, Rgb rgb);

}  // namespace torvik::uia
