#include "uia/screen_capture.h"

#include <png.h>

#include <charconv>
#include <csetjmp>
#include <limits>
#include <mutex>
#include <string>

#include "platform/environment.h"
#include "platform/screen.h"
#include "utils/text.h"

namespace torvik::uia {
namespace {

std::mutex g_target_mutex;
std::optional<std::int32_t> g_target_index;

std::optional<std::int32_t> monitor_from_environment() {
  std::optional<std::string> value = platform::env::get("JUVO_MONITOR");
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  std::string_view v = text::trim_white_space(*value);
  if (v.empty() || text::equals_ignore_ascii_case(v, "auto") || v == "0") return std::nullopt;
  if (v.starts_with('+')) v.remove_prefix(1);
  std::int32_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n <= 0) return std::nullopt;
  return n;
}

// The text of a failed capture, by the kind of the screen's error.
std::string_view capture_failure_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::Unavailable:
      return "Failed to get desktop DC";
    case ErrorCode::InvalidArgument:
      return "Failed to create bitmap";
    case ErrorCode::Protocol:
      return "Failed to get bitmap bits";
    default:
      return "Failed to copy screen content";
  }
}

struct PngWriter {
  std::vector<std::uint8_t> out;
  std::string error;
};

void png_write(png_structp png, png_bytep data, png_size_t length) {
  auto* writer = static_cast<PngWriter*>(png_get_io_ptr(png));
  writer->out.insert(writer->out.end(), data, data + length);
}

void png_flush(png_structp /*png*/) {}

void png_error_handler(png_structp png, png_const_charp message) {
  auto* writer = static_cast<PngWriter*>(png_get_error_ptr(png));
  writer->error = message != nullptr ? message : "unknown error";
  png_longjmp(png, 1);
}

void png_warning_handler(png_structp /*png*/, png_const_charp /*message*/) {}

// Fills rows [y0, y1) and columns [x0, x1), clipped to the buffer.
void fill_band(std::span<std::uint8_t> buffer, std::int32_t width, std::int64_t x0, std::int64_t x1,
               std::int64_t y0, std::int64_t y1, Rgb rgb) {
  if (width <= 0) return;
  std::int64_t height = static_cast<std::int64_t>(buffer.size() / 4) / width;
  x0 = std::max<std::int64_t>(x0, 0);
  y0 = std::max<std::int64_t>(y0, 0);
  x1 = std::min<std::int64_t>(x1, width);
  y1 = std::min<std::int64_t>(y1, height);
  for (std::int64_t y = y0; y < y1; ++y) {
    for (std::int64_t x = x0; x < x1; ++x) {
      set_pixel_rgb(buffer, width, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), rgb);
    }
  }
}

}  // namespace

void set_target_monitor_index(std::optional<std::int32_t> index) {
  std::lock_guard lock(g_target_mutex);
  g_target_index = index;
}

std::optional<std::int32_t> get_target_monitor_index() {
  {
    std::lock_guard lock(g_target_mutex);
    if (g_target_index) return g_target_index;
  }
  return monitor_from_environment();
}

std::optional<ScreenRect> get_monitor_rect(std::int32_t n) {
  if (n < 1) return std::nullopt;
  std::vector<platform::MonitorInfo> monitors = platform::list_monitors();
  if (static_cast<std::size_t>(n) > monitors.size()) return std::nullopt;
  return monitors[static_cast<std::size_t>(n) - 1].rect;
}

ScreenRect get_primary_screen_rect() {
  // On Windows the primary monitor always starts at the origin; on X it may
  // not, so its own rectangle is used.
  return platform::screen().primary_rect();
}

Result<std::vector<std::uint8_t>> capture_target_monitor_png() {
  std::optional<ScreenRect> rect;
  if (std::optional<std::int32_t> index = get_target_monitor_index()) rect = get_monitor_rect(*index);
  JUVO_ASSIGN_OR_RETURN(ScreenCapture capture,
                        capture_monitor_region(rect.value_or(get_primary_screen_rect())));
  return encode_rgba_png(capture);
}

Result<ScreenCapture> capture_monitor_region(const ScreenRect& rect) {
  std::int64_t width = static_cast<std::int64_t>(rect.right) - rect.left;
  std::int64_t height = static_cast<std::int64_t>(rect.bottom) - rect.top;
  if (width < 1 || height < 1 || width > std::numeric_limits<std::int32_t>::max() ||
      height > std::numeric_limits<std::int32_t>::max()) {
    return failf(ErrorCode::InvalidArgument, "Invalid monitor dimensions: {}x{}", width, height);
  }
  return capture_screen_rgba(rect.left, rect.top, static_cast<std::int32_t>(width),
                             static_cast<std::int32_t>(height));
}

Result<ScreenCapture> capture_screen_rgba(std::int32_t x, std::int32_t y, std::int32_t width,
                                          std::int32_t height) {
  auto pixels = platform::screen().capture(x, y, width, height);
  if (!pixels)
    return fail(Error(pixels.error().code(), std::string(capture_failure_text(pixels.error().code()))));
  return ScreenCapture{std::move(pixels->data), pixels->width, pixels->height};
}

Result<std::vector<std::uint8_t>> encode_rgba_png(const ScreenCapture& capture) {
  std::uint64_t expected = static_cast<std::uint64_t>(capture.width) * capture.height * 4;
  if (capture.data.size() != expected) {
    return failf(ErrorCode::InvalidArgument, "像素数据长度不匹配: 期望 {} 字节，实际 {} 字节", expected,
                 capture.data.size());
  }
  if (capture.width > PNG_UINT_31_MAX || capture.height > PNG_UINT_31_MAX) {
    return fail(ErrorCode::InvalidArgument, "无法创建RGBA图像缓冲区");
  }
  PngWriter writer;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer, png_error_handler, png_warning_handler);
  if (png == nullptr) return fail(ErrorCode::Other, "PNG编码失败: out of memory");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return fail(ErrorCode::Other, "PNG编码失败: out of memory");
  }
  // libpng reports its errors by a long jump back to here; nothing with a
  // destructor is created between this point and the jump.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return failf(ErrorCode::Other, "PNG编码失败: {}", writer.error);
  }
  png_set_write_fn(png, &writer, png_write, png_flush);
  png_set_IHDR(png, info, capture.width, capture.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Level 1 and the Sub filter alone: trying every filter on every row
  // doubled the encoding time of a 4K capture (about 300 ms against 145 ms)
  // for a file about a fifth smaller.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_write_info(png, info);
  const std::size_t stride = static_cast<std::size_t>(capture.width) * 4;
  for (std::uint32_t row = 0; row < capture.height; ++row) {
    png_write_row(png, capture.data.data() + row * stride);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(writer.out);
}

void set_pixel_rgb(std::span<std::uint8_t> buffer, std::int32_t width, std::int32_t x, std::int32_t y,
                   Rgb rgb) {
  if (x < 0 || y < 0 || x >= width) return;
  // 64-bit arithmetic: a 32-bit index overflows on large coordinates and
  // can come out negative or land inside the buffer.
  std::int64_t height = static_cast<std::int64_t>(buffer.size() / 4) / width;
  if (y >= height) return;
  std::int64_t index = (static_cast<std::int64_t>(y) * width + x) * 4;
  if (index < 0 || static_cast<std::uint64_t>(index) + 3 >= buffer.size()) return;
  auto i = static_cast<std::size_t>(index);
  buffer[i] = rgb[0];
  buffer[i + 1] = rgb[1];
  buffer[i + 2] = rgb[2];
  buffer[i + 3] = 255;
}

void draw_thick_line(std::span<std::uint8_t> buffer, std::int32_t width, std::int32_t x0, std::int32_t y0,
                     std::int32_t x_end, std::int32_t y_end, std::int32_t thickness, Rgb rgb,
                     bool horizontal) {
  if (thickness <= 0) return;
  if (horizontal) {
    fill_band(buffer, width, x0, x_end, y0, static_cast<std::int64_t>(y0) + thickness, rgb);
  } else {
    fill_band(buffer, width, x0, static_cast<std::int64_t>(x0) + thickness, y0, y_end, rgb);
  }
}

void draw_horizontal_edge(std::span<std::uint8_t> buffer, std::int32_t width, std::int32_t x0,
                          std::int32_t x_end, std::int32_t y, std::int32_t thickness, Rgb rgb) {
  draw_thick_line(buffer, width, x0, y, x_end, y, thickness, rgb, true);
}

void draw_vertical_edge(std::span<std::uint8_t> buffer, std::int32_t width, std::int32_t x, std::int32_t y0,
                        std::int32_t y_end, std::int32_t thickness, Rgb rgb) {
  draw_thick_line(buffer, width, x, y0, x, y_end, thickness, rgb, false);
}

}  // namespace torvik::uia
