#include "tools/windows/element_click.h"

#include <array>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "config/debug_format.h"
#include "platform/input.h"
#include "uia/desktop_manager.h"
#include "uia/element_finder.h"
#include "uia/element_position.h"
#include "uia/ui_engine.h"
#include "utils/log.h"

namespace torvik::tools::windows {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "torvik::tools::categories::windows::windows_click";
// The message of a Semantic attempt whose element search found nothing.
constexpr std::string_view kNotFoundText = "未找到元素";
constexpr std::array kStrategies = {ClickStrategy::Semantic, ClickStrategy::Coordinate};

bool looks_like_index(std::string_view text) { return text.starts_with('[') && text.ends_with(']'); }

ClickResult not_delivered(std::string message, std::int32_t x, std::int32_t y, ClickStrategy strategy) {
  ClickResult r;
  r.message = std::move(message);
  r.x = x;
  r.y = y;
  r.strategy = strategy;
  return r;
}

Result<uia::ElementPosition> resolve_target_position(const WindowsClickTool& tool,
                                                     const ClickTarget& target) {
  uia::ClickLookupTool lookup{tool.engine(), tool.finder(), tool.debug()};
  auto position = uia::find_element_position(lookup, target.text, target.app);
  if (!position) {
    // A refusal (the element disabled, hidden, out of view, only near
    // labels there) says itself why nothing was clicked.
    if (position.error().code() == ErrorCode::Refused) return std::unexpected(position.error());
    return fail(error_with_prefix("无法找到元素位置: ", position.error()));
  }
  log::debug(kLogTarget, "click_position: ({}, {})", position->x, position->y);
  return position;
}

// What the attempts of one click have done: the keyboard focus taken to
// bring the element into view (given back when no attempt clicks), whether
// a press was made (or an accessible action asked for: then no other
// attempt presses), and the refusal of an element found gone or changed
// just before the press.
struct AttemptState {
  std::vector<uia::FocusReturn> taken;
  bool pressed = false;
  std::optional<std::string> changed;
};

// Notes a refusal of the check before the press: the element gone or
// changed since it was found.
template <typename T>
Result<T> noting_change(Result<T> result, AttemptState& state) {
  if (!result && result.error().code() == ErrorCode::NotFound) state.changed = result.error().message();
  return result;
}

// A synthesized click at `position`, each press made only when the element
// found there is still there as it was matched and the point shows it (no
// other window over it); the result names it.
Result<ClickResult> click_at_position(const WindowsClickTool& tool, const uia::ElementPosition& position,
                                      ClickType type, AttemptState& state) {
  PressCheck check;
  auto closed = std::make_shared<std::string>();
  if (position.runtime_id) check = uia::press_check(*position.runtime_id, position.label, closed);
  auto clicked = noting_change(tool.click_at_point(type, position.x, position.y, check), state);
  if (!clicked) return clicked;
  if (clicked->presses > 0) state.pressed = true;
  if (clicked->success && !position.label.empty()) clicked->element = position.label;
  // What was closed over the element is said.
  if (!closed->empty()) clicked->message = clicked->message ? *clicked->message + "；" + *closed : *closed;
  return clicked;
}

// The Semantic strategy at the resolved position.
Result<ClickResult> deliver_semantic(const WindowsClickTool& tool, const ClickTarget& target,
                                     const uia::ElementPosition& position, ClickType type,
                                     AttemptState& state) {
  const bool debug = tool.debug();
  if (debug) log::info(kLogTarget, "🎯 开始语义点击: {}", target.text);
  if (looks_like_index(target.text)) {
    if (debug) log::info(kLogTarget, "检测到索引格式，使用坐标点击: {}", target.text);
    return click_at_position(tool, position, type, state);
  }
  if (type != ClickType::LeftSingle) {
    log::info(kLogTarget, "click_type: {}, 基于坐标模拟鼠标点击", to_string(type));
    return click_at_position(tool, position, type, state);
  }

  uia::ElementQuery query;
  query.text = target.text;
  query.context = "Clickable";
  if (position.runtime_id && !position.runtime_id->empty()) {
    log::debug(kLogTarget, "runtime_id: [{}]", fmt::join(*position.runtime_id, ", "));
    query.selector = uia::selector::ByRuntimeID{*position.runtime_id};
  }
  query.timeout = 10s;
  query.visible_only = true;
  query.enabled_only = true;
  const uia::ElementSearchResult found = tool.finder()->smart_find_element(query);
  const std::string label =
      position.label.empty() && found.element ? found.element->info.name : position.label;
  // The element matched, and no other: one gone since is looked up afresh.
  const bool same =
      found.element &&
      (!position.runtime_id || (found.element->real_element &&
                                found.element->real_element->extras.runtime_id == position.runtime_id));
  if (!same) {
    log::warn(kLogTarget, "未找到元素: {}", target.text);
    if (position.runtime_id)
      return noting_change<ClickResult>(fail(ErrorCode::NotFound, uia::gone_or_changed_text(label)), state);
    return not_delivered(std::string(kNotFoundText), position.x, position.y, ClickStrategy::Semantic);
  }
  // A disabled element does nothing when its action is performed.
  if (!found.element->info.is_enabled)
    return failf(ErrorCode::Refused, "元素 '{}' 已禁用，无法点击", found.element->info.name);
  // The element's place now: one out of view is brought into view.
  uia::FocusReturn focus;
  auto shown = tool.engine()->bring_into_view(*found.element, &focus);
  if (focus.taken()) state.taken.push_back(focus);
  if (!shown) return noting_change<ClickResult>(std::unexpected(shown.error()), state);
  const uia::ElementWrapper& element = *shown;
  const auto& rect = element.info.bounding_rect;
  const std::int32_t cx = rect.x + rect.width / 2;
  const std::int32_t cy = rect.y + rect.height / 2;
  if (debug) {
    log::debug(kLogTarget, "✅ 找到元素: {} at ({}, {}), confidence: {}", element.info.name, cx, cy,
               found.confidence);
  }
  if (!tool.point_in_app_window(cx, cy)) {
    return not_delivered(std::string(kPointNotInAppText), cx, cy, ClickStrategy::Semantic);
  }
  // The accessible action, else a click at its centre, each after the
  // element is confirmed as it was matched; a refusal sends nothing.
  bool pressed = false;
  std::string closed;
  auto invoked = tool.engine()->invoke_click(element, label, &pressed, &closed);
  if (pressed) state.pressed = true;
  if (invoked) {
    if (debug) log::info(kLogTarget, "✅ UIAutomation点击成功: {}", *invoked);
    ClickResult done;
    done.message = closed.empty() ? *invoked : *invoked + "；" + closed;
    done.x = cx;
    done.y = cy;
    done.success = true;
    done.strategy = ClickStrategy::Semantic;
    done.element = element.info.name;
    return done;
  }
  if (pressed) {
    // Pressed, but not confirmed on the element: the reason as it is.
    if (invoked.error().message().starts_with("无法确认"))
      return not_delivered(invoked.error().message(), cx, cy, ClickStrategy::Semantic);
    // Asked for, its outcome unknown: said so, and not clicked again.
    return not_delivered(fmt::format("已请求元素 '{}' 的操作，结果未知，未再点击: {}", element.info.name,
                                     invoked.error().message()),
                         cx, cy, ClickStrategy::Semantic);
  }
  log::warn(kLogTarget, "UIAutomation点击失败: {}", invoked.error().to_string());
  return noting_change<ClickResult>(std::unexpected(invoked.error()), state);
}

// One attempt: a fresh position lookup, then the strategy's delivery.
Result<ClickResult> run_attempt(const WindowsClickTool& tool, const ClickTarget& target,
                                ClickStrategy strategy, ClickType type, AttemptState& state) {
  auto position = resolve_target_position(tool, target);
  if (!position) return fail(position.error());
  if (position->focus.taken()) state.taken.push_back(position->focus);
  Result<ClickResult> attempt = strategy == ClickStrategy::Semantic
                                    ? deliver_semantic(tool, target, *position, type, state)
                                    : click_at_position(tool, *position, type, state);
  // The element's window brought to the front for it is said.
  if (attempt && !position->raised.empty() && (attempt->success || state.pressed)) {
    attempt->message = attempt->message ? *attempt->message + "；" + position->raised : position->raised;
  }
  return attempt;
}

}  // namespace

bool record_pointer_position(ClickState& state) {
  auto position = platform::input_device().cursor_position();
  if (!position) return false;
  const bool changed = position->x != state.x || position->y != state.y;
  state.x = position->x;
  state.y = position->y;
  return changed;
}

bool detect_pointer_change(const WindowsClickTool& tool) {
  std::lock_guard lock(tool.click_state_mutex());
  return record_pointer_position(tool.click_state());
}

Result<ClickResult> semantic_click(const WindowsClickTool& tool, const ClickTarget& target,
                                   const SemanticClickOptions& options, ClickType type) {
  const auto start = tool.now();
  std::uint32_t attempts = 0;
  // Why an element that was found could not be clicked (it stays out of
  // view, or lies in a window the tools may not act in): answered in place
  // of "not found".
  std::optional<std::string> refusal;
  AttemptState state;
  if (options.pre_click_delay_ms != 0) tool.sleep(std::chrono::milliseconds(options.pre_click_delay_ms));

  for (ClickStrategy strategy : kStrategies) {
    if (options.verify) {
      // The baseline never waits: a concurrent call holding the state skips it.
      std::unique_lock lock(tool.click_state_mutex(), std::try_to_lock);
      if (lock.owns_lock()) (void)record_pointer_position(tool.click_state());
    }
    const bool changed_before = state.changed.has_value();
    Result<ClickResult> attempt = run_attempt(tool, target, strategy, type, state);
    if (attempt && attempt->success && options.verify) {
      tool.sleep(100ms);
      if (!detect_pointer_change(tool) && tool.debug())
        log::warn(kLogTarget, "⚠️ 点击后未检测到UI变化，可能需要重试");
    }
    ++attempts;
    if (!attempt) {
      if (attempt.error().code() == ErrorCode::Refused) refusal = attempt.error().message();
      if (tool.debug()) {
        log::warn(kLogTarget, "策略 {} 失败 (尝试 {}/{}): {}", to_string(strategy), attempts,
                  kStrategies.size(), attempt.error().to_string());
      }
    } else {
      attempt->elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(tool.now() - start);
      attempt->attempts = attempts;
      if (options.verify) attempt->ui_changed = detect_pointer_change(tool);
      if (attempt->success) return attempt;
      // Found, but not clicked: its point lies in a window the tools may
      // not act in, or the window there changed before the press.
      if (attempt->message && *attempt->message != kNotFoundText) refusal = *attempt->message;
    }
    // One click is one click: once a press was made (a double click
    // stopped half-way, an action asked for), no other attempt presses.
    if (state.pressed) {
      ClickResult stopped;
      stopped.attempts = attempts;
      stopped.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(tool.now() - start);
      stopped.strategy = strategy;
      stopped.message = attempt ? attempt->message : std::optional<std::string>(attempt.error().message());
      if (attempt) {
        stopped.x = attempt->x;
        stopped.y = attempt->y;
      }
      return stopped;
    }
    // An element gone or changed since it was found is looked up afresh by
    // its name, once; an index names no element to look up again.
    if (state.changed) {
      if (changed_before || looks_like_index(target.text)) break;
      uia::get_desktop_manager()->clear_all_caches();
    }
    if (attempts < kStrategies.size()) tool.sleep(200ms);
  }

  for (const uia::FocusReturn& focus : state.taken) focus.give_back();
  ClickResult failed;
  failed.attempts = attempts;
  failed.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(tool.now() - start);
  failed.strategy = ClickStrategy::Coordinate;
  if (state.changed) {
    failed.message = std::move(*state.changed);
  } else if (refusal) {
    failed.message = std::move(*refusal);
  } else if (target.app) {
    failed.message = "All click strategies failed, unable to find element";
  } else if (looks_like_index(target.text)) {
    failed.message = fmt::format("元素 {} 不存在。请先使用 windows-scrape 确认可用元素", target.text);
  } else {
    log::warn(kLogTarget, "元素 '{}' 查找失败，不执行点击以避免误操作", target.text);
    failed.message = fmt::format("无法找到元素 '{}'", target.text);
  }
  return failed;
}

Result<std::string> smart_semantic_click(const WindowsClickTool& tool, std::string_view text,
                                         const std::optional<std::string>& app) {
  if (tool.debug()) {
    log::info(kLogTarget, "🎯 开始智能语义点击: {} (应用过滤: {})", text, config::debug_optional_text(app));
  }
  SemanticClickOptions options;
  options.pre_click_delay_ms = 100;
  options.verify = true;
  options.require_visible = true;
  JUVO_ASSIGN_OR_RETURN(ClickResult result, semantic_click(tool, ClickTarget{std::string(text), app}, options,
                                                           ClickType::LeftSingle));
  if (!result.success) {
    return failf(ErrorCode::NotFound, "❌ 点击元素 '{}' 失败: {} (尝试了 {} 次重试)", text,
                 result.message.value_or("未知错误"), result.attempts);
  }
  std::string out =
      fmt::format("✅ 成功点击元素 '{}' (策略: {}, 响应时间: {}, 位置: ({}, {}))", text,
                  to_string(result.strategy), duration_text(result.elapsed), result.x, result.y);
  if (result.message) out += "最终点击:" + *result.message;
  if (result.element) out += fmt::format(" (点击的元素: '{}')", *result.element);
  if (tool.debug()) log::info(kLogTarget, "{}", out);
  return out;
}

}  // namespace torvik::tools::windows
