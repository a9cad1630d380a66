#pragma once

// Screen positions of the pointer tools (windows-click, windows-scrape,
// windows-drag, windows-scroll): the normalized scales the model uses, the
// schema fragments that describe a coordinate pair, the mappings from
// thousandths of the screen to pixels, the clamp into the virtual screen,
// the 0..65535 absolute units of an absolute pointer move, and the sending
// of a prepared batch of input events.
//
// The model never sees pixels: it gives positions measured in thousandths
// of the target monitor from its left and top edge (or fractions 0.0-1.0,
// read into thousandths). A pixel is clamped into the virtual screen just
// before it is sent; a batch is sent as one flushed group of events.
//
// Stateless apart from the screen geometry they read; thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/input.h"
#include "platform/window_helpers.h"
#include "utils/json.h"
#include "utils/result.h"

namespace torvik::tools::windows {

using platform::WindowRect;

// A point in virtual-screen pixels.
struct PixelPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PixelPoint&) const = default;
};

// Schema fragments of a coordinate array, on the scale the visual model in
// use reads (asked afresh on every call): "number" / "integer";
// "Normalized coordinate component (float 0.0-1.0)" / "(0-1000)"; the
// prefix followed by " as [x, y], both normalized to 0.0-1.0 from the
// left/top of the screen." / "... 0-1000 ...".
std::string coordinate_item_type();
std::string coordinate_item_description();
std::string coordinate_property_description(std::string_view prefix);
// The array property made of the three fragments: type "array", items
// {type, description}, minItems 2, maxItems 2, the description.
json::Json coordinate_array_property(std::string_view prefix);

// A coordinate component as the model gave it: a JSON number, or a string
// that holds one JSON number ("700", " 0.5 "), read as
// uia::json_number_to_i64 reads that number; nullopt for anything else
// (callers count it as 0).
std::optional<std::int64_t> coordinate_component(const json::Json& value);

// The pixel of a point in thousandths of `rect`: left + x * width / 1000,
// top + y * height / 1000, truncating toward zero; the far edge (1000) is
// the rectangle's last pixel. Not clamped otherwise, so 1500 lies half a
// rectangle beyond the right edge.
PixelPoint normalized_to_rect_pixel(const WindowRect& rect, std::int64_t x, std::int64_t y);

// normalized_to_rect_pixel over the target monitor, or over the primary
// monitor when there is no target or the number names no monitor.
PixelPoint normalized_to_monitor_pixel(std::int64_t x, std::int64_t y);

// The pixel of a point in thousandths of a width x height area at the
// origin: each component clamped to 0..1000, scaled in single precision,
// rounded half away from zero, then kept in 0..size-1 (a size of 0 gives -1).
PixelPoint normalized_to_pixels(std::int32_t width, std::int32_t height, std::int64_t x, std::int64_t y);

// The virtual screen (the root window); nullopt without a display.
std::optional<WindowRect> get_virtual_screen_rect();

// The point kept inside `rect` (x in [left, right-1], y in [top, bottom-1]);
// an empty rectangle leaves the point unchanged.
PixelPoint clamp_to_rect(const WindowRect& rect, std::int32_t x, std::int32_t y);
// clamp_to_rect over the virtual screen; unchanged without a display.
PixelPoint clamp_to_virtual_screen(std::int32_t x, std::int32_t y);

// The 0..65535 pair of an absolute move over `rect`:
// (x - left) * 65535 / (width - 1), truncating, then kept in 0..65535; 0 in a
// direction whose extent is below 2 pixels.
std::pair<std::int32_t, std::int32_t> absolute_input_coords(const WindowRect& rect, std::int32_t x,
                                                            std::int32_t y);
// absolute_input_coords over the virtual screen ((0, 0) without a display).
std::pair<std::int32_t, std::int32_t> to_absolute_input_coords(std::int32_t x, std::int32_t y);

// Moves the pointer to the clamped point in one batch; fails with "SendInput
// failed for mouse move" (the cause's kind kept) when the input cannot be
// sent.
Status move_pointer_absolute(std::int32_t x, std::int32_t y);

// Sends the events as one batch. A batch the input device refuses fails
// with "SendInput失败: inserted 0/{n} (last_error=WIN32_ERROR({errno}))", the
// error's kind kept.
Status send_inputs(std::span<const platform::InputEvent> events);
// That error for a batch of `count` events the device refused with `error`.
Error send_input_error(const Error& error, std::size_t count);

}  // namespace torvik::tools::windows
