#include "tools/windows/windows_window_manager.h"

#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/screen.h"
#include "platform/window_system.h"
#include "tools/params.h"
#include "tools/tool_result.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::tools::windows {
namespace {

constexpr std::string_view kLogTarget = "torvik::tools::categories::windows::windows_window_manager";

// A name parameter: a string, and with `non_empty` a string with text.
std::optional<std::string> name_param(const json::Json& params, std::string_view key, bool non_empty) {
  auto value = params::optional_string(params, key);
  if (value && non_empty && value->empty()) return std::nullopt;
  return value;
}

std::int32_t int_param(const json::Json& params, std::string_view key, std::int32_t fallback) {
  auto value = params::optional_int(params, key);
  return value ? static_cast<std::int32_t>(*value) : fallback;
}

std::string description_block(std::string_view heading, const WindowInfo& w, bool with_visibility) {
  std::string out =
      fmt::format("{}{}'\n句柄: {}\n位置: ({}, {}, {}, {})\n状态: {}", heading, w.title, w.handle,
                  w.rect.left, w.rect.top, w.rect.right, w.rect.bottom, to_string(w.state));
  if (with_visibility) out += fmt::format("\n可见: {}", w.visible ? "true" : "false");
  return out;
}

std::string error_code_text(std::string_view what, const Error& error) {
  return fmt::format("{} (错误代码: {}): {}", what, error.os_errno(), win32_error_text(error));
}

ToolResult not_found(std::string_view display) {
  return tool_result_error(fmt::format("未找到窗口: '{}'", display));
}

WindowLayout parse_layout(const json::Json& params) {
  std::string text = text::to_lower(params::optional_string(params, "layout").value_or("side_by_side"));
  for (char& c : text) {
    if (c == '-' || c == ' ') c = '_';
  }
  using K = WindowLayout::Kind;
  auto dimension = [&params](std::string_view key) {
    auto value = params::optional_uint(params, key);
    return value ? static_cast<std::uint32_t>(*value) : 2u;
  };
  if (text == "grid" || text == "grid_layout")
    return {K::Grid, dimension("grid_rows"), dimension("grid_cols")};
  if (text == "cascade" || text == "cascading" || text == "stack") return {K::Cascade};
  if (text == "vertical" || text == "vert" || text == "v") return {K::Vertical};
  if (text == "horizontal" || text == "horiz" || text == "h") return {K::Horizontal};
  if (text == "focus" || text == "focused" || text == "main") return {K::Focus};
  return {K::SideBySide};
}

WindowShowState parse_show_state(std::string_view state) {
  const std::string lower = text::to_lower(state);
  if (lower == "minimized" || lower == "minimise" || lower == "min") return WindowShowState::Minimized;
  if (lower == "maximized" || lower == "maximise" || lower == "max") return WindowShowState::Maximized;
  if (lower == "hidden" || lower == "hide") return WindowShowState::Hidden;
  if (lower == "restored" || lower == "restore") return WindowShowState::Restored;
  return WindowShowState::Normal;
}

// The show commands of a state: a hidden window is shown first for the
// states that display it.
Status apply_show_state(WindowHandle window, WindowShowState state) {
  platform::WindowSystem& ws = platform::window_system();
  using platform::ShowCommand;
  switch (state) {
    case WindowShowState::Minimized:
      return ws.show(window, ShowCommand::Minimize);
    case WindowShowState::Hidden:
      return ws.show(window, ShowCommand::Hide);
    case WindowShowState::Maximized:
      if (!ws.is_visible(window)) JUVO_TRY(ws.show(window, ShowCommand::Show));
      return ws.show(window, ShowCommand::Maximize);
    case WindowShowState::Normal:
    case WindowShowState::Restored:
      if (!ws.is_visible(window)) JUVO_TRY(ws.show(window, ShowCommand::Show));
      if (ws.is_minimized(window) || ws.is_maximized(window)) return ws.show(window, ShowCommand::Restore);
      return {};
  }
  return {};
}

}  // namespace

WindowsWindowManagerTool::WindowsWindowManagerTool(ArrangementContext context)
    : context_(std::move(context)) {}

std::string WindowsWindowManagerTool::description() const {
  return "Smart window management with UIAutomation - find windows by description, manage layouts, and control "
         "states";
}

json::Json WindowsWindowManagerTool::parameters() const {
  auto prop = [](std::string_view type, std::string_view description) {
    return json::Json{{"type", type}, {"description", description}};
  };
  json::Json p = json::Json::object();
  p["action"] = {
      {"type", "string"},
      {"enum",
       {"activate", "resize", "change_state", "move_to_position", "list_windows", "tile", "arrange",
        "close"}},
      {"description",
       "Window management action. Each action has specific behavior: activate - bring existing window to foreground "
       "using SetForegroundWindow, restores minimized windows; resize - change window dimensions and position using "
       "SetWindowPos; change_state - modify window state (normal/minimized/maximized/hidden/restored) using "
       "ShowWindow; move_to_position - move window to preset screen positions (center, corners, halves); "
       "list_windows - enumerate all visible windows with titles, handles and positions; tile - auto tile windows in "
       "a grid; arrange - advanced window tiling with multiple layout options (side-by-side, grid, cascade, "
       "vertical, horizontal, focus mode); close - gracefully close a window by sending WM_CLOSE message"}};
  p["window_name"] =
      prop("string",
           "Target window title. Used as fallback when window_handle is not provided. For "
           "single-window actions (activate, resize, change_state, move_to_position, close, find, "
           "find_smart).");
  p["window_handle"] = prop(
      "integer",
      "Window handle (HWND) for precise targeting. Higher priority than window_name — when both are provided, "
      "window_handle is used and window_name is ignored. Recommended when window titles contain special "
      "characters or change dynamically. Get handles from list_windows action.");
  p["window_names"] = {
      {"type", "array"},
      {"items", {{"type", "string"}}},
      {"description",
       "List of window titles for multi-window actions (tile, arrange). Used as fallback when "
       "window_handles is not provided."}};
  p["window_handles"] = {
      {"type", "array"},
      {"items", {{"type", "integer"}}},
      {"description",
       "List of window handles (HWND) for multi-window actions (tile, arrange). Higher priority "
       "than window_names — when both are provided, window_handles is used and window_names is "
       "ignored. Get handles from list_windows action."}};
  p["x"] = prop("integer", "X coordinate (for resize action)");
  p["y"] = prop("integer", "Y coordinate (for resize action)");
  p["width"] = prop("integer", "Window width (for resize action)");
  p["height"] = prop("integer", "Window height (for resize action)");
  p["state"] = {{"type", "string"},
                {"enum", {"normal", "minimized", "maximized", "hidden", "restored"}},
                {"description", "Window state (for change_state action)"}};
  p["position"] = {{"type", "string"},
                   {"enum",
                    {"center", "top_left", "top_right", "bottom_left", "bottom_right", "left_half",
                     "right_half", "top_half", "bottom_half"}},
                   {"description", "Preset position (for move_to_position action)"}};
  p["layout"] = {{"type", "string"},
                 {"enum", {"side_by_side", "grid", "cascade", "vertical", "horizontal", "focus"}},
                 {"description", "Window arrangement layout (for arrange action)"}};
  p["grid_rows"] = {{"type", "integer"}, {"default", 2}, {"description", "Number of rows for grid layout"}};
  p["grid_cols"] = {
      {"type", "integer"}, {"default", 2}, {"description", "Number of columns for grid layout"}};
  return {{"type", "object"}, {"properties", std::move(p)}, {"required", {"action"}}};
}

Result<ToolResult> WindowsWindowManagerTool::execute(const json::Json& params,
                                                     const ToolCallContext& call) const {
  JUVO_TRY(check_stop(call.stop));
  const std::string action = params::optional_string(params, "action").value_or("find");
  log::debug(kLogTarget, "🔧 执行窗口管理工具: {}", action);
  const std::int32_t width = context_.width();
  const std::int32_t height = context_.height();
  const auto handle = params::optional_uint(params, "window_handle");
  const auto window_name = name_param(params, "window_name", true);
  const auto window = name_param(params, "window", true);
  // The display name of the messages.
  const std::string handle_display = handle ? fmt::format("handle:{}", *handle) : std::string();
  const std::string name_display =
      handle ? handle_display : params::optional_string(params, "window_name").value_or("");
  const std::string either_display = handle ? handle_display : window_name.value_or(window.value_or(""));

  // The window of a single-window action by handle, else by name.
  using Lookup = Result<std::optional<WindowInfo>>;
  auto by_handle = [&]() -> std::optional<WindowInfo> {
    return get_window_info(static_cast<WindowHandle>(*handle), width, height);
  };
  auto by_exact = [&](const std::optional<std::string>& name) -> std::optional<WindowInfo> {
    if (handle) return by_handle();
    if (!name) return std::nullopt;
    return find_window_by_exact_title(*name, width, height);
  };
  auto by_enhance = [&]() -> Lookup {
    if (handle) return by_handle();
    const auto& name = window_name ? window_name : window;
    if (!name) return std::optional<WindowInfo>();
    return find_window_by_enhance_name(*name);
  };
  auto allowed = [&](const WindowInfo& w) { return is_window_operation_allowed(context_.policy, w.handle); };

  if (action == "find") {
    auto found = by_enhance();
    if (!found) return tool_result_error("查找窗口失败: " + found.error().message());
    if (!*found) return tool_result_success(fmt::format("未找到窗口: '{}'", name_display));
    return tool_result_success(description_block("🔍 找到窗口: '", **found, true));
  }
  if (action == "find_smart") {
    if (handle) {
      auto found = by_handle();
      if (!found) return tool_result_success(fmt::format("🔍 未找到句柄对应的窗口: {}", *handle));
      return tool_result_success(description_block("🎯 通过句柄找到窗口: '", *found, false));
    }
    const std::string name = window ? *window : params::optional_string(params, "window_name").value_or("");
    auto found = find_window_by_exact_title(name, width, height);
    if (!found) return tool_result_success(fmt::format("🔍 未找到匹配的窗口: '{}'", name));
    return tool_result_success(description_block("🎯 智能找到窗口: '", *found, false));
  }
  if (action == "activate") {
    auto found = by_enhance();
    if (!found) return tool_result_error("查找窗口失败: " + found.error().message());
    if (!*found) return not_found(either_display);
    const WindowInfo& w = **found;
    if (!allowed(w)) return tool_result_error("窗口进程不在白名单中，禁止激活");
    if (w.state == WindowShowState::Hidden) return tool_result_error("❌ 激活窗口失败: 禁止激活隐藏窗口");
    // The accessibility layer has no window pattern here: the window
    // manager restores and activates.
    log::debug(kLogTarget, "UIAutomation set_window_visual_state(normal) failed for '{}': {}", w.title,
               "Element does not support Window pattern");
    platform::WindowSystem& ws = platform::window_system();
    const bool needs_restore = ws.is_minimized(w.handle) || ws.is_maximized(w.handle);
    auto restored = needs_restore ? ws.show(w.handle, platform::ShowCommand::Restore) : Status{};
    log::debug(kLogTarget, "restore_ret: {}", restored ? "ok" : restored.error().message());
    if (auto activated = ws.activate(w.handle); !activated) {
      return tool_result_error("❌ 激活窗口失败: " + error_code_text("激活窗口失败", activated.error()));
    }
    return tool_result_success(fmt::format("✅ 成功激活窗口: '{}'", either_display));
  }
  if (action == "list_windows") {
    auto all = get_all_windows(width, height);
    if (!all) return tool_result_error("获取窗口列表失败: " + all.error().message());
    std::string out = "📋 **所有窗口列表:**\n\n";
    for (std::size_t i = 0; i < all->size(); ++i) {
      const WindowInfo& w = (*all)[i];
      out += fmt::format("{}. **{}** (句柄: {})\n   位置: ({}, {}) 尺寸: {}x{}\n   状态: {}\n\n", i + 1,
                         w.title, w.handle, w.rect.left, w.rect.top,
                         static_cast<std::int64_t>(w.rect.right) - w.rect.left,
                         static_cast<std::int64_t>(w.rect.bottom) - w.rect.top, to_string(w.state));
    }
    out += fmt::format("📊 总计: {} 个可见窗口", all->size());
    return tool_result_success(std::move(out));
  }
  if (action == "tile" || action == "arrange") {
    std::vector<std::string> titles;
    if (const json::Json* handles = params::find(params, "window_handles"); handles && handles->is_array()) {
      for (const json::Json& item : *handles) {
        if (!item.is_number_integer() ||
            (item.is_number_integer() && !item.is_number_unsigned() && item.get<std::int64_t>() < 0))
          continue;
        auto info = get_window_info(static_cast<WindowHandle>(item.get<std::uint64_t>()), width, height);
        if (!info || !allowed(*info)) continue;
        titles.push_back(info->title);
      }
    }
    if (titles.empty())
      titles = params::string_list(params, "window_names").value_or(std::vector<std::string>{});
    if (action == "tile") {
      const WindowOperationResult tiled = tile_windows(titles, context_);
      if (!tiled.success) return tool_result_error("窗口平铺失败: " + tiled.message.value_or(""));
      return tool_result_success(fmt::format("✅ 窗口平铺成功\n影响窗口数: {}", tiled.windows.size()));
    }
    if (titles.empty()) titles = arrangeable_window_titles(context_);
    if (titles.empty()) return tool_result_error("没有找到可排列的窗口");
    const WindowOperationResult arranged = arrange_windows(titles, parse_layout(params), context_);
    if (!arranged.success) return tool_result_error("窗口排列部分失败: " + arranged.message.value_or(""));
    return tool_result_success(fmt::format("✅ 窗口排列成功\n布局: {}\n影响窗口数: {}",
                                           params::optional_string(params, "layout").value_or("side_by_side"),
                                           arranged.windows.size()));
  }
  if (action == "change_state") {
    const std::string state_text = params::optional_string(params, "state").value_or("normal");
    const WindowShowState state = parse_show_state(state_text);
    auto found = by_exact(window_name);
    if (!found) return not_found(name_display);
    if (state != WindowShowState::Minimized && !allowed(*found)) {
      return tool_result_error(state == WindowShowState::Hidden
                                   ? "窗口进程不在白名单中，禁止隐藏"
                                   : "窗口进程不在白名单中，禁止还原/最大化/显示");
    }
    if (auto applied = apply_show_state(found->handle, state); !applied) {
      return tool_result_error("❌ 改变窗口状态失败: " + error_code_text("改变窗口状态失败", applied.error()));
    }
    return tool_result_success(fmt::format("✅ 成功改变窗口状态: '{}' -> {}", name_display, state_text));
  }
  if (action == "close") {
    auto found = by_exact(window_name ? window_name : window);
    if (!found) return not_found(either_display);
    if (!allowed(*found)) return tool_result_error("窗口进程不在白名单中，禁止关闭");
    if (auto closed = platform::window_system().close(found->handle); !closed) {
      return tool_result_error("❌ 关闭窗口失败: " + error_code_text("关闭窗口失败", closed.error()));
    }
    return tool_result_success(fmt::format("✅ 成功关闭窗口: '{}'", either_display));
  }
  if (action == "resize") {
    auto found = by_exact(window_name);
    if (!found) return not_found(name_display);
    if (!allowed(*found)) return tool_result_error("窗口进程不在白名单中，禁止调整");
    const std::int32_t x = int_param(params, "x", 0);
    const std::int32_t y = int_param(params, "y", 0);
    const std::int32_t w = int_param(params, "width", 800);
    const std::int32_t h = int_param(params, "height", 600);
    const WindowOperationResult resized = resize_window(*found, x, y, w, h, width, height);
    if (!resized.success) return tool_result_error("❌ 调整窗口失败: " + resized.message.value_or(""));
    return tool_result_success(
        fmt::format("✅ 成功调整窗口: '{}' -> ({}, {}, {}x{})", name_display, x, y, w, h));
  }
  if (action == "move_to_position") {
    const std::string position = params::optional_string(params, "position").value_or("center");
    auto found = by_exact(window_name);
    if (!found) return not_found(name_display);
    if (!allowed(*found)) return tool_result_error("窗口进程不在白名单中，禁止移动");
    const std::int64_t W = width;
    const std::int64_t H = height;
    struct Box {
      std::int64_t x, y, w, h;
    };
    Box box{(W - 800) / 2, (H - 600) / 2, 800, 600};
    if (position == "top_left") box = {0, 0, 800, 600};
    if (position == "top_right") box = {W - 800, 0, 800, 600};
    if (position == "bottom_left") box = {0, H - 600, 800, 600};
    if (position == "bottom_right") box = {W - 800, H - 600, 800, 600};
    if (position == "left_half") box = {0, 0, W / 2, H};
    if (position == "right_half") box = {W / 2, 0, W / 2, H};
    if (position == "top_half") box = {0, 0, W, H / 2};
    if (position == "bottom_half") box = {0, H / 2, W, H / 2};
    const WindowOperationResult moved =
        resize_window(*found, static_cast<std::int32_t>(context_.screen.left + box.x),
                      static_cast<std::int32_t>(context_.screen.top + box.y),
                      static_cast<std::int32_t>(box.w), static_cast<std::int32_t>(box.h), width, height);
    if (!moved.success) return tool_result_error("❌ 移动窗口失败: " + moved.message.value_or(""));
    return tool_result_success(fmt::format("✅ 成功移动窗口: '{}' -> {}", name_display, position));
  }
  log::warn(kLogTarget, "未知操作: {}", action);
  return tool_result_error("未知操作: " + action);
}

std::shared_ptr<WindowsWindowManagerTool> create_windows_window_manager_tool(WindowPolicy policy) {
  ArrangementContext context;
  context.policy = std::move(policy);
  const WindowRect primary = platform::screen().primary_rect();
  if (primary.right > primary.left && primary.bottom > primary.top) context.screen = primary;
  return std::make_shared<WindowsWindowManagerTool>(std::move(context));
}

}  // namespace torvik::tools::windows
