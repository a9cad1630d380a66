#include "tools/windows/window_arrangement.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/window_system.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::tools::windows {
namespace {

constexpr std::string_view kLogTarget = "torvik::tools::categories::windows::windows_window_manager";

std::int32_t to_i32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// A placement relative to the screen's origin.
WindowOperationResult place(std::string_view title, std::int64_t x, std::int64_t y, std::int64_t width,
                            std::int64_t height, const ArrangementContext& context) {
  return resize_window_by_title(title, to_i32(context.screen.left + x), to_i32(context.screen.top + y),
                                to_i32(width), to_i32(height), context);
}

bool policy_in_force(const WindowPolicy& policy) {
  return (policy.whitelist.enabled && !policy.whitelist.processes.empty()) ||
         (policy.blacklist.enabled && !policy.blacklist.processes.empty());
}

}  // namespace

std::string to_string(const WindowLayout& layout) {
  switch (layout.kind) {
    case WindowLayout::Kind::SideBySide:
      return "SideBySide";
    case WindowLayout::Kind::Grid:
      return fmt::format("Grid({}, {})", layout.rows, layout.cols);
    case WindowLayout::Kind::Cascade:
      return "Cascade";
    case WindowLayout::Kind::Vertical:
      return "Vertical";
    case WindowLayout::Kind::Horizontal:
      return "Horizontal";
    case WindowLayout::Kind::Focus:
      return "Focus";
  }
  return "SideBySide";
}

WindowOperationResult resize_window_by_title(std::string_view title, std::int32_t x, std::int32_t y,
                                             std::int32_t width, std::int32_t height,
                                             const ArrangementContext& context) {
  auto found = find_window_by_exact_title(title, context.width(), context.height());
  if (!found) {
    WindowOperationResult result;
    result.operation = "resize";
    result.message = fmt::format("未找到窗口: {}", title);
    return result;
  }
  return resize_window(*found, x, y, width, height, context.width(), context.height());
}

std::vector<std::string> filter_titles_by_policy(const std::vector<std::string>& titles,
                                                 const ArrangementContext& context, std::string_view caller) {
  if (!policy_in_force(context.policy)) return titles;
  std::vector<std::string> kept;
  for (const std::string& title : titles) {
    auto found = find_window_by_exact_title(title, context.width(), context.height());
    if (found && !is_window_operation_allowed(context.policy, found->handle)) {
      log::debug(kLogTarget, "{}: 跳过受限窗口 '{}'", caller, title);
      continue;
    }
    kept.push_back(title);
  }
  return kept;
}

WindowOperationResult tile_windows(const std::vector<std::string>& titles,
                                   const ArrangementContext& context) {
  WindowOperationResult result;
  result.operation = "tile";
  const std::vector<std::string> kept = filter_titles_by_policy(titles, context, "tile_windows");
  const std::size_t n = kept.size();
  if (n == 0) {
    result.message = "没有提供窗口名称";
    return result;
  }
  const auto cols =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(std::sqrt(static_cast<float>(n)))));
  const auto rows = static_cast<std::int64_t>(std::ceil(static_cast<float>(n) / static_cast<float>(cols)));
  const std::int64_t cell_width = context.width() / cols;
  const std::int64_t cell_height = context.height() / rows;
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!find_window_by_exact_title(kept[i], context.width(), context.height())) continue;
    const auto index = static_cast<std::int64_t>(i);
    WindowOperationResult placed = place(kept[i], cell_width * (index % cols), cell_height * (index / cols),
                                         cell_width, cell_height, context);
    any = any || placed.success;
    result.windows.insert(result.windows.end(), placed.windows.begin(), placed.windows.end());
  }
  result.success = any;
  if (!any) result.message = "所有窗口平铺操作都失败";
  return result;
}

WindowOperationResult arrange_windows(const std::vector<std::string>& titles, const WindowLayout& layout,
                                      const ArrangementContext& context) {
  if (layout.kind == WindowLayout::Kind::Horizontal) {
    return arrange_windows(titles, WindowLayout{WindowLayout::Kind::SideBySide}, context);
  }
  WindowOperationResult result;
  result.operation = "arrange";
  const std::vector<std::string> kept = filter_titles_by_policy(titles, context, "arrange_windows");
  const auto n = static_cast<std::int64_t>(kept.size());
  if (n == 0) {
    result.message = "没有窗口可排列";
    return result;
  }
  const std::int64_t w = context.width();
  const std::int64_t u = static_cast<std::int64_t>(context.height()) - context.reserved_bottom_margin;
  bool any = false;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string& title = kept[static_cast<std::size_t>(i)];
    WindowOperationResult placed;
    switch (layout.kind) {
      case WindowLayout::Kind::SideBySide:
      case WindowLayout::Kind::Horizontal:
        placed = place(title, i * (w / n), 0, w / n, u, context);
        break;
      case WindowLayout::Kind::Grid: {
        const std::int64_t rows = std::max<std::uint32_t>(layout.rows, 1);
        const std::int64_t cols = std::max<std::uint32_t>(layout.cols, 1);
        const std::int64_t cw = w / cols;
        const std::int64_t ch = u / rows;
        placed = place(title, (i % cols) * cw, (i / cols) * ch, cw, ch, context);
        break;
      }
      case WindowLayout::Kind::Cascade:
        placed = place(title, 30 * i, 30 * i, (3 * w) / 4, (3 * u) / 4, context);
        break;
      case WindowLayout::Kind::Vertical:
        placed = place(title, 0, i * (u / n), w, u / n, context);
        break;
      case WindowLayout::Kind::Focus: {
        const float main = static_cast<float>(w) * 0.7f;
        const std::int64_t m = main >= static_cast<float>(std::numeric_limits<std::int32_t>::max())
                                   ? std::numeric_limits<std::int32_t>::max()
                                   : static_cast<std::int64_t>(main);
        if (i == 0) {
          placed = place(title, 0, 0, m, u, context);
        } else {
          const std::int64_t side_height = u / (n - 1);
          placed = place(title, m, (i - 1) * side_height, w - m, side_height, context);
        }
        break;
      }
    }
    if (placed.success) {
      any = true;
      result.windows.insert(result.windows.end(), placed.windows.begin(), placed.windows.end());
    }
  }
  result.success = any;
  if (!any) result.message = "所有窗口排列操作都失败";
  return result;
}

std::vector<std::string> arrangeable_window_titles(const ArrangementContext& context) {
  platform::WindowSystem& ws = platform::window_system();
  std::vector<std::string> titles;
  for (WindowHandle window : ws.list_windows()) {
    if (!ws.is_visible(window) || ws.is_shell_window(window)) continue;
    const std::string title = ws.window_title(window);
    if (text::trim_white_space(title).empty()) continue;
    if (!ws.window_rect(window)) continue;
    if (title.find("Program Manager") != std::string::npos || title.find("Settings") != std::string::npos)
      continue;
    if (build_window_info(window, context.width(), context.height()).state == WindowShowState::Minimized)
      continue;
    titles.push_back(title);
  }
  return titles;
}

}  // namespace torvik::tools::windows
