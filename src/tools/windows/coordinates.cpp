#include "tools/windows/coordinates.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/screen.h"
#include "uia/element_finder.h"
#include "uia/screen_capture.h"
#include "uia/visual_llm_client.h"
#include "utils/log.h"

namespace torvik::tools::windows {
namespace {

constexpr std::string_view kLogTarget = "torvik::tools::categories::windows::coordinates";

// Components beyond this are far off every screen; keeping them here keeps
// the 64-bit products of the mappings from overflowing.
constexpr std::int64_t kComponentLimit = 1'000'000'000;

std::int32_t saturate_i32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

std::int32_t scale_to_pixel(std::int32_t size, std::int64_t component) {
  float fraction = static_cast<float>(std::clamp<std::int64_t>(component, 0, 1000)) / 1000.0f;
  float scaled = std::round(static_cast<float>(size) * fraction);
  std::int64_t pixel = 0;
  if (std::isnan(scaled)) {
    pixel = 0;
  } else if (scaled >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) {
    pixel = std::numeric_limits<std::int32_t>::max();
  } else if (scaled <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) {
    pixel = std::numeric_limits<std::int32_t>::min();
  } else {
    pixel = static_cast<std::int64_t>(scaled);
  }
  if (pixel < 0) pixel = 0;
  if (pixel > static_cast<std::int64_t>(size) - 1) pixel = static_cast<std::int64_t>(size) - 1;
  return static_cast<std::int32_t>(pixel);
}

std::int32_t absolute_component(std::int32_t value, std::int32_t origin, std::int64_t extent) {
  if (extent < 2) return 0;
  std::int64_t scaled = (static_cast<std::int64_t>(value) - origin) * 65535 / (extent - 1);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(scaled, 0, 65535));
}

}  // namespace

std::string coordinate_item_type() {
  return uia::visual_llm_uses_normalized_coordinates() ? "number" : "integer";
}

std::string coordinate_item_description() {
  return uia::visual_llm_uses_normalized_coordinates() ? "Normalized coordinate component (float 0.0-1.0)"
                                                       : "Normalized coordinate component (0-1000)";
}

std::string coordinate_property_description(std::string_view prefix) {
  std::string_view range = uia::visual_llm_uses_normalized_coordinates() ? "0.0-1.0" : "0-1000";
  return fmt::format("{} as [x, y], both normalized to {} from the left/top of the screen.", prefix, range);
}

json::Json coordinate_array_property(std::string_view prefix) {
  return {{"type", "array"},
          {"items", {{"type", coordinate_item_type()}, {"description", coordinate_item_description()}}},
          {"minItems", 2},
          {"maxItems", 2},
          {"description", coordinate_property_description(prefix)}};
}

std::optional<std::int64_t> coordinate_component(const json::Json& value) {
  if (!value.is_string()) return uia::json_number_to_i64(value);
  // A short text only: a number is a few characters.
  constexpr std::size_t kLongest = 64;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() > kLongest) return std::nullopt;
  const json::Json number = json::Json::parse(text, nullptr, false);
  if (!number.is_number()) return std::nullopt;
  return uia::json_number_to_i64(number);
}

PixelPoint normalized_to_rect_pixel(const WindowRect& rect, std::int64_t x, std::int64_t y) {
  const std::int64_t width = static_cast<std::int64_t>(rect.right) - rect.left;
  const std::int64_t height = static_cast<std::int64_t>(rect.bottom) - rect.top;
  x = std::clamp(x, -kComponentLimit, kComponentLimit);
  y = std::clamp(y, -kComponentLimit, kComponentLimit);
  // The far edge is the last pixel of the rectangle, not the first beyond
  // it (that of the monitor next to it).
  auto along = [](std::int64_t origin, std::int64_t extent, std::int64_t component) {
    const std::int64_t pixel = origin + component * extent / 1000;
    return saturate_i32(component == 1000 && extent > 0 ? pixel - 1 : pixel);
  };
  return {along(rect.left, width, x), along(rect.top, height, y)};
}

PixelPoint normalized_to_monitor_pixel(std::int64_t x, std::int64_t y) {
  std::optional<WindowRect> rect;
  if (auto index = uia::get_target_monitor_index()) rect = uia::get_monitor_rect(*index);
  if (!rect) rect = uia::get_primary_screen_rect();
  return normalized_to_rect_pixel(*rect, x, y);
}

PixelPoint normalized_to_pixels(std::int32_t width, std::int32_t height, std::int64_t x, std::int64_t y) {
  return {scale_to_pixel(width, x), scale_to_pixel(height, y)};
}

std::optional<WindowRect> get_virtual_screen_rect() { return platform::screen().virtual_screen(); }

PixelPoint clamp_to_rect(const WindowRect& rect, std::int32_t x, std::int32_t y) {
  if (rect.right <= rect.left || rect.bottom <= rect.top) return {x, y};
  return {std::clamp(x, rect.left, rect.right - 1), std::clamp(y, rect.top, rect.bottom - 1)};
}

PixelPoint clamp_to_virtual_screen(std::int32_t x, std::int32_t y) {
  auto rect = get_virtual_screen_rect();
  if (!rect) return {x, y};
  return clamp_to_rect(*rect, x, y);
}

std::pair<std::int32_t, std::int32_t> absolute_input_coords(const WindowRect& rect, std::int32_t x,
                                                            std::int32_t y) {
  return {absolute_component(x, rect.left, static_cast<std::int64_t>(rect.right) - rect.left),
          absolute_component(y, rect.top, static_cast<std::int64_t>(rect.bottom) - rect.top)};
}

std::pair<std::int32_t, std::int32_t> to_absolute_input_coords(std::int32_t x, std::int32_t y) {
  auto rect = get_virtual_screen_rect();
  if (!rect) return {0, 0};
  return absolute_input_coords(*rect, x, y);
}

Status move_pointer_absolute(std::int32_t x, std::int32_t y) {
  PixelPoint point = clamp_to_virtual_screen(x, y);
  auto [ax, ay] = to_absolute_input_coords(point.x, point.y);
  log::debug(kLogTarget, "SendInput: Moving to ({},{}) -> normalized ({},{})", point.x, point.y, ax, ay);
  platform::InputEvent move = platform::InputEvent::move(point.x, point.y);
  if (auto sent = platform::input_device().send(std::span(&move, 1)); !sent) {
    log::debug(kLogTarget, "SendInput move failed: {}", sent.error().to_string());
    return fail(Error(sent.error().code(), "SendInput failed for mouse move", sent.error().os_errno()));
  }
  log::debug(kLogTarget, "SendInput move successful");
  return {};
}

Error send_input_error(const Error& error, std::size_t count) {
  return Error(
      error.code(),
      fmt::format("SendInput失败: inserted 0/{} (last_error=WIN32_ERROR({}))", count, error.os_errno()),
      error.os_errno());
}

Status send_inputs(std::span<const platform::InputEvent> events) {
  if (auto sent = platform::input_device().send(events); !sent)
    return fail(send_input_error(sent.error(), events.size()));
  return {};
}

}  // namespace torvik::tools::windows
