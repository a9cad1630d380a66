#include "tools/windows/windows_scroll.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include <fmt/format.h>

#include "platform/input.h"
#include "platform/screen.h"
#include "tools/params.h"
#include "tools/tool_result.h"
#include "uia/element_finder.h"
#include "uia/visual_llm_client.h"
#include "utils/log.h"

namespace torvik::tools::windows {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "torvik::tools::categories::windows::windows_scroll";
constexpr std::int32_t kNotch = 120;

std::int32_t delta_of(float value) {
  if (std::isnan(value)) return 0;
  value = std::trunc(value);
  if (value <= static_cast<float>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (value >= static_cast<float>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

std::uint32_t wait_of(float value) {
  if (std::isnan(value) || value <= 0) return 0;
  value = std::trunc(value);
  if (value >= static_cast<float>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// A non-negative JSON integer kept within 32 bits; anything else absent.
std::optional<std::uint32_t> count_param(const json::Json& params, std::string_view key) {
  auto value = params::optional_uint(params, key);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(*value, std::numeric_limits<std::uint32_t>::max()));
}

// The sign a positive delta gets in `direction`, and whether it is the
// horizontal wheel.
std::int32_t direction_sign(ScrollDirection direction) {
  return direction == ScrollDirection::Up || direction == ScrollDirection::Right ? 1 : -1;
}
bool horizontal(ScrollDirection direction) {
  return direction == ScrollDirection::Left || direction == ScrollDirection::Right;
}

}  // namespace

std::string_view to_string(ScrollDirection direction) {
  switch (direction) {
    case ScrollDirection::Up:
      return "Up";
    case ScrollDirection::Left:
      return "Left";
    case ScrollDirection::Right:
      return "Right";
    case ScrollDirection::Down:
      break;
  }
  return "Down";
}

ScrollDirection parse_scroll_direction(std::string_view text) {
  if (text == "up") return ScrollDirection::Up;
  if (text == "left") return ScrollDirection::Left;
  if (text == "right") return ScrollDirection::Right;
  return ScrollDirection::Down;
}

ScrollMode parse_scroll_mode(std::string_view text) {
  static constexpr std::pair<std::string_view, ScrollMode> kModes[] = {
      {"discrete", ScrollMode::Discrete},
      {"smooth", ScrollMode::Smooth},
      {"page", ScrollMode::Page},
      {"line", ScrollMode::Line},
      {"accelerated", ScrollMode::Accelerated},
      {"momentum", ScrollMode::Momentum},
      {"elastic", ScrollMode::Elastic},
      {"adaptive", ScrollMode::Adaptive},
  };
  for (const auto& [word, mode] : kModes) {
    if (word == text) return mode;
  }
  return ScrollMode::Smooth;
}

std::vector<WheelStep> scroll_schedule(const ScrollParams& p) {
  std::vector<WheelStep> out;
  const float delta = static_cast<float>(p.wheel_delta);
  const float delay = static_cast<float>(p.delay_ms);
  const std::uint32_t steps = p.steps;
  // Pauses between events only: the last one gets none.
  auto drop_last_wait = [&out] {
    if (!out.empty()) out.back().wait_ms = 0;
  };
  switch (p.mode) {
    case ScrollMode::Discrete:
    case ScrollMode::Adaptive:
      for (std::uint32_t i = 0; i < steps; ++i) out.push_back({p.wheel_delta, p.delay_ms});
      if (p.mode == ScrollMode::Discrete) drop_last_wait();
      break;
    case ScrollMode::Smooth:
      for (std::uint32_t i = 0; i < steps; ++i) {
        float m = 1.0f;
        if (steps > 1) {
          const float t = static_cast<float>(i) / static_cast<float>(steps - 1);
          const float e = t < 0.5f ? 2 * t * t : (4 - 2 * t) * t - 1;
          m = p.ease_factor * e + (1.0f - p.ease_factor);
        }
        out.push_back({delta_of(delta * m), wait_of(delay * (1.0f - m / 2))});
      }
      drop_last_wait();
      break;
    case ScrollMode::Page:
      for (std::uint32_t i = 0; i < std::max<std::uint32_t>(steps, 1); ++i) {
        out.push_back({delta_of(delta * 5), wait_of(delay * 2)});
      }
      drop_last_wait();
      break;
    case ScrollMode::Line:
      for (std::uint64_t i = 0; i < 3ull * steps; ++i)
        out.push_back({delta_of(delta / 3), wait_of(delay / 2)});
      drop_last_wait();
      break;
    case ScrollMode::Accelerated:
      for (std::uint32_t i = 0; i < steps; ++i) {
        const float progress = static_cast<float>(i + 1) / static_cast<float>(steps);
        out.push_back({delta_of(delta * progress * progress), wait_of(delay * (2 - progress))});
      }
      drop_last_wait();
      break;
    case ScrollMode::Momentum: {
      float velocity = delta;
      while (std::fabs(velocity) > 1 && out.size() < 2ull * steps) {
        out.push_back({delta_of(velocity), p.delay_ms});
        velocity *= 0.95f;
      }
      break;
    }
    case ScrollMode::Elastic:
      for (std::uint32_t i = 0; i < steps; ++i) {
        const float phase = std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(steps);
        out.push_back({delta_of(delta * (1 + 0.2f * std::sin(phase))), p.delay_ms});
      }
      for (int k = 0; k < 3; ++k) {
        const float bounce = (1 - static_cast<float>(k) / 3) * 0.3f * delta;
        out.push_back({delta_of(k == 1 ? bounce : -bounce), wait_of(delay * 2)});
      }
      break;
  }
  return out;
}

std::vector<std::int32_t> wheel_notches(const std::vector<WheelStep>& schedule, ScrollDirection direction,
                                        ScrollMode mode) {
  std::vector<std::int32_t> out;
  std::int64_t carried = 0;
  const std::int32_t sign = direction_sign(direction);
  if (mode == ScrollMode::Smooth || mode == ScrollMode::Accelerated) {
    // Their deltas ease the speed of whole steps; a notched wheel shows
    // that in the pauses, every step turning it one notch.
    out.assign(schedule.size(), sign * kNotch);
    return out;
  }
  for (const WheelStep& step : schedule) {
    carried += static_cast<std::int64_t>(step.delta) * sign;
    const std::int64_t notches = carried / kNotch;  // toward zero: the rest keeps its sign
    carried -= notches * kNotch;
    if (notches != 0) {
      out.push_back(static_cast<std::int32_t>(std::clamp<std::int64_t>(
          notches * kNotch, std::numeric_limits<std::int32_t>::min() / kNotch * kNotch,
          std::numeric_limits<std::int32_t>::max() / kNotch * kNotch)));
    } else {
      out.push_back(0);
    }
  }
  return out;
}

WindowsScrollTool::WindowsScrollTool(std::shared_ptr<uia::ElementFinder> finder, ScrollToolOptions options)
    : finder_(std::move(finder)), options_(std::move(options)) {
  if (!options_.element_search) options_.element_search = default_element_search;
  if (!options_.area_search) {
    options_.area_search = [finder =
                                finder_](const uia::ElementQuery& query) -> Result<uia::ElementSearchResult> {
      if (!finder) return fail(ErrorCode::Unavailable, "Visual LLM client not available");
      return finder->search_with_strategy(uia::SearchStrategy::AIAssisted, query);
    };
  }
}

std::string WindowsScrollTool::description() const {
  if (options_.coordinate_mode) return "perform mouse scroll at some location";
  return "Smart scrolling with UIAutomation - scroll to elements by description or coordinates";
}

json::Json WindowsScrollTool::parameters() const {
  json::Json p = json::Json::object();
  p["direction"] = {{"type", "string"},
                    {"enum", {"up", "down", "left", "right"}},
                    {"description", "Scroll direction (default: down)."}};
  p["steps"] = {{"type", "integer"}, {"description", "Number of scroll steps (default: 3)"}};
  p["mode"] = {
      {"type", "string"},
      {"enum", {"discrete", "smooth", "page", "line", "accelerated", "momentum", "elastic", "adaptive"}},
      {"description",
       "Scroll mode - discrete, smooth, page, line, accelerated (gradual speedup), momentum (physics-based), "
       "elastic (with bounce), adaptive (content-aware)"}};
  p["delay_ms"] = {{"type", "integer"}, {"description", "Delay between steps in milliseconds (default: 50)"}};
  p["max_attempts"] = {{"type", "integer"},
                       {"description", "Maximum scroll attempts to find element (default: 10)"}};
  if (options_.coordinate_mode) {
    const bool fractional = coordinate_item_type() == "number";
    const std::string scale = fractional ? "(float 0.0-1.0)" : "(0-1000)";
    p["x"] = {
        {"type", coordinate_item_type()},
        {"description", fmt::format("Optional: normalized X coordinate {} of the scroll position", scale)}};
    p["y"] = {
        {"type", coordinate_item_type()},
        {"description", fmt::format("Optional: normalized Y coordinate {} of the scroll position", scale)}};
    p["area_desc"] = {
        {"type", "string"},
        {"description", "Optional: brief visual description to locate the target UI area/element."}};
  } else {
    p["element"] = {
        {"type", "string"},
        {"description",
         "Optional: element description to scroll to (uses UIAutomation to find and scroll to element)"}};
  }
  return {{"type", "object"}, {"properties", std::move(p)}};
}

Result<ScrollResult> WindowsScrollTool::scroll_wheel_steps(const ScrollParams& params,
                                                           const std::stop_token& stop) const {
  JUVO_TRY(check_stop(stop));
  const auto start = options_.clock();
  ScrollResult result;
  result.direction = params.direction;
  if (params.has_position) {
    (void)move_pointer_absolute(params.x, params.y);
    options_.sleep(50ms);
    result.position = PixelPoint{params.x, params.y};
  }
  const std::vector<WheelStep> schedule = scroll_schedule(params);
  const std::vector<std::int32_t> notches = wheel_notches(schedule, params.direction, params.mode);
  for (std::size_t i = 0; i < schedule.size(); ++i) {
    JUVO_TRY(check_stop(stop));
    if (notches[i] != 0) {
      const platform::InputEvent wheel =
          platform::InputEvent::wheel(notches[i], horizontal(params.direction));
      (void)send_inputs({&wheel, 1});
    }
    ++result.event_count;
    JUVO_TRY(pause_unless_stopped(options_.sleep, std::chrono::milliseconds(schedule[i].wait_ms), stop));
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock() - start);
  return result;
}

Result<ToolResult> WindowsScrollTool::execute(const json::Json& params,
                                              const ToolCallContext& context) const {
  JUVO_TRY(check_stop(context.stop));
  if (auto element = params::optional_string(params, "element")) {
    return scroll_to_element(*element, params, context.stop);
  }
  ScrollParams scroll;
  scroll.direction = parse_scroll_direction(params::optional_string(params, "direction").value_or(""));
  scroll.steps = count_param(params, "steps").value_or(3);
  scroll.delay_ms = count_param(params, "delay_ms").value_or(50);
  scroll.mode = parse_scroll_mode(params::optional_string(params, "mode").value_or(""));
  const json::Json* x = params::find(params, "x");
  const json::Json* y = params::find(params, "y");
  const auto nx = x ? coordinate_component(*x) : std::nullopt;
  const auto ny = y ? coordinate_component(*y) : std::nullopt;
  if (nx && ny) {
    const PixelPoint pixel = normalized_to_monitor_pixel(*nx, *ny);
    scroll.has_position = true;
    scroll.x = pixel.x;
    scroll.y = pixel.y;
  }
  if (auto area = params::optional_string(params, "area_desc")) {
    uia::ElementQuery query;
    query.text = *area;
    JUVO_ASSIGN_OR_RETURN(const uia::ElementSearchResult found, options_.area_search(query));
    if (!found.element) return tool_result_error("滚动失败: 找不到区域 '" + *area + "'");
    // A visual area carries left, top, right and bottom.
    const auto& box = found.element->info.bounding_rect;
    scroll.has_position = true;
    scroll.x = static_cast<std::int32_t>((static_cast<std::int64_t>(box.x) + box.width) / 2);
    scroll.y = static_cast<std::int32_t>((static_cast<std::int64_t>(box.y) + box.height) / 2);
  }
  JUVO_ASSIGN_OR_RETURN(const ScrollResult done, scroll_wheel_steps(scroll, context.stop));
  std::string text = fmt::format("✅ 滚动操作完成: {} {} 步骤", to_string(done.direction), done.event_count);
  if (done.position) text += fmt::format(" at ({}, {})", done.position->x, done.position->y);
  text += fmt::format(" [{}ms]", done.elapsed.count());
  return tool_result_success(std::move(text));
}

Result<ToolResult> WindowsScrollTool::scroll_to_element(const std::string& description,
                                                        const json::Json& params,
                                                        const std::stop_token& stop) const {
  const std::uint32_t max_attempts = count_param(params, "max_attempts").value_or(10);
  log::info(kLogTarget, "🎯 开始智能滚动到元素: {}", description);
  const auto start = options_.clock();
  std::uint64_t scrolled = 0;
  uia::ElementQuery query;
  query.text = description;
  query.timeout = 2s;
  // The primary monitor is the visible part the element must reach.
  const WindowRect screen = platform::screen().primary_rect();
  const std::int32_t width = screen.right - screen.left;
  const std::int32_t height = screen.bottom - screen.top;
  std::uint32_t attempts = 0;
  auto scroll = [&](std::uint32_t steps, ScrollDirection direction) -> Status {
    ScrollParams p;
    p.steps = steps;
    p.direction = direction;
    JUVO_TRY(scroll_wheel_steps(p, stop));
    scrolled += steps;
    return {};
  };
  while (attempts < max_attempts) {
    JUVO_TRY(check_stop(stop));
    auto found = options_.element_search(query);
    if (!found) return tool_result_error("智能滚动失败: " + found.error().message());
    if (!found->element) {
      JUVO_TRY(scroll(3, ScrollDirection::Down));
    } else {
      const auto& r = found->element->info.bounding_rect;
      const std::int64_t x = static_cast<std::int64_t>(r.x) - screen.left;
      const std::int64_t y = static_cast<std::int64_t>(r.y) - screen.top;
      if (y >= 0 && y < height && x >= 0 && x < width && y + r.height > 100 && y < height - 100) {
        log::info(kLogTarget, "✅ 元素 '{}' 已在视口内", description);
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock() - start);
        return tool_result_success(
            fmt::format("✅ 智能滚动完成: 找到元素 '{}' - 元素位置: ({}, {}) [用时 {}ms, 滚动 {} 步]",
                        description, r.x + r.width / 2, r.y + r.height / 2, elapsed.count(), scrolled));
      }
      JUVO_TRY(scroll(2, y >= height / 2 - 200 ? ScrollDirection::Down : ScrollDirection::Up));
    }
    ++attempts;
    JUVO_TRY(pause_unless_stopped(options_.sleep, 100ms, stop));
  }
  return tool_result_error(
      fmt::format("智能滚动失败: 无法滚动到元素 '{}'，尝试了 {} 次", description, attempts));
}

Result<std::shared_ptr<WindowsScrollTool>> create_windows_scroll_tool() {
  JUVO_ASSIGN_OR_RETURN(std::shared_ptr<uia::ElementFinder> finder, uia::create_element_finder());
  ScrollToolOptions options;
  options.coordinate_mode = uia::has_visual_llm_client();
  return std::make_shared<WindowsScrollTool>(std::move(finder), std::move(options));
}

}  // namespace torvik::tools::windows
