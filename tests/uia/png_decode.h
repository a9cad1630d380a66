#pragma once

// Decodes a PNG back into RGBA pixels with libpng, for checking encoded
// captures.

#include <png.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "uia/screen_capture.h"

namespace torvik::uia {

inline std::optional<ScreenCapture> decode_png(const std::vector<std::uint8_t>& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  ScreenCapture out;
  out.width = image.width;
  out.height = image.height;
  out.data.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data.data(), 0, nullptr)) return std::nullopt;
  return out;
}

inline std::array<std::uint8_t, 4> pixel_at(const ScreenCapture& c, std::uint32_t x, std::uint32_t y) {
  std::size_t i = (static_cast<std::size_t>(y) * c.width + x) * 4;
  return {c.data[i], c.data[i + 1], c.data[i + 2], c.data[i + 3]};
}

}  // namespace torvik::uia
