#include "tools/windows/windows_click.h"

#include <algorithm>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "platform/window_system.h"
#include "tools/params.h"
#include "tools/tool_result.h"
#include "tools/windows/element_click.h"
#include "uia/element_position.h"
#include "uia/visual_llm_client.h"
#include "utils/log.h"

namespace torvik::tools::windows {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "torvik::tools::categories::windows::windows_click";
constexpr auto kSettle = 500ms;

constexpr std::uint16_t kVkShift = 0x10;
constexpr std::uint16_t kVkControl = 0x11;

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string_view to_string(ClickType type) {
  switch (type) {
    case ClickType::LeftSingle:
      return "LeftSingle";
    case ClickType::LeftDouble:
      return "LeftDouble";
    case ClickType::RightSingle:
      return "RightSingle";
    case ClickType::MiddleSingle:
      return "MiddleSingle";
    case ClickType::CtrlClick:
      return "CtrlClick";
    case ClickType::ShiftClick:
      return "ShiftClick";
    case ClickType::Hover:
      return "Hover";
  }
  return "LeftSingle";
}

ClickType parse_click_type(const std::optional<std::string>& value) {
  if (!value) return ClickType::LeftSingle;
  if (*value == "double") return ClickType::LeftDouble;
  if (*value == "right") return ClickType::RightSingle;
  if (*value == "middle") return ClickType::MiddleSingle;
  if (*value == "ctrl+click") return ClickType::CtrlClick;
  if (*value == "shift+click") return ClickType::ShiftClick;
  if (*value == "hover") return ClickType::Hover;
  return ClickType::LeftSingle;
}

std::vector<platform::InputEvent> click_events(ClickType type, PixelPoint point) {
  using platform::InputEvent;
  using platform::MouseButton;
  const InputEvent move = InputEvent::move(point.x, point.y);
  auto press = [](MouseButton b) {
    return std::vector<InputEvent>{InputEvent::button_down(b), InputEvent::button_up(b)};
  };
  std::vector<InputEvent> out;
  auto append = [&out](const std::vector<InputEvent>& events) {
    out.insert(out.end(), events.begin(), events.end());
  };
  switch (type) {
    case ClickType::LeftSingle:
      out.push_back(move);
      append(press(MouseButton::Left));
      break;
    case ClickType::LeftDouble:
      out.push_back(move);
      append(press(MouseButton::Left));
      append(press(MouseButton::Left));
      break;
    case ClickType::RightSingle:
      out.push_back(move);
      append(press(MouseButton::Right));
      break;
    case ClickType::MiddleSingle:
      out.push_back(move);
      append(press(MouseButton::Middle));
      break;
    case ClickType::CtrlClick:
    case ClickType::ShiftClick: {
      const std::uint16_t key = type == ClickType::CtrlClick ? kVkControl : kVkShift;
      out.push_back(InputEvent::key_down(key));
      out.push_back(move);
      append(press(MouseButton::Left));
      out.push_back(InputEvent::key_up(key));
      break;
    }
    case ClickType::Hover:
      out.push_back(move);
      break;
  }
  return out;
}

std::string_view to_string(ClickStrategy strategy) {
  return strategy == ClickStrategy::Semantic ? "Semantic" : "Coordinate";
}

Result<std::vector<std::int32_t>> parse_runtime_id(const json::Json& array) {
  std::vector<std::int32_t> out;
  for (const json::Json& item : array) {
    if (item.is_number_unsigned()) {
      out.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(item.get<std::uint64_t>())));
    } else if (item.is_number_integer()) {
      out.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(item.get<std::int64_t>())));
    } else {
      return failf(ErrorCode::InvalidArgument, "Runtime ID包含无效的整数值: {}", item.dump());
    }
  }
  return out;
}

Status reject_preset_index(const json::Json& params) {
  auto element = params::optional_string(params, "element");
  if (!element || !uia::parse_element_index(*element)) return {};
  return failf(
      ErrorCode::InvalidArgument,
      "❌ 禁止使用预设索引格式 '{}'！\n💡 正确做法：\n1. 先使用 windows-scrape method:smart 扫描界面\n2. "
      "根据扫描结果选择具体元素名称，如 element:\"保存\" 或 element:\"新建\"\n3. 避免在 tool_sequence 中预设 "
      "[1]、[2] 等索引",
      *element);
}

WindowsClickTool::WindowsClickTool(std::shared_ptr<uia::UiEngine> engine,
                                   std::shared_ptr<uia::ElementFinder> finder, ClickToolOptions options)
    : engine_(std::move(engine)), finder_(std::move(finder)), options_(std::move(options)) {
  if (!options_.sleep) options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
  if (options_.debug) log::debug(kLogTarget, "WindowsClickTool: 调试模式已启用");
}

std::string WindowsClickTool::description() const {
  if (options_.coordinate_mode) return "Advanced Windows UI clicking. Click elements using coordinates.";
  return "Advanced Windows UI clicking with UIAutomation support. Click elements using coordinates or natural "
         "language descriptions with intelligent element finding and multiple fallback strategies.";
}

json::Json WindowsClickTool::parameters() const {
  json::Json properties = {
      {"app",
       {{"type", "string"},
        {"description", "Application Window Name Substring filter (optional): Which window to click."}}},
      {"click_type",
       {{"type", "string"},
        {"enum", {"left", "right", "double", "middle", "ctrl+click", "shift+click", "hover"}},
        {"description", "Type of click to perform (default: left)"}}},
      {"verify",
       {{"type", "boolean"},
        {"description", "Whether to verify click success by detecting UI changes (default: true)"}}},
      {"timeout",
       {{"type", "integer"}, {"description", "Timeout in milliseconds to wait for element (default: 8000)"}}},
  };
  if (options_.coordinate_mode) {
    properties["coordinate"] = coordinate_array_property("Click position");
    return {{"type", "object"}, {"properties", std::move(properties)}, {"required", {"coordinate"}}};
  }
  properties["element"] = {
      {"type", "string"},
      {"description", "UI element to click (UIAutomation). Provide either element or runtimeid."}};
  properties["runtimeid"] = {
      {"type", "array"},
      {"items", {{"type", "number"}}},
      {"description", "Click by Runtime ID from UIAutomation. Provide either element or runtimeid."}};
  properties["element_desc"] = {
      {"type", "string"},
      {"description", "Optional: natural language description for AI-assisted locating (fallback path)."}};
  return {{"type", "object"}, {"properties", std::move(properties)}};
}

bool WindowsClickTool::point_in_app_window(std::int32_t x, std::int32_t y) const {
  return point_in_permitted_window(options_.policy, x, y);
}

Result<ClickResult> WindowsClickTool::click_at_point(ClickType type, std::int32_t x, std::int32_t y,
                                                     const PressCheck& check) const {
  // The point that would be clicked is the one judged: a point beyond the
  // screen lands on its edge, in whatever window is there.
  const PixelPoint clamped = clamp_to_virtual_screen(x, y);
  if (!point_in_app_window(clamped.x, clamped.y)) {
    ClickResult refused;
    refused.message = std::string(kPointNotInAppText);
    refused.x = x;
    refused.y = y;
    return refused;
  }
  auto [ax, ay] = to_absolute_input_coords(clamped.x, clamped.y);
  log::debug(kLogTarget, "click_at_point: {} at ({},{}) -> normalized ({},{})", to_string(type), clamped.x,
             clamped.y, ax, ay);
  const std::vector<platform::InputEvent> events = click_events(type, clamped);
  // The window every press must find at the point: the element's, as its
  // check confirms it (closing a popup over it or raising its window when
  // needed), else the one there now.
  const auto first_press = std::find_if(events.begin(), events.end(), [](const platform::InputEvent& e) {
    return e.kind == platform::InputEvent::Kind::ButtonDown;
  });
  const bool presses_button = first_press != events.end();
  // The pointer goes to the point before anything there is judged: what a
  // program does when the pointer arrives (a window that moves away, a
  // popup that opens) is done before the check, not between the check and
  // the presses, which a window manager may hold for its click binding and
  // hand on to whatever is at the point then.
  if (presses_button) {
    if (auto at = platform::input_device().cursor_position();
        !at || at->x != clamped.x || at->y != clamped.y) {
      if (auto moved = platform::input_device().move_to_press_point(clamped.x, clamped.y); !moved) {
        if (moved.error().code() != ErrorCode::Refused) return fail(send_input_error(moved.error(), 1));
        ClickResult held;
        held.message = fmt::format("坐标 ({}, {}): {}", clamped.x, clamped.y, moved.error().message());
        held.x = x;
        held.y = y;
        return held;
      }
    }
  }
  WindowHandle aimed = 0;
  if (check && presses_button) {
    JUVO_ASSIGN_OR_RETURN(aimed, check(clamped.x, clamped.y, uia::PressTurn::First));
  } else if (presses_button) {
    aimed = platform::window_system().window_from_point(clamped.x, clamped.y);
  }
  // The move and the keys held go first; then every press of the click
  // (both of a double click) with its release, as one unit, only while the
  // window judged is still the one at the point, read together with the
  // presses under one server grab: nothing the first press makes its
  // program open can come between the two presses, and another program's
  // click cannot come between them either. A window that has come over the
  // point (or moved away from it) since the check stops the click before
  // its first press, the keys it holds released.
  const std::span<const platform::InputEvent> all(events);
  const std::size_t lead = static_cast<std::size_t>(first_press - events.begin());
  // The pointer is at the point already when the click presses: a move
  // sent now, unchecked, could take another client's held press elsewhere.
  std::vector<platform::InputEvent> leading;
  for (const platform::InputEvent& e : all.subspan(0, lead)) {
    if (!presses_button || e.kind != platform::InputEvent::Kind::Move) leading.push_back(e);
  }
  if (!leading.empty()) JUVO_TRY(send_inputs(leading));
  ClickResult done;
  done.x = clamped.x;
  done.y = clamped.y;
  if (lead < events.size()) {
    const std::span<const platform::InputEvent> unit = all.subspan(lead);
    auto pressed = platform::input_device().send_onto_window(aimed, clamped.x, clamped.y, unit);
    // Another client holding the pointer (a menu open anywhere) would take
    // the presses: nothing was sent, as when another window is there.
    const bool held_elsewhere = !pressed && pressed.error().code() == ErrorCode::Refused;
    if (!pressed && !held_elsewhere) return fail(send_input_error(pressed.error(), unit.size()));
    if (held_elsewhere || *pressed == platform::Delivery::NotThere) {
      std::vector<platform::InputEvent> release;
      for (const platform::InputEvent& e : unit) {
        if (e.kind == platform::InputEvent::Kind::KeyUp) release.push_back(e);
      }
      if (!release.empty()) JUVO_TRY(send_inputs(release));
      ClickResult moved;
      moved.message = held_elsewhere
                          ? fmt::format("坐标 ({}, {}): {}", clamped.x, clamped.y, pressed.error().message())
                          : fmt::format("坐标 ({}, {}) 处的窗口在按下前已改变，未点击", clamped.x, clamped.y);
      moved.x = x;
      moved.y = y;
      return moved;
    }
    done.presses = static_cast<std::uint32_t>(std::count_if(unit.begin(), unit.end(), [](const auto& e) {
      return e.kind == platform::InputEvent::Kind::ButtonDown;
    }));
    if (*pressed == platform::Delivery::Unconfirmed || *pressed == platform::Delivery::Stalled) {
      // Sent, but the window manager handed the presses on after what lies
      // at the point had changed, or did not hand them on in time: not
      // answered as done.
      done.message = fmt::format(
          "坐标 ({}, {}) 的 {} 次按下已发送，但{}，无法确认按下落在目标窗口上，未再点击；坐标处现在是{}",
          clamped.x, clamped.y, done.presses, uia::held_presses_text(*pressed),
          uia::what_is_at(clamped.x, clamped.y));
      return done;
    }
    // The element read again once its program has taken the presses in:
    // one that moved between the check and the presses (a list that
    // grew, scrolled or re-sorted) may have left them to another.
    if (check && presses_button && done.presses > 0) {
      if (auto reached = check(clamped.x, clamped.y, uia::PressTurn::Done); !reached) {
        done.message = reached.error().message();
        return done;
      }
    }
  }
  done.success = true;
  return done;
}

Result<ToolResult> WindowsClickTool::execute(const json::Json& params, const ToolCallContext& context) const {
  JUVO_TRY(check_stop(context.stop));
  const ClickType type = parse_click_type(params::optional_string(params, "click_type"));
  const std::optional<std::string> app = params::optional_string(params, "app");

  Outcome outcome{tool_result_error(""), true};
  const json::Json* runtime_id = params::find(params, "runtimeid");
  const json::Json* coordinate = params::find(params, "coordinate");
  if (runtime_id && runtime_id->is_array()) {
    outcome = runtime_id_click(*runtime_id, type);
  } else if (auto element = params::optional_string(params, "element")) {
    const bool verify = params::optional_bool(params, "verify").value_or(true);
    outcome = element_click(*element, app, verify, type);
  } else if (coordinate && coordinate->is_array()) {
    outcome = coordinate_click(*coordinate, type);
  } else if (auto description = params::optional_string(params, "element_desc")) {
    outcome = described_click(*description, app, type);
  } else {
    outcome.result = tool_result_error(
        options_.coordinate_mode
            ? "请提供正确的坐标参数"
            : "请提供runtimeid(i32,i32,i32...) 或 坐标参数 (x, y) 或元素描述 (element)。\n语义模式支持自然语言描述，如 "
              "'Save button'、'确定'、'Close tab' 等。");
  }
  // Give the clicked program time to react before the model's next step.
  if (outcome.settle) sleep(kSettle);
  return std::move(outcome.result);
}

WindowsClickTool::Outcome WindowsClickTool::runtime_id_click(const json::Json& runtime_id,
                                                             ClickType type) const {
  auto ids = parse_runtime_id(runtime_id);
  if (!ids) return {fail(ids.error()), false};
  auto found = engine_->find_element_by_selector(uia::selector::ByRuntimeID{*ids});
  if (!found) return {fail(error_with_prefix("查找元素失败: ", found.error())), true};
  if (!found->element) return {fail(ErrorCode::NotFound, "未找到匹配的元素"), true};
  // A disabled element does nothing when its action is performed.
  if (!found->element->info.is_enabled)
    return {tool_result_error(fmt::format("元素 '{}' 已禁用，无法点击", found->element->info.name)), true};
  // One out of view is brought into view first.
  uia::FocusReturn focus;
  auto shown = engine_->bring_into_view(*found->element, &focus);
  if (!shown) return {fail(shown.error()), true};
  const uia::ElementWrapper& element = *shown;
  const auto& rect = element.info.bounding_rect;
  const std::int32_t cx = rect.x + rect.width / 2;
  const std::int32_t cy = rect.y + rect.height / 2;
  if (!point_in_app_window(cx, cy)) {
    focus.give_back();
    return {tool_result_error(kPointNotInAppText), true};
  }

  // The element as it was read by its id: confirmed just before the press.
  const std::string label = found->element->info.name;
  auto closed = std::make_shared<std::string>();
  // What was closed over the element is said after the answer.
  auto with_closed = [&](std::string text) { return closed->empty() ? text : text + "；" + *closed; };
  if (type == ClickType::LeftSingle) {
    bool pressed = false;
    auto invoked = engine_->invoke_click(element, label, &pressed, closed.get());
    if (invoked) {
      return {tool_result_success(with_closed(
                  fmt::format("invoke点击成功, ({}){}", element.info.control_type, element.info.name))),
              true};
    }
    // Asked for, or refused: no second click.
    if (pressed) {
      return {
          tool_result_error(fmt::format("invoke点击结果未知, ({}){}: {}，未再点击", element.info.control_type,
                                        element.info.name, invoked.error().message())),
          true};
    }
    if (invoked.error().code() == ErrorCode::NotFound || invoked.error().code() == ErrorCode::Refused) {
      focus.give_back();
      return {tool_result_error(invoked.error().message()), true};
    }
    log::warn(kLogTarget, "invoke点击失败: {}", invoked.error().to_string());
  }
  // The point must show the element, as it was read, not a window over it.
  auto clicked = click_at_point(type, cx, cy, uia::press_check(*ids, label, closed));
  if (!clicked || (!clicked->success && clicked->presses == 0)) focus.give_back();
  if (!clicked) {
    if (clicked.error().code() == ErrorCode::NotFound || clicked.error().code() == ErrorCode::Refused)
      return {tool_result_error(clicked.error().message()), true};
    return {fail(clicked.error()), true};
  }
  if (!clicked->success) {
    return {failf(ErrorCode::Refused, "坐标点击失败 :{}", clicked->message.value_or("未知错误")), true};
  }
  return {tool_result_success(with_closed(fmt::format("点击成功, {}@({},{})", element.info.name, cx, cy))),
          true};
}

WindowsClickTool::Outcome WindowsClickTool::element_click(const std::string& element,
                                                          const std::optional<std::string>& app, bool verify,
                                                          ClickType type) const {
  SemanticClickOptions options;
  options.pre_click_delay_ms = 100;
  options.verify = verify;
  options.require_visible = true;
  auto result = semantic_click(*this, ClickTarget{element, app}, options, type);
  if (!result)
    return {tool_result_error(fmt::format("点击执行失败 '{}': {}", element, result.error().to_string())),
            true};
  if (!result->success) {
    return {tool_result_error(fmt::format("❌ 点击元素 '{}' 失败: {}\n重试次数: {}, 最终位置: ({}, {})",
                                          element, result->message.value_or("未知错误"), result->attempts,
                                          result->x, result->y)),
            true};
  }
  std::string text = fmt::format(
      "✅ 成功点击元素 '{}' 使用 {} 策略\n📍 位置: ({}, {}), 响应时间: {}\n🔄 重试次数: {}, UI变化检测: {}",
      element, to_string(result->strategy), result->x, result->y, duration_text(result->elapsed),
      result->attempts, bool_text(result->ui_changed));
  if (result->element) text += fmt::format("\n🎯 点击的元素: '{}'", *result->element);
  if (result->message) text += "\n点击细节:\n" + *result->message;
  return {tool_result_success(std::move(text)), true};
}

WindowsClickTool::Outcome WindowsClickTool::coordinate_click(const json::Json& coordinate,
                                                             ClickType type) const {
  if (coordinate.size() < 2) {
    return {tool_result_error("无效的 'coordinate' 参数：必须为 [x, y]，包含两个数值"), false};
  }
  const std::int64_t nx = coordinate_component(coordinate[0]).value_or(0);
  const std::int64_t ny = coordinate_component(coordinate[1]).value_or(0);
  const PixelPoint pixel = normalized_to_monitor_pixel(nx, ny);
  const bool coordinate_mode = options_.coordinate_mode;
  // A point off every monitor would be clamped onto the edge of the screen,
  // into whatever is there.
  if (!uia::point_on_a_monitor(pixel.x, pixel.y)) {
    return {
        tool_result_error(fmt::format(
            "坐标点击失败: 坐标 ({}, {}) 不在任何屏幕上，请使用 windows-scrape 确认屏幕范围后重新选择位置",
            pixel.x, pixel.y)),
        true};
  }
  auto clicked = click_at_point(type, pixel.x, pixel.y);
  if (!clicked) {
    return {
        tool_result_error(coordinate_mode ? fmt::format("坐标点击执行失败: {}", clicked.error().to_string())
                                          : fmt::format("坐标点击执行失败 at ({}, {}): {}", pixel.x, pixel.y,
                                                        clicked.error().to_string())),
        true};
  }
  if (!clicked->success) {
    const std::string message = clicked->message.value_or("未知错误");
    return {tool_result_error(coordinate_mode
                                  ? fmt::format("坐标点击失败，请使用windows-scrape检查界面状态: {}", message)
                                  : fmt::format("坐标点击失败: {}", message)),
            true};
  }
  const std::string elapsed = duration_text(clicked->elapsed);
  if (coordinate_mode) {
    return {
        tool_result_success(fmt::format("已在屏幕上执行 {} 点击，请使用windows-scrape检查结果\n响应时间: {}",
                                        to_string(type), elapsed)),
        true};
  }
  return {tool_result_success(
              fmt::format("在坐标 ({}, {}) 执行 {} 点击，请使用windows-scrape检查结果\n响应时间: {}",
                          clicked->x, clicked->y, to_string(type), elapsed)),
          true};
}

WindowsClickTool::Outcome WindowsClickTool::described_click(const std::string& description,
                                                            const std::optional<std::string>& app,
                                                            ClickType type) const {
  const std::string query_text = app ? fmt::format("应用{}中的{}", *app, description) : description;
  uia::ElementQuery query;
  query.text = query_text;
  const uia::ElementSearchResult found =
      finder_->search_with_strategy(uia::SearchStrategy::AIAssisted, query);
  if (!found.element) return {tool_result_error("未找到元素: " + query_text), true};
  // The visual search answers left, top, right, bottom.
  const auto& rect = found.element->info.bounding_rect;
  const std::int32_t cx = static_cast<std::int32_t>((static_cast<std::int64_t>(rect.x) + rect.width) / 2);
  const std::int32_t cy = static_cast<std::int32_t>((static_cast<std::int64_t>(rect.y) + rect.height) / 2);
  log::debug(kLogTarget, "element_center(px): {},{}", cx, cy);
  auto clicked = click_at_point(type, cx, cy);
  if (!clicked) return {fail(clicked.error()), false};
  if (!clicked->success)
    return {tool_result_error("坐标点击失败: " + clicked->message.value_or("未知错误")), true};
  return {tool_result_success(fmt::format("点击成功, 元素@({},{})", cx, cy)), true};
}

Result<std::shared_ptr<WindowsClickTool>> create_windows_click_tool(WindowPolicy policy) {
  JUVO_ASSIGN_OR_RETURN(auto engine, uia::get_ui_engine());
  JUVO_ASSIGN_OR_RETURN(auto finder, uia::create_element_finder());
  ClickToolOptions options;
  options.policy = std::move(policy);
  options.coordinate_mode = uia::has_visual_llm_client();
  options.debug = uia::click_debug_from_environment();
  return std::make_shared<WindowsClickTool>(std::move(engine), std::move(finder), std::move(options));
}

}  // namespace torvik::tools::windows
