#pragma once

// Placing several top-level windows at once for windows-window-manager's
// tile and arrange actions: a square-ish grid (tile_windows) and six named
// layouts (arrange_windows), both over the titles they are given, filtered
// by the window policy, each window looked up again by its exact title and
// placed within the primary monitor's rectangle. Also the fallback list of
// the arrange action: the visible, titled, not minimised windows.
//
// Stateless; calls may overlap (their placements then interleave).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/windows/window_policy.h"

namespace torvik::tools::windows {

struct WindowLayout {
  enum class Kind { SideBySide, Grid, Cascade, Vertical, Horizontal, Focus };
  Kind kind = Kind::SideBySide;
  std::uint32_t rows = 2;  // Grid only
  std::uint32_t cols = 2;
  bool operator==(const WindowLayout&) const = default;
};

// "SideBySide", "Grid(2, 3)", "Cascade", ...
std::string to_string(const WindowLayout& layout);

// What the placements work within: the window lists, the screen (the
// primary monitor's rectangle when the tool was built) and the pixels kept
// free at its bottom by arrange_windows.
struct ArrangementContext {
  WindowPolicy policy;
  WindowRect screen{0, 0, 1920, 1080};
  std::int32_t reserved_bottom_margin = 40;

  std::int32_t width() const { return screen.right - screen.left; }
  std::int32_t height() const { return screen.bottom - screen.top; }
};

// Looks `title` up by its exact title and places it at x, y (screen pixels)
// with the given size. Not found: "未找到窗口: {title}".
WindowOperationResult resize_window_by_title(std::string_view title, std::int32_t x, std::int32_t y,
                                             std::int32_t width, std::int32_t height,
                                             const ArrangementContext& context);

// The titles whose windows the policy permits (titles that find no window
// stay); all of them when neither list is in force. `caller` names the
// engine in the debug line of a dropped title.
std::vector<std::string> filter_titles_by_policy(const std::vector<std::string>& titles,
                                                 const ArrangementContext& context, std::string_view caller);

// A grid of ceil(sqrt(n)) columns over the whole screen; a title without a
// window leaves its cell empty. Operation "tile".
WindowOperationResult tile_windows(const std::vector<std::string>& titles, const ArrangementContext& context);

// The layout over the screen less the bottom margin. An empty list answers
// "没有窗口可排列"; Grid rows or columns of 0 count as 1. Operation "arrange".
WindowOperationResult arrange_windows(const std::vector<std::string>& titles, const WindowLayout& layout,
                                      const ArrangementContext& context);

// The titles of the visible top-level windows, topmost first, with a
// non-blank title and a readable rectangle, that are not minimised, not the
// shell's own windows, and whose title holds neither "Program Manager" nor
// "Settings".
std::vector<std::string> arrangeable_window_titles(const ArrangementContext& context);

}  // namespace torvik::tools::windows
