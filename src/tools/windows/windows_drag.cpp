#include "tools/windows/windows_drag.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/screen.h"
#include "platform/window_system.h"
#include "tools/params.h"
#include "tools/tool_result.h"
#include "tools/windows/windows_click.h"
#include "uia/element_finder.h"
#include "uia/visual_llm_client.h"
#include "utils/log.h"

namespace torvik::tools::windows {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "torvik::tools::categories::windows::windows_drag";
constexpr std::string_view kFailurePrefix = "拖拽操作失败: ";

// A coordinate cut toward zero and kept within 32 bits; NaN gives 0.
std::int32_t saturate(double value) {
  if (std::isnan(value)) return 0;
  value = std::trunc(value);
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

double ease(DragAnimation animation, double t) {
  switch (animation) {
    case DragAnimation::Linear:
      return t;
    case DragAnimation::EaseInOut:
      return t < 0.5 ? 2 * t * t : (4 - 2 * t) * t - 1;
    case DragAnimation::Spring: {
      // A damped oscillation that overshoots a little and settles: two full
      // swings, decaying fast enough to end within a quarter percent.
      if (t >= 1.0) return 1.0;
      constexpr double kOmega = 4 * std::numbers::pi;
      constexpr double kDamping = 6.0;
      return std::clamp(1 - std::cos(kOmega * t) * std::exp(-kDamping * t), 0.0, 1.0);
    }
    case DragAnimation::Bezier:
      break;
  }
  return t;
}

platform::MouseButton mouse_button(DragButton button) {
  switch (button) {
    case DragButton::Right:
      return platform::MouseButton::Right;
    case DragButton::Middle:
      return platform::MouseButton::Middle;
    case DragButton::Left:
      break;
  }
  return platform::MouseButton::Left;
}

std::string_view button_name(DragButton button) {
  switch (button) {
    case DragButton::Right:
      return "right";
    case DragButton::Middle:
      return "middle";
    case DragButton::Left:
      break;
  }
  return "left";
}

// A JSON integer (other values count as absent) that is not negative, kept
// within `max`.
std::optional<std::uint32_t> bounded_uint(const json::Json& params, std::string_view key, std::uint32_t max) {
  auto value = params::optional_int(params, key);
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(*value, max));
}

std::string point_text(PixelPoint p) { return fmt::format("({}, {})", p.x, p.y); }

PixelPoint centre(const uia::ElementWrapper& element) {
  const auto& r = element.info.bounding_rect;
  return {r.x + r.width / 2, r.y + r.height / 2};
}

std::string done_text(std::string_view label, const DragResult& result) {
  return fmt::format("✅ {}\n位置: ({},{}) → ({},{})\n用时: {}ms, 步骤: {}", label, result.start.x,
                     result.start.y, result.end.x, result.end.y, result.elapsed.count(), result.point_count);
}

enum class AppType { Drawing, TextEditor, Browser, Office, Other };

std::string_view to_string(AppType type) {
  switch (type) {
    case AppType::Drawing:
      return "Drawing";
    case AppType::TextEditor:
      return "TextEditor";
    case AppType::Browser:
      return "Browser";
    case AppType::Office:
      return "Office";
    case AppType::Other:
      break;
  }
  return "Other";
}

// Logs the foreground window and the mapping of the two points; the canvas
// guess by the window's kind is shown, not used.
void log_mapping(std::int64_t fx, std::int64_t fy, std::int64_t tx, std::int64_t ty, PixelPoint from,
                 PixelPoint to) {
  auto& ws = platform::window_system();
  const auto window = ws.foreground_window();
  auto rect = window ? ws.window_rect(*window) : Result<WindowRect>(fail(ErrorCode::NotFound, "no window"));
  if (!window || !rect) {
    log::info(kLogTarget, "📐 无上下文智能映射: ({}, {}) -> ({}, {})", fx, fy, from.x, from.y);
    return;
  }
  const std::string title = ws.window_title(*window);
  const std::string lower = text::to_lower(title);
  auto has = [&lower](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
  };
  const std::int32_t width = rect->right - rect->left;
  const std::int32_t height = rect->bottom - rect->top;
  AppType type = AppType::Other;
  WindowRect canvas{0, 0, width, height};  // x, y, width, height
  if (has({"paint", "photoshop", "画图"})) {
    type = AppType::Drawing;
    canvas = {0, 175, width, height - 200};
  } else if (has({"notepad", "code", "记事本"})) {
    type = AppType::TextEditor;
    canvas = {0, 50, width, height - 75};
  } else if (has({"chrome", "firefox", "edge"})) {
    type = AppType::Browser;
    canvas = {0, 100, width, height - 100};
  } else if (has({"word", "excel", "powerpoint"})) {
    type = AppType::Office;
    canvas = {0, 150, width, height - 150};
  }
  log::info(kLogTarget, "🎯 当前窗口: {} 位置: ({}, {}) 尺寸: {}x{}", title, rect->left, rect->top, width,
            height);
  log::info(
      kLogTarget,
      "📐 智能坐标映射开始:\n  窗口位置: ({}, {})\n  工作区: ({}, {}, {}, {})\n  画布起始位置: ({}, {})\n  起点映射: "
      "({}, {}) -> ({}, {})\n  终点映射: ({}, {}) -> ({}, {})\n  应用类型: {}",
      rect->left, rect->top, canvas.left, canvas.top, canvas.right, canvas.bottom, rect->left + canvas.left,
      rect->top + canvas.top, fx, fy, from.x, from.y, tx, ty, to.x, to.y, to_string(type));
}

}  // namespace

DragAnimation parse_drag_animation(std::string_view text) {
  if (text == "linear") return DragAnimation::Linear;
  if (text == "bezier") return DragAnimation::Bezier;
  if (text == "spring") return DragAnimation::Spring;
  return DragAnimation::EaseInOut;
}

DragButton parse_drag_button(std::string_view text) {
  if (text == "right") return DragButton::Right;
  if (text == "middle") return DragButton::Middle;
  return DragButton::Left;
}

std::vector<PixelPoint> drag_path(PixelPoint start, PixelPoint end, std::uint32_t steps,
                                  DragAnimation animation) {
  steps = std::max<std::uint32_t>(steps, 1);
  std::vector<PixelPoint> path;
  path.reserve(steps + 1);
  const double dx = static_cast<double>(end.x) - start.x;
  const double dy = static_cast<double>(end.y) - start.y;
  // The Bézier control point lies midway, 50 pixels above the higher end.
  const double cx = static_cast<double>((static_cast<std::int64_t>(start.x) + end.x) / 2);
  const double cy = static_cast<double>(std::min(start.y, end.y)) - 50;
  for (std::uint32_t i = 0; i <= steps; ++i) {
    const double t = static_cast<double>(i) / steps;
    if (animation == DragAnimation::Bezier) {
      const double u = 1 - t;
      path.push_back({saturate(u * u * start.x + 2 * u * t * cx + t * t * end.x),
                      saturate(u * u * start.y + 2 * u * t * cy + t * t * end.y)});
    } else {
      const double e = ease(animation, t);
      path.push_back({saturate(start.x + static_cast<double>(saturate(e * dx))),
                      saturate(start.y + static_cast<double>(saturate(e * dy)))});
    }
  }
  return path;
}

WindowsDragTool::WindowsDragTool(DragToolOptions options) : options_(std::move(options)) {
  if (!options_.element_search) options_.element_search = default_element_search;
}

std::string WindowsDragTool::description() const {
  if (options_.coordinate_mode) {
    return "Drag and drop operation using screen coordinates. Use from_coordinate/to_coordinate arrays: [x, y] "
           "normalized 0-1000.";
  }
  return "Smart drag and drop with UIAutomation - drag elements by description or coordinates";
}

json::Json WindowsDragTool::parameters() const {
  if (options_.coordinate_mode) {
    json::Json properties = json::Json::object();
    properties["from_coordinate"] = coordinate_array_property("Drag start position");
    properties["to_coordinate"] = coordinate_array_property("Drag end position");
    return {{"type", "object"},
            {"properties", std::move(properties)},
            {"required", {"from_coordinate", "to_coordinate"}}};
  }
  auto prop = [](std::string_view type, std::string_view description) {
    return json::Json{{"type", type}, {"description", description}};
  };
  json::Json p = json::Json::object();
  p["from_element"] = prop("string", "Source element description (e.g., 'File named document.txt')");
  p["to_element"] = prop("string", "Target element description (e.g., 'Trash folder')");
  p["start_x"] = prop("integer", "Starting X coordinate (alternative naming)");
  p["start_y"] = prop("integer", "Starting Y coordinate (alternative naming)");
  p["end_x"] = prop("integer", "Ending X coordinate (alternative naming)");
  p["end_y"] = prop("integer", "Ending Y coordinate (alternative naming)");
  p["from_x"] = prop("integer", "Starting X coordinate");
  p["from_y"] = prop("integer", "Starting Y coordinate");
  p["to_x"] = prop("integer", "Ending X coordinate");
  p["to_y"] = prop("integer", "Ending Y coordinate");
  p["canvas_relative"] =
      prop("boolean",
           "If true, coordinates are relative to canvas (for paint apps). Auto-converts to screen coords.");
  p["mode"] = {{"type", "string"},
               {"enum", {"left", "right", "middle"}},
               {"description", "Mouse button for dragging (default: left)"}};
  p["animation"] = {{"type", "string"},
                    {"enum", {"linear", "ease_in_out", "bezier", "spring"}},
                    {"description", "Animation type (default: ease_in_out)"}};
  p["duration_ms"] = prop("integer", "Duration in milliseconds (default: 1000)");
  p["steps"] = prop("integer", "Number of intermediate steps (default: 20)");
  return {{"type", "object"}, {"properties", std::move(p)}};
}

Result<DragResult> WindowsDragTool::send_input_drag(const DragRequest& request,
                                                    const std::stop_token& stop) const {
  const DragConfig& config = request.config;
  const std::uint32_t steps = std::clamp<std::uint32_t>(config.steps, 1, kMaxDragSteps);
  const auto start_time = options_.clock();
  const std::vector<PixelPoint> path = drag_path(request.start, request.end, steps, config.animation);
  log::info(kLogTarget, "🎯 SendInput拖拽: {} -> {}", point_text(request.start), point_text(request.end));

  // The press and the release land where the clamped ends are; both must be
  // in permitted windows before anything is sent.
  for (PixelPoint end : {request.start, request.end}) {
    const PixelPoint clamped = clamp_to_virtual_screen(end.x, end.y);
    if (!point_in_permitted_window(options_.policy, clamped.x, clamped.y)) {
      return fail(ErrorCode::Refused, std::string(kPointNotInAppText));
    }
  }
  // A pause that ran long shortens the next one, so that the gesture keeps
  // its pace however late the sleeps wake.
  std::chrono::nanoseconds overslept{0};
  auto pause = [&](std::uint32_t ms) {
    const std::chrono::nanoseconds target = std::chrono::milliseconds(ms) - overslept;
    if (target.count() <= 0) {
      overslept = -target;
      return;
    }
    const auto asked = std::chrono::duration_cast<std::chrono::milliseconds>(target);
    const auto before = options_.clock();
    if (asked.count() > 0) options_.sleep(asked);
    overslept = (options_.clock() - before) - target;
  };

  JUVO_TRY(check_stop(stop));
  JUVO_TRY(move_pointer_absolute(request.start.x, request.start.y));
  pause(50);
  log::debug(kLogTarget, "按下鼠标按钮");
  const platform::MouseButton button = mouse_button(config.button);
  const platform::InputEvent down = platform::InputEvent::button_down(button);
  if (auto sent = send_inputs({&down, 1}); !sent) {
    return fail(error_with_prefix("SendInput failed for mouse button down: ", sent.error()));
  }
  pause(config.press_hold_ms);

  // From here on the button is down: every way out releases it.
  const platform::InputEvent up = platform::InputEvent::button_up(button);
  auto release = [&]() -> Status {
    if (auto sent = send_inputs({&up, 1}); !sent) {
      return fail(error_with_prefix("SendInput failed for mouse button up: ", sent.error()));
    }
    return {};
  };
  log::debug(kLogTarget, "执行拖拽路径，共{}个点", path.size());
  const std::uint32_t duration = std::min(config.duration_ms, kMaxDragDurationMs);
  for (const PixelPoint& point : path) {
    if (auto moved = move_pointer_absolute(point.x, point.y); !moved) {
      (void)release();
      return fail(moved.error());
    }
    if (stop.stop_requested()) {
      (void)release();
      return fail(ErrorCode::Aborted, std::string(kToolAbortedText));
    }
    pause(duration / steps);
  }
  pause(config.release_hold_ms);
  log::debug(kLogTarget, "释放鼠标按钮");
  JUVO_TRY(release());
  pause(50);
  log::info(kLogTarget, "✅ SendInput拖拽完成");

  DragResult result;
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock() - start_time);
  result.start = request.start;
  result.end = request.end;
  result.final_position = request.end;
  result.point_count = static_cast<std::uint32_t>(path.size());
  if (config.read_back_position) {
    auto position = platform::input_device().cursor_position();
    if (!position) return fail(error_with_prefix("Failed to get cursor position: ", position.error()));
    result.final_position = {position->x, position->y};
  }
  return result;
}

Result<ToolResult> WindowsDragTool::execute(const json::Json& params, const ToolCallContext& context) const {
  JUVO_TRY(check_stop(context.stop));
  if (options_.coordinate_mode) return execute_coordinates(params, context.stop);
  return execute_elements(params, context.stop);
}

Result<ToolResult> WindowsDragTool::execute_coordinates(const json::Json& params,
                                                        const std::stop_token& stop) const {
  JUVO_ASSIGN_OR_RETURN(
      const json::Json& from,
      params::required_array(params, "from_coordinate",
                             "Missing required parameter: from_coordinate (expected [x, y])"));
  JUVO_ASSIGN_OR_RETURN(
      const json::Json& to,
      params::required_array(params, "to_coordinate",
                             "Missing required parameter: to_coordinate (expected [x, y])"));
  if (from.size() < 2 || to.size() < 2) {
    return tool_result_error("无效的拖拽坐标：from_coordinate/to_coordinate 必须为 [x, y]，包含两个整数");
  }
  auto value = [](const json::Json& v) {
    return static_cast<std::int32_t>(coordinate_component(v).value_or(0));
  };
  const std::int32_t fx = value(from[0]), fy = value(from[1]), tx = value(to[0]), ty = value(to[1]);
  const PixelPoint start = normalized_to_monitor_pixel(fx, fy);
  const PixelPoint end = normalized_to_monitor_pixel(tx, ty);
  log::info(kLogTarget, "📐 多模态坐标归一化: ({}, {}) -> ({}, {}) => ({}, {}) -> ({}, {})", fx, fy, tx, ty,
            start.x, start.y, end.x, end.y);
  auto dragged = send_input_drag({start, end, DragConfig{}}, stop);
  if (!dragged) {
    if (dragged.error().code() == ErrorCode::Aborted) return fail(dragged.error());
    return tool_result_error(std::string(kFailurePrefix) + dragged.error().message());
  }
  return tool_result_success(done_text("拖拽完成", *dragged));
}

Result<uia::ElementSearchResult> WindowsDragTool::search(const std::string& description, bool dragged) const {
  uia::ElementQuery query;
  query.text = description;
  query.timeout = 3s;
  query.visible_only = true;
  query.enabled_only = dragged;
  return options_.element_search(query);
}

Result<ToolResult> WindowsDragTool::execute_elements(const json::Json& params,
                                                     const std::stop_token& stop) const {
  DragConfig config;
  config.button = parse_drag_button(params::optional_string(params, "mode").value_or(""));
  config.animation = parse_drag_animation(params::optional_string(params, "animation").value_or(""));
  config.duration_ms = bounded_uint(params, "duration_ms", kMaxDragDurationMs).value_or(config.duration_ms);
  config.steps =
      std::max<std::uint32_t>(bounded_uint(params, "steps", kMaxDragSteps).value_or(config.steps), 1);

  // The coordinates, first naming that applies.
  std::optional<std::int64_t> fx, fy, tx, ty;
  const json::Json* from_object = params::find(params, "from");
  const json::Json* to_object = params::find(params, "to");
  if (from_object != nullptr && to_object != nullptr) {
    fx = params::optional_int(*from_object, "x");
    fy = params::optional_int(*from_object, "y");
    tx = params::optional_int(*to_object, "x");
    ty = params::optional_int(*to_object, "y");
  } else if (params::find(params, "start_x") != nullptr) {
    log::info(kLogTarget, "📌 使用start_x/end_x参数格式");
    fx = params::optional_int(params, "start_x");
    fy = params::optional_int(params, "start_y");
    tx = params::optional_int(params, "end_x");
    ty = params::optional_int(params, "end_y");
  } else {
    fx = params::optional_int(params, "from_x");
    fy = params::optional_int(params, "from_y");
    tx = params::optional_int(params, "to_x");
    ty = params::optional_int(params, "to_y");
  }
  auto as_pixel = [](std::optional<std::int64_t> x, std::optional<std::int64_t> y) {
    return PixelPoint{static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y)};
  };
  std::optional<PixelPoint> from_point, to_point;
  if (fx && fy && tx && ty) {
    // Thousandths of the primary monitor, origin included.
    const WindowRect primary = platform::screen().primary_rect();
    auto map = [&](std::int64_t x, std::int64_t y) {
      PixelPoint p = normalized_to_pixels(primary.right - primary.left, primary.bottom - primary.top, x, y);
      return PixelPoint{p.x + primary.left, p.y + primary.top};
    };
    from_point = map(*fx, *fy);
    to_point = map(*tx, *ty);
    log_mapping(*fx, *fy, *tx, *ty, *from_point, *to_point);
  } else {
    if (fx && fy) from_point = as_pixel(fx, fy);
    if (tx && ty) to_point = as_pixel(tx, ty);
  }

  const auto from_element = params::optional_string(params, "from_element");
  const auto to_element = params::optional_string(params, "to_element");
  auto failure = [](const std::string& text) {
    return tool_result_error(std::string(kFailurePrefix) + text);
  };
  // Searches an element; the tool error of a failed or empty search.
  auto find = [&](const std::string& description, bool dragged,
                  std::string_view missing) -> Result<PixelPoint> {
    auto found = search(description, dragged);
    if (!found) return fail(found.error());
    if (!found->element) return fail(ErrorCode::NotFound, std::string(missing) + description);
    return centre(*found->element);
  };

  PixelPoint start, end;
  if (from_element && to_element) {
    log::info(kLogTarget, "🎯 开始智能元素拖拽: '{}' -> '{}'", *from_element, *to_element);
    auto source = find(*from_element, true, "无法找到源元素: ");
    if (!source) return failure(source.error().message());
    auto target = find(*to_element, false, "无法找到目标元素: ");
    if (!target) return failure(target.error().message());
    log::info(kLogTarget, "✅ 找到元素位置: {} -> {}", point_text(*source), point_text(*target));
    start = *source;
    end = *target;
  } else if (from_element && to_point) {
    log::info(kLogTarget, "🎯 拖拽元素 '{}' 到位置 ({}, {})", *from_element, to_point->x, to_point->y);
    auto source = find(*from_element, true, "无法找到元素: ");
    if (!source) return failure(source.error().message());
    start = *source;
    end = *to_point;
  } else if (from_point && to_element) {
    JUVO_ASSIGN_OR_RETURN(const uia::ElementSearchResult found, search(*to_element, false));
    if (!found.element) return tool_result_error("无法找到目标元素: " + *to_element);
    start = *from_point;
    end = centre(*found.element);
  } else if (from_point && to_point) {
    start = *from_point;
    end = *to_point;
  } else {
    return tool_result_error(
        "参数格式错误: 支持 {'from': {'x': 100, 'y': 100}, 'to': {'x': 200, 'y': 200}} 或 {'from_x': 100, 'from_y': "
        "100, 'to_x': 200, 'to_y': 200}");
  }
  log::debug(kLogTarget, "拖拽按钮: {}", button_name(config.button));

  auto dragged = send_input_drag({start, end, config}, stop);
  if (!dragged) {
    if (dragged.error().code() == ErrorCode::Aborted) return fail(dragged.error());
    return failure(dragged.error().message());
  }
  std::string label = "🌐 坐标拖拽";
  if (from_element && to_element) {
    label = fmt::format("🎯 智能拖拽: '{}' → '{}'", *from_element, *to_element);
  } else if (from_element) {
    label = fmt::format("🎯 智能拖拽: '{}' → 位置", *from_element);
  }
  return tool_result_success(done_text(label + " 完成", *dragged));
}

std::shared_ptr<WindowsDragTool> create_windows_drag_tool(WindowPolicy policy) {
  DragToolOptions options;
  options.policy = std::move(policy);
  options.coordinate_mode = uia::has_visual_llm_client();
  return std::make_shared<WindowsDragTool>(std::move(options));
}

}  // namespace torvik::tools::windows
