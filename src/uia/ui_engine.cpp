#include "uia/ui_engine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/debug_format.h"
#include "display/registry.h"
#include "platform/input.h"
#include "platform/screen.h"
#include "platform/window_system.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::uia {

namespace {

constexpr std::string_view kEngineTarget = "torvik::tools::categories::windows::ui_engine";
constexpr std::string_view kClientTarget = "torvik::tools::categories::windows::uia_real";
constexpr std::chrono::milliseconds kCallLimit{2000};

// A float as its shortest round-trip form with a fractional part ("0.8",
// "1.0").
std::string float_text(float value) {
  std::string s = fmt::format("{}", value);
  if (std::isfinite(value) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string id_list(const std::vector<std::int32_t>& id) { return fmt::format("[{}]", fmt::join(id, ", ")); }

// Length in UTF-16 units, as the window text length message counts.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = text::next_code_point(text, pos);
    units += cp && *cp > 0xFFFF ? 2 : 1;
  }
  return units;
}

// Every control-type word the accessibility reading can give.
bool some_control_type_contains(std::string_view wanted_lower) {
  for (std::string_view name : control_type_names()) {
    if (text::to_lower(name).find(wanted_lower) != std::string::npos) return true;
  }
  return false;
}

std::string criteria_key(const ReducedCriteria& c) {
  auto part = [](const std::optional<std::string>& v) { return v ? *v : std::string("_"); };
  return fmt::format("criteria:{}:{}:{}", part(c.name), part(c.automation_id), part(c.control_type));
}

ElementSearchResult not_found(std::string method) {
  return ElementSearchResult{std::nullopt, 0.0f, std::move(method)};
}

ElementSearchResult found(const UIElementWrapper& element, float confidence, std::string method) {
  return ElementSearchResult{element_wrapper_from(element), confidence, std::move(method)};
}

// Reads the desktop tree, or logs why it could not be read.
std::optional<DesktopTree> read_tree() {
  auto tree = DesktopTree::read(kAccessibleReadLimit);
  if (!tree) {
    log::debug(kClientTarget, "desktop tree unavailable: {}", tree.error().message());
    return std::nullopt;
  }
  return std::move(*tree);
}

}  // namespace

std::string_view to_string(SelectorProperty property) {
  switch (property) {
    case SelectorProperty::Name:
      return "Name";
    case SelectorProperty::AutomationId:
      return "AutomationId";
    case SelectorProperty::ClassName:
      return "ClassName";
    case SelectorProperty::ControlType:
      return "ControlType";
    case SelectorProperty::LocalizedControlType:
      return "LocalizedControlType";
    case SelectorProperty::HelpText:
      return "HelpText";
  }
  return "Name";
}

std::string debug_string(const ElementSelector& selector) {
  struct Render {
    std::string operator()(const selector::ByName& s) const {
      return fmt::format("ByName({})", config::debug_text(s.name));
    }
    std::string operator()(const selector::ByAutomationId& s) const {
      return fmt::format("ByAutomationId({})", config::debug_text(s.id));
    }
    std::string operator()(const selector::ByClassName& s) const {
      return fmt::format("ByClassName({})", config::debug_text(s.class_name));
    }
    std::string operator()(const selector::ByControlType& s) const {
      return fmt::format("ByControlType({})", config::debug_text(s.control_type));
    }
    std::string operator()(const selector::ByText& s) const {
      return fmt::format("ByText({})", config::debug_text(s.text));
    }
    std::string operator()(const selector::Composite& s) const {
      std::vector<std::string> items;
      for (const SelectorCriteria& c : s.criteria) {
        items.push_back(fmt::format("SelectorCriteria {{ value: {}, exact_match: {}, property: {} }}",
                                    config::debug_text(c.value), c.exact_match, to_string(c.property)));
      }
      return fmt::format("Composite([{}])", fmt::join(items, ", "));
    }
    std::string operator()(const selector::Fuzzy& s) const {
      return fmt::format("Fuzzy {{ name: {}, confidence: {} }}", config::debug_text(s.name),
                         float_text(s.confidence));
    }
    std::string operator()(const selector::ByRuntimeID& s) const {
      return fmt::format("ByRuntimeID({})", id_list(s.id));
    }
  };
  return std::visit(Render{}, selector);
}

ElementWrapper element_wrapper_from(const UIElementWrapper& element) {
  ElementWrapper w;
  const UIElementInfo& i = element.info;
  w.info.name = i.name;
  w.info.control_type = i.control_type;
  w.info.automation_id = i.automation_id;
  w.info.class_name = i.class_name;
  w.info.bounding_rect = {i.bounding_rect.left, i.bounding_rect.top, i.bounding_rect.width,
                          i.bounding_rect.height};
  w.info.is_enabled = i.is_enabled;
  w.info.is_visible = i.is_visible;
  w.info.value = i.value;
  w.real_element = element;
  return w;
}

std::string debug_string(const ElementInfo& info) {
  const ElementRect& r = info.bounding_rect;
  return fmt::format(
      "ElementInfo {{ name: {}, automation_id: {}, class_name: {}, control_type: {}, is_enabled: {}, "
      "is_visible: {}, bounding_rect: ({}, {}, {}, {}), value: {}, help_text: {}, children_count: {} }}",
      config::debug_text(info.name), config::debug_text(info.automation_id),
      config::debug_text(info.class_name), config::debug_text(info.control_type), info.is_enabled,
      info.is_visible, r.x, r.y, r.width, r.height, config::debug_optional_text(info.value),
      config::debug_text(info.help_text), info.children_count);
}

std::string debug_string(const ElementWrapper& element) {
  std::string real = "None";
  if (element.real_element) {
    const auto& id = element.real_element->extras.runtime_id;
    real =
        fmt::format("Some(UIElementWrapper {{ runtime_id: {} }})", id ? id_list(*id) : std::string("None"));
  }
  return fmt::format("ElementWrapper {{ real_element: {}, info: {} }}", real, debug_string(element.info));
}

std::string control_type_for_window(std::string_view class_name, std::string_view title) {
  const std::string cls = text::to_lower(class_name);
  auto has = [](const std::string& text, std::string_view word) {
    return text.find(word) != std::string::npos;
  };
  if (has(cls, "button")) return "Button";
  if (has(cls, "edit")) return "Edit";
  if (has(cls, "static")) return "Text";
  if (has(cls, "listbox")) return "List";
  if (has(cls, "combobox")) return "ComboBox";
  if (has(cls, "scrollbar")) return "ScrollBar";
  if (has(cls, "dialog") || has(cls, "window")) return "Window";
  const std::string t = text::to_lower(title);
  if (has(t, "按钮") || has(t, "button")) return "Button";
  if (has(t, "输入") || has(t, "文本框")) return "Edit";
  return "Custom";
}

ElementInfo element_info_from_hwnd(WindowHandle hwnd) {
  platform::WindowSystem& ws = platform::window_system();
  ElementInfo info;
  info.name = ws.window_title(hwnd);
  info.class_name = ws.window_class(hwnd);
  // X windows carry no enabled flag: every window takes input.
  info.is_enabled = true;
  info.is_visible = ws.is_visible(hwnd);
  if (auto rect = ws.window_rect(hwnd)) {
    info.bounding_rect = {rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top};
  }
  const std::size_t length = utf16_length(info.name);
  if (length >= 1 && length <= 999) info.value = info.name;
  info.children_count = ws.child_windows(hwnd).size();
  info.control_type = control_type_for_window(info.class_name, info.name);
  return info;
}

ReducedCriteria reduce_criteria(const std::vector<SelectorCriteria>& criteria) {
  ReducedCriteria out;
  for (const SelectorCriteria& c : criteria) {
    switch (c.property) {
      case SelectorProperty::Name:
        out.name = c.value;
        break;
      case SelectorProperty::AutomationId:
        out.automation_id = c.value;
        break;
      case SelectorProperty::ControlType:
      case SelectorProperty::LocalizedControlType:
        out.control_type = c.value;
        break;
      case SelectorProperty::ClassName:
      case SelectorProperty::HelpText:
        break;
    }
  }
  return out;
}

// ---- UiEngine ----

UiEngine::UiEngine(UiaClient client, bool debug) : client_(std::move(client)), debug_(debug) {}

std::size_t UiEngine::cached_selector_count() {
  std::lock_guard lock(cache_mutex_);
  return lru_.size();
}

void UiEngine::set_runtime_id_timing(std::chrono::milliseconds retry, std::chrono::milliseconds limit) {
  runtime_id_retry_ = retry;
  runtime_id_limit_ = limit;
}

std::optional<UiEngine::CacheEntry> UiEngine::cache_lookup(const std::string& key) {
  std::lock_guard lock(cache_mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void UiEngine::cache_store(const std::string& key, CacheEntry entry) {
  std::lock_guard lock(cache_mutex_);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->second = std::move(entry);
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  if (lru_.size() >= kElementCacheCapacity) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  lru_.emplace_front(key, std::move(entry));
  index_.emplace(key, lru_.begin());
}

void UiEngine::cache_erase(const std::string& key) {
  std::lock_guard lock(cache_mutex_);
  if (auto it = index_.find(key); it != index_.end()) {
    lru_.erase(it->second);
    index_.erase(it);
  }
}

namespace {

// Reads a cached element again from what it describes: the window of a
// window-class hit, else the live accessible object. Nullopt when that is
// gone.
std::optional<ElementWrapper> refresh(ElementWrapper element, std::optional<WindowHandle> window) {
  if (window) {
    if (!platform::window_system().window_rect(*window)) return std::nullopt;
    ElementInfo info = element_info_from_hwnd(*window);
    element.info.bounding_rect = info.bounding_rect;
    element.info.is_enabled = info.is_enabled;
    element.info.is_visible = info.is_visible;
    return element;
  }
  if (!element.real_element) return element;
  const AccessibleRef* ref = accessible_ref(*element.real_element);
  if (ref == nullptr) return element;  // the desktop or an application: nothing to re-read
  auto state = platform::accessibility().read_object_state(*ref->app, ref->index, kCallLimit);
  if (!state) return std::nullopt;
  UIElementInfo& live = element.real_element->info;
  if (state->extents) {
    live.bounding_rect = {state->extents->x, state->extents->y, state->extents->width + 1,
                          state->extents->height + 1};
  }
  auto has = [&](platform::AccessibleState s) { return (state->states >> s) & 1u; };
  live.is_enabled = has(platform::kStateEnabled) || has(platform::kStateSensitive);
  live.is_visible = has(platform::kStateShowing);
  element.info.bounding_rect = {live.bounding_rect.left, live.bounding_rect.top, live.bounding_rect.width,
                                live.bounding_rect.height};
  element.info.is_enabled = live.is_enabled;
  element.info.is_visible = live.is_visible;
  return element;
}

}  // namespace

Result<ElementSearchResult> UiEngine::find_element_by_selector(const ElementSelector& selector) {
  const std::string key = debug_string(selector);
  bool use_client_caches = true;
  if (auto hit = cache_lookup(key)) {
    if (auto current = refresh(std::move(hit->element), hit->window)) {
      if (debug_) display::display_print_line("🎯 从缓存获取元素: " + key);
      cache_store(key, CacheEntry{*current, hit->window});
      return ElementSearchResult{std::move(*current), 1.0f, "Cached element"};
    }
    // The element is gone: search afresh, past the client's tables too.
    cache_erase(key);
    use_client_caches = false;
  }
  switch (selector.index()) {
    case 0: {
      const auto& s = std::get<selector::ByName>(selector);
      log::debug(kEngineTarget, "🔧 使用EnumWindows查找: {}", s.name);
      return fail(ErrorCode::Unavailable, "ByName unimplemented: " + s.name);
    }
    case 4:
      return fail(ErrorCode::Unavailable,
                  "ByText unimplemented: " + std::get<selector::ByText>(selector).text);
    case 6: {
      const auto& s = std::get<selector::Fuzzy>(selector);
      log::debug(kEngineTarget, "confidence: {}", s.confidence);
      return fail(ErrorCode::Unavailable, "Fuzzy unimplemented: " + s.name);
    }
    default:
      break;
  }
  SearchOutcome outcome = search(selector, use_client_caches);
  if (outcome.result.element) cache_store(key, CacheEntry{*outcome.result.element, outcome.window});
  return std::move(outcome.result);
}

UiEngine::SearchOutcome UiEngine::search(const ElementSelector& selector, bool use_client_caches) {
  ElementTables& tables = *client_.tables;
  if (const auto* s = std::get_if<selector::ByClassName>(&selector)) {
    log::debug(kEngineTarget, "🔧 使用EnumWindows查找类名: {}", s->class_name);
    // A class with a NUL cannot be named: the empty class is searched.
    const std::string_view cls =
        s->class_name.find('\0') != std::string::npos ? std::string_view() : std::string_view(s->class_name);
    if (auto window = platform::window_system().find_by_class(cls)) {
      return {ElementSearchResult{ElementWrapper{std::nullopt, element_info_from_hwnd(*window)}, 1.0f,
                                  "Exact window class match"},
              *window};
    }
    return {not_found("Window class not found"), std::nullopt};
  }
  if (const auto* s = std::get_if<selector::ByAutomationId>(&selector)) {
    const std::string key = "automation_id:" + s->id;
    if (use_client_caches) {
      if (auto cached = tables.get_cached_element(key)) {
        log::debug(kClientTarget, "Cache hit for AutomationId: {}", s->id);
        return {found(*cached, 0.98f, "UIAutomation ByAutomationId: " + s->id), std::nullopt};
      }
    }
    if (auto tree = read_tree()) {
      if (auto element = find_element_by_automation_id(*tree, tree->root(), s->id, 0)) {
        tables.cache_element(key, *element);
        return {found(*element, 0.98f, "UIAutomation ByAutomationId: " + s->id), std::nullopt};
      }
    }
    return {not_found("AutomationId not supported by EnumWindows fallback: " + s->id), std::nullopt};
  }
  if (const auto* s = std::get_if<selector::ByControlType>(&selector)) {
    const std::string key = "control_type:" + s->control_type;
    const std::string miss = "ControlType not supported by EnumWindows fallback: " + s->control_type;
    // A text that no control-type word contains matches nothing: answered
    // without walking every application.
    if (!some_control_type_contains(text::to_lower(s->control_type))) return {not_found(miss), std::nullopt};
    if (use_client_caches) {
      if (auto cached = tables.get_cached_list(key)) {
        log::debug(kClientTarget, "Cache hit for ControlType: {}", s->control_type);
        return {found(cached->front(), 0.85f, "UIAutomation ByControlType: " + s->control_type),
                std::nullopt};
      }
    }
    std::vector<UIElementWrapper> list;
    if (auto tree = read_tree()) find_elements_by_control_type(*tree, tree->root(), s->control_type, list, 0);
    if (list.empty()) return {not_found(miss), std::nullopt};
    UIElementWrapper first = list.front();
    tables.cache_list(key, std::move(list));
    return {found(first, 0.85f, "UIAutomation ByControlType: " + s->control_type), std::nullopt};
  }
  if (const auto* s = std::get_if<selector::Composite>(&selector)) {
    const ReducedCriteria criteria = reduce_criteria(s->criteria);
    const std::string key = criteria_key(criteria);
    if (use_client_caches) {
      if (auto cached = tables.get_cached_element(key)) {
        log::debug(kClientTarget, "Cache hit for composite criteria");
        return {found(*cached, 0.88f, "UIAutomation Composite search"), std::nullopt};
      }
    }
    if (auto tree = read_tree()) {
      if (auto element = find_element_by_criteria(*tree, tree->root(), criteria.name, criteria.automation_id,
                                                  criteria.control_type, 0)) {
        tables.cache_element(key, *element);
        return {found(*element, 0.88f, "UIAutomation Composite search"), std::nullopt};
      }
    }
    return {not_found("Composite criteria not supported by EnumWindows fallback"), std::nullopt};
  }
  const auto& id = std::get<selector::ByRuntimeID>(selector).id;
  log::debug(kClientTarget, "find_element_by_runtime_id: {}", id_list(id));
  const std::string miss = "ByRuntimeID not found: " + id_list(id);
  // The id is [process id, object number]: resolved in that application's
  // items, read again every 100 ms until found or 3000 ms have passed.
  const std::optional<std::uint32_t> pid = runtime_id_pid(id);
  if (!pid) return {not_found(miss), std::nullopt};
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    auto apps = platform::accessibility().read_applications({*pid}, kAccessibleReadLimit, {});
    if (auto it = apps.find(*pid); it != apps.end() && it->second) {
      const auto& app = *it->second;
      if (const auto index = object_with_runtime_id(*app, id)) {
        return {found(build_uia_element_info(app, *index), 1.0f, "UIAutomation ByRuntimeID: " + id_list(id)),
                std::nullopt};
      }
    }
    if (std::chrono::steady_clock::now() - start + runtime_id_retry_ > runtime_id_limit_) break;
    std::this_thread::sleep_for(runtime_id_retry_);
  }
  return {not_found(miss), std::nullopt};
}

Result<ElementWrapper> UiEngine::get_root_element() {
  auto desktop = platform::accessibility().read_desktop(kCallLimit);
  if (desktop) {
    DesktopTree tree(std::move(*desktop), {});
    return element_wrapper_from(tree.wrapper(tree.root()));
  }
  return ElementWrapper{std::nullopt, element_info_from_hwnd(platform::window_system().desktop_window())};
}

namespace {
std::size_t top_level_of(const platform::AccessibleApplication& app, std::size_t index);

// Whether object `index` of `app` is a row of a popup layer's list (a
// completion's row): its program acts on the press on it, not on its
// accessible action (a GTK cell's "activate" completes nothing).
bool row_of_popup_layer(const platform::AccessibleApplication& app, std::size_t index) {
  const std::string& role = app.objects[index].role;
  if (role != "table cell" && role != "list item" && role != "tree item") return false;
  return is_popup_layer(app, top_level_of(app, index));
}
}  // namespace

Result<std::string> UiEngine::invoke_click(const ElementWrapper& element,
                                           std::optional<std::string_view> label, bool* pressed,
                                           std::string* closed) {
  const AccessibleRef* ref = element.real_element ? accessible_ref(*element.real_element) : nullptr;
  if (ref == nullptr) return click_element_center(element, label, pressed, closed);
  // The action is taken only for the element matched, as it was and, when
  // the toolkit gives it a place, there.
  const ElementRect& r = element.info.bounding_rect;
  const std::string_view expected = label.value_or(element.info.name);
  if (r.width > 0 && r.height > 0) {
    JUVO_TRY(confirm_press_target(*ref->app, ref->index, expected, r.x + r.width / 2, r.y + r.height / 2,
                                  PressTurn::First, closed));
  } else {
    JUVO_TRY(confirm_press_target(*ref->app, ref->index, expected));
  }
  bool asked = false;
  auto invoke = [&]() -> Status {
    // A field that takes text is clicked, as a user would, so that it gets
    // the keyboard focus: its actions mean something else (a GTK entry's
    // "activate" is Enter).
    if (takes_text(*ref->app, ref->index) || row_of_popup_layer(*ref->app, ref->index))
      return fail(ErrorCode::Unavailable, "Element does not support Invoke pattern");
    platform::Accessibility& a11y = platform::accessibility();
    auto names = a11y.action_names(*ref->app, ref->index, kCallLimit);
    if (!names) return fail(ErrorCode::Unavailable, "Element does not support Invoke pattern");
    static constexpr std::array<std::string_view, 4> kInvokeActions = {"click", "press", "activate", "jump"};
    auto it = std::find_if(names->begin(), names->end(), [](const std::string& n) {
      return std::find(kInvokeActions.begin(), kInvokeActions.end(), n) != kInvokeActions.end();
    });
    if (it == names->end()) return fail(ErrorCode::Unavailable, "Element does not support Invoke pattern");
    asked = true;
    if (pressed != nullptr) *pressed = true;
    auto done =
        a11y.do_action(*ref->app, ref->index, static_cast<std::int32_t>(it - names->begin()), kCallLimit);
    if (!done) return fail(done.error().code(), "Failed to invoke element: " + done.error().message());
    if (!*done) {
      // The toolkit answers that it did nothing: the click may be made.
      asked = false;
      if (pressed != nullptr) *pressed = false;
      return fail(ErrorCode::Other, "Failed to invoke element: the action was not performed");
    }
    return {};
  }();
  if (!invoke) {
    // An action asked for whose outcome is not known may have been
    // performed: no second click follows it.
    if (asked) return std::unexpected(invoke.error());
    log::warn(kEngineTarget, "UIAutomation invoke失败，回退到坐标点击: {}", invoke.error().message());
    return click_element_center(element, label, pressed, closed);
  }
  std::string text = "🎯 UIAutomation invoke点击成功: " + element.info.name;
  if (debug_) display::display_print_line(text);
  return text;
}

Result<std::string> UiEngine::click_element_center(const ElementWrapper& element,
                                                   std::optional<std::string_view> label, bool* pressed,
                                                   std::string* closed) {
  const ElementRect& r = element.info.bounding_rect;
  if (r.width <= 0 || r.height <= 0) {
    return fail(ErrorCode::InvalidArgument, "No valid coordinates for element: " + element.info.name);
  }
  const std::int32_t x = r.x + r.width / 2;
  const std::int32_t y = r.y + r.height / 2;
  // A point off every monitor would reach the window system wrapped or
  // clamped onto some other place.
  if (!point_on_a_monitor(x, y)) {
    return failf(ErrorCode::Refused, "Element is not on any screen: {} @({}, {})", element.info.name, x, y);
  }
  // The pointer goes there first, so that what its program does when the
  // pointer arrives is done before the check. The point must then show the
  // element, as it was matched, not a window over it; the press goes only
  // to the window found there.
  if (auto at = platform::input_device().cursor_position(); !at || *at != platform::CursorPosition{x, y}) {
    if (auto moved = platform::input_device().move_to_press_point(x, y); !moved) {
      if (moved.error().code() != ErrorCode::Refused) return std::unexpected(moved.error());
      return failf(ErrorCode::Refused, "元素 '{}' 的位置 ({}, {}): {}", label.value_or(element.info.name), x,
                   y, moved.error().message());
    }
  }
  platform::WindowSystem& ws = platform::window_system();
  WindowHandle aimed = 0;
  const AccessibleRef* ref = element.real_element ? accessible_ref(*element.real_element) : nullptr;
  std::optional<PressSpot> spot;
  if (ref != nullptr) {
    PressSpot checked_at;
    JUVO_ASSIGN_OR_RETURN(aimed,
                          confirm_press_target(*ref->app, ref->index, label.value_or(element.info.name), x, y,
                                               PressTurn::First, closed, &checked_at));
    spot = checked_at;
  } else {
    aimed = ws.window_from_point(x, y);
  }
  const std::array<platform::InputEvent, 2> events = {
      platform::InputEvent::button_down(platform::MouseButton::Left),
      platform::InputEvent::button_up(platform::MouseButton::Left)};
  // A click that could not be sent at all is not reported as done.
  auto sent = platform::input_device().send_onto_window(aimed, x, y, events);
  // A pointer another client holds (an open menu) refuses the press, as
  // nothing was sent.
  if (!sent && sent.error().code() == ErrorCode::Refused) {
    return failf(ErrorCode::Refused, "元素 '{}' 的位置 ({}, {}): {}", label.value_or(element.info.name), x, y,
                 sent.error().message());
  }
  if (!sent) {
    if (pressed != nullptr) *pressed = true;
    return fail(sent.error().code(), fmt::format("Mouse click failed for element: {} - {}", element.info.name,
                                                 sent.error().message()));
  }
  if (*sent == platform::Delivery::NotThere) {
    return failf(ErrorCode::Refused,
                 "元素 '{}' 的位置 ({}, {}) 处的窗口在按下前已改变，未点击；坐标处现在是{}",
                 label.value_or(element.info.name), x, y, what_is_at(x, y));
  }
  if (pressed != nullptr) *pressed = true;
  if (*sent == platform::Delivery::Unconfirmed || *sent == platform::Delivery::Stalled) {
    return failf(ErrorCode::Other,
                 "元素 '{}' 的位置 ({}, {}) 的按下已发送，但{}，无法确认按下落在元素的窗口上；坐标处现在是{}",
                 label.value_or(element.info.name), x, y, held_presses_text(*sent), what_is_at(x, y));
  }
  // The element read again: a list that moved between the check and the
  // press has put another row at the point.
  if (ref != nullptr && spot)
    JUVO_TRY(confirm_after_press(*ref->app, ref->index, label.value_or(element.info.name), x, y, *spot));
  if (debug_)
    display::display_print_line(fmt::format("🎯 回退坐标点击成功: {} at ({}, {})", element.info.name, x, y));
  return fmt::format("UIAutomation invoke失败，回退到坐标点击成功: {} @({}, {})", element.info.name, x, y);
}

// ---- Bringing an element into view ----

struct FocusReturn::Record {
  std::shared_ptr<const platform::AccessibleApplication> app;
  std::size_t index = 0;  // the object that had the focus
  std::once_flag once;
};

void FocusReturn::give_back() const {
  if (!record_) return;
  std::call_once(record_->once, [&] {
    auto given = platform::accessibility().grab_focus(*record_->app, record_->index, kCallLimit);
    if (!given || !*given) {
      log::warn(kEngineTarget, "keyboard focus not given back to {}: {}",
                record_->app->objects[record_->index].path,
                given ? std::string("refused") : given.error().message());
    }
  });
}

namespace {

// Roles of the containers that show part of their content: what lies
// outside their extents is scrolled out of view.
bool shows_part_of_its_content(std::string_view role) {
  return role == "viewport" || role == "scroll pane" || role == "list" || role == "list box" ||
         role == "table" || role == "tree" || role == "tree table";
}

// Whether `inner` lies within `outer`, give or take a pixel of rounding.
bool lies_within(const platform::AccessibleExtents& inner, const platform::AccessibleExtents& outer) {
  constexpr std::int64_t kSlack = 1;
  return inner.x >= outer.x - kSlack && inner.y >= outer.y - kSlack &&
         std::int64_t{inner.x} + inner.width <= std::int64_t{outer.x} + outer.width + kSlack &&
         std::int64_t{inner.y} + inner.height <= std::int64_t{outer.y} + outer.height + kSlack;
}

// Whether object `i` of `app` (its parent `parent`) is drawn in a layer of
// its own above the window's content, as a popover is: a panel, popup
// menu, window or anything modal that reaches outside the object it hangs
// from (GTK files a popover under the widget it points at, wherever that
// widget lies, and the popover may cover that widget whole), where that
// object is no scrolled container (whose content is larger than its view).
bool drawn_in_own_layer(const platform::AccessibleApplication& app, std::size_t i, std::size_t parent) {
  const platform::AccessibleObject& o = app.objects[i];
  const bool layer_role =
      o.role == "panel" || o.role == "popup menu" || o.role == "window" || o.has_state(platform::kStateModal);
  if (!layer_role || !o.extents || parent >= app.objects.size()) return false;
  const platform::AccessibleObject& from = app.objects[parent];
  if (!from.extents || shows_part_of_its_content(from.role)) return false;
  return !lies_within(*o.extents, *from.extents);
}

// The parent of every object of `app` (SIZE_MAX for none).
std::vector<std::size_t> parents(const platform::AccessibleApplication& app) {
  std::vector<std::size_t> parent(app.objects.size(), SIZE_MAX);
  for (std::size_t i = 0; i < app.objects.size(); ++i) {
    for (std::size_t child : app.objects[i].children) {
      if (child < parent.size()) parent[child] = i;
    }
  }
  return parent;
}

// The nearest object around object `index` (itself included) drawn in a
// layer of its own (drawn_in_own_layer: a popover); nullopt for none.
std::optional<std::size_t> layer_around(const platform::AccessibleApplication& app, std::size_t index) {
  const std::vector<std::size_t> parent = parents(app);
  for (std::size_t from = index, at = parent[index], steps = 0; at != SIZE_MAX && steps < app.objects.size();
       from = at, at = parent[at], ++steps) {
    if (drawn_in_own_layer(app, from, at)) return from;
  }
  return std::nullopt;
}

// The containers around object `index` that show part of their content,
// nearest first; none beyond a layer of its own around it (a popover
// hanging from a widget in a scrolled container is not clipped by it).
std::vector<std::size_t> scrolled_containers(const platform::AccessibleApplication& app, std::size_t index) {
  const std::vector<std::size_t> parent = parents(app);
  std::vector<std::size_t> out;
  for (std::size_t from = index, at = parent[index], steps = 0; at != SIZE_MAX && steps < app.objects.size();
       from = at, at = parent[at], ++steps) {
    if (drawn_in_own_layer(app, from, at)) break;
    if (shows_part_of_its_content(app.objects[at].role)) out.push_back(at);
  }
  return out;
}

// The outermost ancestor of object `index` (itself when it has no parent).
std::size_t top_level_of(const platform::AccessibleApplication& app, std::size_t index) {
  const std::vector<std::size_t> parent = parents(app);
  std::size_t at = index;
  for (std::size_t steps = 0; parent[at] != SIZE_MAX && steps < app.objects.size(); ++steps) at = parent[at];
  return at;
}

// Roles of the objects whose content opens as a popup over the window (a
// menu, a dropdown list, a tooltip): an element inside one shows in the
// popup's own window, which no window manager manages.
bool opens_as_popup(std::string_view role) {
  return role == "menu" || role == "popup menu" || role == "tool tip" || role == "combo box";
}

// The nearest object around object `index` whose content opens as a popup,
// else the popup layer it lies in (a completion list, a panel that no
// window manager manages: is_popup_layer); nullopt for an element of the
// window itself.
std::optional<std::size_t> popup_around(const platform::AccessibleApplication& app, std::size_t index) {
  const std::vector<std::size_t> parent = parents(app);
  std::size_t top = index;
  for (std::size_t at = parent[index], steps = 0; at != SIZE_MAX && steps < app.objects.size();
       at = parent[at], ++steps) {
    if (opens_as_popup(app.objects[at].role)) return at;
    top = at;
  }
  if (top != index && is_popup_layer(app, top)) return top;
  return std::nullopt;
}

// Where the toolkit is asked what lies at a point inside the popup `popup`
// around object `index`: the popup itself, but for a combo box, its child
// around the element (the list it drops down: the combo box itself answers
// only for its own closed place).
std::size_t popup_answering(const platform::AccessibleApplication& app, std::size_t index,
                            std::size_t popup) {
  if (app.objects[popup].role != "combo box") return popup;
  const std::vector<std::size_t> parent = parents(app);
  for (std::size_t at = index, steps = 0; at != SIZE_MAX && steps < app.objects.size();
       at = parent[at], ++steps) {
    if (parent[at] == popup) return at;
  }
  return popup;
}

// What the display shows topmost at a point, as seen from one element.
struct PointReading {
  enum class Kind {
    Own,              // the element's own window (or the popup it lies in)
    OwnProgramPopup,  // a popup of the element's program over its window
    Other,            // any other window: another program's, another of its program
    Nothing,          // no window at all
  };
  Kind kind = Kind::Nothing;
  WindowHandle window = 0;
  std::optional<Error> untold = {};
};

// The X window of object `index`'s top-level object, by identity
// (window_of_top_level) at the place its toolkit gives it now.
Result<WindowHandle> own_window_of(const platform::AccessibleApplication& app, std::size_t index) {
  const std::size_t top = top_level_of(app, index);
  std::optional<platform::AccessibleExtents> extents = app.objects[top].extents;
  if (auto now = platform::accessibility().read_object_state(app, top, kCallLimit); now && now->extents)
    extents = now->extents;
  if (!extents) return failf(ErrorCode::NotFound, "窗口 '{}' 没有位置", app.objects[top].name);
  return window_of_top_level(app, top, *extents);
}

// Asks the display server which window is topmost at (x, y), popups of any
// program included, and tells it from object `index`'s own window: the X
// window of its top-level object (`own`, asked only when a managed window
// of its program is there), or, for an element inside a menu or dropdown,
// a popup of its program. Where that window cannot be told apart from
// another of its program, `untold` says so.
PointReading read_point(const platform::AccessibleApplication& app, std::size_t index, std::int32_t x,
                        std::int32_t y, const std::function<const Result<WindowHandle>&()>& own) {
  using Kind = PointReading::Kind;
  platform::WindowSystem& ws = platform::window_system();
  const WindowHandle window = ws.window_from_point(x, y);
  if (window == 0 || window == ws.desktop_window()) return {Kind::Nothing, window};
  const std::optional<std::uint32_t> pid = ws.window_pid(window);
  if (!pid || *pid != app.pid) return {Kind::Other, window};
  if (ws.is_popup(window)) return {popup_around(app, index) ? Kind::Own : Kind::OwnProgramPopup, window};
  const Result<WindowHandle>& mine = own();
  if (mine && *mine == window) return {Kind::Own, window};
  PointReading other{Kind::Other, window};
  if (!mine && mine.error().code() == ErrorCode::Refused) other.untold = mine.error();
  return other;
}

// "窗口 'Title'", or for a window without a title what it is and whose:
// "弹出窗口 (类 'Gtk', 进程 12)".
std::string window_text(WindowHandle window) {
  platform::WindowSystem& ws = platform::window_system();
  const bool popup = ws.is_popup(window);
  const std::string title = ws.window_title(window);
  if (!title.empty()) return fmt::format("{} '{}'", popup ? "弹出窗口" : "窗口", title);
  const std::optional<std::uint32_t> pid = ws.window_pid(window);
  return fmt::format("{} (类 '{}', 进程 {})", popup ? "弹出窗口" : "窗口", ws.window_class(window),
                     pid ? fmt::format("{}", *pid) : std::string("未知"));
}

// The refusal of a press at (x, y) that the display would give to something
// else than object `index`'s window.
Error covered(const platform::AccessibleApplication& app, std::size_t index, std::int32_t x, std::int32_t y,
              const PointReading& at) {
  const std::string& name = app.objects[index].name;
  if (at.kind == PointReading::Kind::Nothing)
    return failf(ErrorCode::Refused, "元素 '{}' 的位置 ({}, {}) 上没有它所在的窗口，未点击", name, x, y)
        .error();
  return failf(ErrorCode::Refused, "元素 '{}' 的位置 ({}, {}) 被{} 遮挡，未点击", name, x, y,
               window_text(at.window))
      .error();
}

// The place of every object below object `top` of `app` in the order its
// toolkit draws them (a container before its children, children in their
// order); SIZE_MAX for the others.
std::vector<std::size_t> drawing_order(const platform::AccessibleApplication& app, std::size_t top) {
  std::vector<std::size_t> order(app.objects.size(), SIZE_MAX);
  std::vector<std::size_t> stack{top};
  std::size_t next = 0;
  while (!stack.empty()) {
    const std::size_t at = stack.back();
    stack.pop_back();
    if (at >= app.objects.size() || order[at] != SIZE_MAX) continue;
    order[at] = next++;
    const auto& children = app.objects[at].children;
    for (auto child = children.rbegin(); child != children.rend(); ++child) stack.push_back(*child);
  }
  return order;
}

// Whether object `inner` lies below object `outer` (`parent`: parents()).
bool lies_below(const std::vector<std::size_t>& parent, std::size_t inner, std::size_t outer) {
  for (std::size_t at = parent[inner], steps = 0; at != SIZE_MAX && steps < parent.size();
       at = parent[at], ++steps) {
    if (at == outer) return true;
  }
  return false;
}

// Refused unless the toolkit places object `index` of `app` at (x, y): the
// objects under the point, asked of its window (or of the menu or dropdown
// it lies in), pass through it, or end above it (the toolkit names nothing
// deeper there). Another object there, one the snapshot does not hold (one
// that took its place) and no object at all are refused, and so is a
// toolkit that cannot tell.
Status object_there(const platform::AccessibleApplication& app, std::size_t index, std::int32_t x,
                    std::int32_t y) {
  // Asked of the popup or the layer of its own (a popover) it lies in: the
  // toolkit answers for the window's content beneath from the window.
  const std::optional<std::size_t> popup = popup_around(app, index);
  const std::size_t from = popup ? popup_answering(app, index, *popup)
                                 : layer_around(app, index).value_or(top_level_of(app, index));
  if (from == index) return {};
  const platform::AccessibleObject& element = app.objects[index];
  auto chain = platform::accessibility().objects_at_point(app, from, x, y, kCallLimit);
  if (!chain) {
    return failf(ErrorCode::Refused, "无法确认元素 '{}' 的位置 ({}, {}) 上的对象 ({})，未点击", element.name,
                 x, y, chain.error().message());
  }
  if (std::find(chain->begin(), chain->end(), element.path) != chain->end()) return {};
  if (chain->empty())
    return failf(ErrorCode::Refused, "元素 '{}' 的位置 ({}, {}) 上没有该元素，未点击", element.name, x, y);
  std::size_t deepest = app.objects.size();
  for (std::size_t i = 0; i < app.objects.size(); ++i) {
    if (app.objects[i].path == chain->back()) {
      deepest = i;
      break;
    }
  }
  if (deepest == app.objects.size()) {
    return failf(ErrorCode::Refused, "元素 '{}' 的位置 ({}, {}) 上是另一个未知的元素，未点击", element.name,
                 x, y);
  }
  const std::vector<std::size_t> parent = parents(app);
  for (std::size_t at = parent[index], steps = 0; at != SIZE_MAX && steps <= app.objects.size();
       at = parent[at], ++steps) {
    if (at == deepest) return {};
  }
  // The toolkit answers the first child at the point: one the element is
  // drawn over (it comes earlier in the tree, as the content under a layer
  // of an overlay does) does not take the press.
  const std::vector<std::size_t> order = drawing_order(app, from);
  if (order[deepest] < order[index] && !lies_below(parent, deepest, index)) return {};
  const platform::AccessibleObject& other = app.objects[deepest];
  return failf(ErrorCode::Refused, "元素 '{}' 的位置 ({}, {}) 上是另一个元素 '{}' ({})，未点击", element.name,
               x, y, other.name, other.role);
}

// A rectangle the toolkit gave: GTK answers the least integer for an
// object it does not place.
bool placed(const ElementRect& r) {
  constexpr std::int32_t kFar = std::numeric_limits<std::int32_t>::min() / 2;
  return r.width > 0 && r.height > 0 && r.x > kFar && r.y > kFar;
}

std::optional<ElementRect> intersection(const ElementRect& a, const ElementRect& b) {
  const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
  const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t bottom =
      std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  if (right <= left || bottom <= top) return std::nullopt;
  return ElementRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                     static_cast<std::int32_t>(right - left), static_cast<std::int32_t>(bottom - top)};
}

struct Centre {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
Centre centre_of(const ElementRect& r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

bool inside(const ElementRect& r, Centre c) {
  return c.x >= r.x && c.x < std::int64_t{r.x} + r.width && c.y >= r.y && c.y < std::int64_t{r.y} + r.height;
}

// Where an accessible element stands now: its rectangle and flags read
// again, and the visible area its scrolled containers leave it (nullopt
// without such containers; an empty rectangle when they leave nothing).
struct Placement {
  ElementWrapper element;
  std::optional<ElementRect> visible_area;

  bool on_a_monitor() const {
    const ElementRect& r = element.info.bounding_rect;
    if (!placed(r)) return false;
    const Centre c = centre_of(r);
    return point_on_a_monitor(c.x, c.y);
  }
  bool in_view() const {
    if (!on_a_monitor() || !element.info.is_visible) return false;
    return !visible_area || inside(*visible_area, centre_of(element.info.bounding_rect));
  }
};

// The placement of `element` (its live object `ref`) with the containers
// `containers`; nullopt when the element is gone. The element's own place
// and flags are read again unless `as_given` (they were just read).
std::optional<Placement> read_placement(const ElementWrapper& element, const AccessibleRef& ref,
                                        const std::vector<std::size_t>& containers, bool as_given = false) {
  std::optional<ElementWrapper> current =
      as_given ? std::optional<ElementWrapper>(element) : refresh(element, std::nullopt);
  if (!current) return std::nullopt;
  Placement place{std::move(*current), std::nullopt};
  for (std::size_t container : containers) {
    auto state = platform::accessibility().read_object_state(*ref.app, container, kCallLimit);
    if (!state || !state->extents) continue;
    const ElementRect area{state->extents->x, state->extents->y, state->extents->width,
                           state->extents->height};
    if (!placed(area)) continue;
    if (!place.visible_area) {
      place.visible_area = area;
    } else {
      place.visible_area = intersection(*place.visible_area, area).value_or(ElementRect{});
    }
  }
  return place;
}

// The object of `app` that has the keyboard focus, as the toolkit says now.
std::optional<std::size_t> focused_object(const AccessibleRef& ref) {
  platform::Accessibility& a11y = platform::accessibility();
  auto focused_in = [&](const platform::AccessibleApplication& app) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < app.objects.size(); ++i) {
      if (!app.objects[i].has_state(platform::kStateFocused)) continue;
      auto state = a11y.read_object_state(app, i, kCallLimit);
      if (state && ((state->states >> platform::kStateFocused) & 1u)) return i;
    }
    return std::nullopt;
  };
  if (auto found = focused_in(*ref.app)) return found;
  // The snapshot may be older than the focus: the application read afresh.
  auto apps = a11y.read_applications({ref.app->pid}, kAccessibleReadLimit, {});
  auto it = apps.find(ref.app->pid);
  if (it == apps.end() || !it->second) return std::nullopt;
  const platform::AccessibleApplication& fresh = **it->second;
  const std::string& path = ref.app->objects[ref.index].path;
  for (std::size_t i = 0; i < fresh.objects.size(); ++i) {
    if (!fresh.objects[i].has_state(platform::kStateFocused)) continue;
    // The same object in the snapshot the caller holds.
    for (std::size_t j = 0; j < ref.app->objects.size(); ++j) {
      if (ref.app->objects[j].path == fresh.objects[i].path && fresh.objects[i].path != path) return j;
    }
  }
  return std::nullopt;
}

// Turns the wheel over the visible area of the element's list, toward the
// element, until the element is in view: one notch first, then as many as
// that notch shows are needed to bring it to the middle. False when it
// cannot be done: no place or no visible area known (GTK places no row out
// of view), the area off every monitor or under another program's window,
// or a turn that does not move the element (the list is at its end).
bool wheel_into_view(const AccessibleRef& ref, Placement place, const std::vector<std::size_t>& containers) {
  if (!place.visible_area || !placed(place.element.info.bounding_rect)) return false;
  const ElementRect area = *place.visible_area;
  if (area.width <= 0 || area.height <= 0) return false;
  const Centre middle = centre_of(area);
  if (!point_on_a_monitor(middle.x, middle.y)) return false;
  platform::WindowSystem& ws = platform::window_system();
  const WindowHandle window = ws.window_from_point(middle.x, middle.y);
  if (window == 0 || ws.window_pid(window) != ref.app->pid) return false;
  constexpr std::int32_t kNotch = 120;
  constexpr std::int64_t kMostNotches = 30;
  const auto deadline = std::chrono::steady_clock::now() + kWheelLimit;
  double per_notch = 0.0;  // how far one notch moves the element, once seen
  while (!place.in_view()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    const std::int32_t y = place.element.info.bounding_rect.y;
    const std::int64_t off = std::int64_t{centre_of(place.element.info.bounding_rect).y} - middle.y;
    std::int64_t notches = 1;
    if (per_notch > 0) {
      notches = std::clamp<std::int64_t>(std::llround(static_cast<double>(std::llabs(off)) / per_notch), 1,
                                         kMostNotches);
    }
    // A notch toward the user shows what lies below.
    const std::int32_t delta = static_cast<std::int32_t>((off > 0 ? -kNotch : kNotch) * notches);
    const std::array<platform::InputEvent, 2> turn = {platform::InputEvent::move(middle.x, middle.y),
                                                      platform::InputEvent::wheel(delta)};
    if (!platform::input_device().send(turn)) return false;
    const auto step_deadline = std::chrono::steady_clock::now() + kWheelStepLimit;
    std::optional<Placement> moved;
    while (std::chrono::steady_clock::now() < step_deadline) {
      std::this_thread::sleep_for(kIntoViewTick);
      auto now = read_placement(place.element, ref, containers);
      if (!now) return false;
      if (now->element.info.bounding_rect.y != y) {
        moved = std::move(*now);
        break;
      }
    }
    if (!moved || !placed(moved->element.info.bounding_rect)) return false;
    per_notch = std::fabs(static_cast<double>(moved->element.info.bounding_rect.y) - y) /
                static_cast<double>(notches);
    place = std::move(*moved);
  }
  return true;
}

}  // namespace

Result<ElementWrapper> UiEngine::bring_into_view(const ElementWrapper& element, FocusReturn* focus) {
  auto off_screen = [&] {
    return failf(ErrorCode::Refused, "元素 '{}' 不在任何屏幕上，且无法滚动到可见位置", element.info.name);
  };
  const AccessibleRef* ref = element.real_element ? accessible_ref(*element.real_element) : nullptr;
  if (ref == nullptr) {
    const ElementRect& r = element.info.bounding_rect;
    const Centre c = centre_of(r);
    if (placed(r) && point_on_a_monitor(c.x, c.y)) return element;
    return off_screen();
  }
  const std::vector<std::size_t> containers = scrolled_containers(*ref->app, ref->index);
  // The element comes from a search or a cache hit, both read just now.
  std::optional<Placement> place = read_placement(element, *ref, containers, true);
  if (!place) return failf(ErrorCode::NotFound, "元素 '{}' 已不存在", element.info.name);
  if (place->in_view()) return std::move(place->element);
  // Hidden (or in a menu that has closed): nothing scrolls it into view.
  if (containers.empty() && place->on_a_monitor() && !place->element.info.is_visible)
    return failf(ErrorCode::Refused, "元素 '{}' 当前未显示，无法点击", element.info.name);

  platform::Accessibility& a11y = platform::accessibility();
  // Reads the element's place until it is in view and settled.
  auto settled_in_view = [&](std::chrono::milliseconds limit) -> bool {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<ElementRect> last;
    while (true) {
      auto now = read_placement(element, *ref, containers);
      if (!now) return false;
      place = std::move(*now);
      const ElementRect& rect = place->element.info.bounding_rect;
      if (place->in_view() && last == rect) return true;
      last = rect;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kIntoViewTick);
    }
  };
  FocusReturn taken;
  auto shown = [&]() -> ElementWrapper {
    if (focus != nullptr) *focus = taken;
    return std::move(place->element);
  };

  auto scrolled = a11y.scroll_to(*ref->app, ref->index, kCallLimit);
  if (scrolled && *scrolled && settled_in_view(kIntoViewLimit)) return shown();
  const bool focusable = ref->app->objects[ref->index].has_state(platform::kStateFocusable);
  if (focusable) {
    const std::optional<std::size_t> had_focus = focused_object(*ref);
    auto focused = a11y.grab_focus(*ref->app, ref->index, kCallLimit);
    if (had_focus && *had_focus != ref->index && !(focused && !*focused)) {
      taken.record_ = std::make_shared<FocusReturn::Record>();
      taken.record_->app = ref->app;
      taken.record_->index = *had_focus;
    }
    if (focused && *focused && settled_in_view(kIntoViewLimit)) return shown();
  }
  if (wheel_into_view(*ref, *place, containers) && settled_in_view(kIntoViewLimit)) return shown();
  // Not clicked: the focus goes back where it was.
  taken.give_back();
  log::warn(kEngineTarget, "element {} stays out of view (scroll: {}, focus: {})", element.info.name,
            scrolled ? fmt::format("{}", *scrolled) : scrolled.error().message(), focusable);
  if (!place->on_a_monitor()) return off_screen();
  return failf(ErrorCode::Refused, "元素 '{}' 在其列表的可见区域之外，且无法滚动到可见位置",
               element.info.name);
}

bool in_scrolled_container(const platform::AccessibleApplication& app, std::size_t index) {
  return index < app.objects.size() && !scrolled_containers(app, index).empty();
}

namespace {

// Roles of a list that drops down from a combo box.
bool is_list_role(std::string_view role) {
  return role == "list" || role == "list box" || role == "table" || role == "tree" || role == "tree table";
}

// Roles of a window that asks the user something, and a state that holds
// the program's keyboard until it is answered (a modal dialog, a popover).
bool asks_the_user(const platform::AccessibleObject& o) {
  return o.role == "dialog" || o.role == "alert" || o.role == "file chooser" || o.role == "color chooser" ||
         o.role == "font chooser" || o.has_state(platform::kStateModal);
}

// The menu or dropdown list of `app`'s program that Escape closes, as the
// program tells afresh: a showing object with a menu role (or a list in a
// combo box) whose extents hold (x, y) and fill the popup window `popup`
// there, its description ("menu 'Name'"); where the toolkit lists no such
// object, the popup window itself when its program declares it a menu or
// dropdown (which holds the keyboard while it is open). Nullopt when the program shows no
// such object there (a tooltip, a toast, another popup), and whenever the
// key could reach something else: a dialog, or anything modal, of the
// program showing, or its keyboard focus on an object outside that menu
// while no object inside it has the focus.
std::optional<std::string> menu_to_close(const platform::AccessibleApplication& app, WindowHandle popup,
                                         std::int32_t x, std::int32_t y) {
  auto frame = platform::window_system().window_rect(popup);
  if (!frame) return std::nullopt;
  auto apps =
      platform::accessibility().read_applications({app.pid}, kAccessibleReadLimit, tree_detail_limits());
  auto it = apps.find(app.pid);
  if (it == apps.end() || !it->second) return std::nullopt;
  const platform::AccessibleApplication& fresh = **it->second;
  const std::vector<std::size_t> parent = parents(fresh);
  auto inside_of = [&](std::size_t i, auto&& holds) {
    for (std::size_t at = i, steps = 0; at != SIZE_MAX && steps <= fresh.objects.size();
         at = parent[at], ++steps) {
      if (holds(at)) return true;
    }
    return false;
  };
  const std::int64_t popup_area = std::int64_t{frame->right - frame->left} * (frame->bottom - frame->top);
  std::optional<std::size_t> menu;
  for (std::size_t i = 0; i < fresh.objects.size(); ++i) {
    const platform::AccessibleObject& o = fresh.objects[i];
    if (!o.has_state(platform::kStateShowing)) continue;
    if (asks_the_user(o)) return std::nullopt;
    if (menu || !o.extents) continue;
    const bool dropdown = is_list_role(o.role) &&
                          inside_of(parent[i] == SIZE_MAX ? i : parent[i],
                                    [&](std::size_t a) { return fresh.objects[a].role == "combo box"; });
    if (o.role != "menu" && o.role != "popup menu" && !dropdown) continue;
    const platform::AccessibleExtents& e = *o.extents;
    const bool holds =
        x >= e.x && x < std::int64_t{e.x} + e.width && y >= e.y && y < std::int64_t{e.y} + e.height;
    const platform::WindowRect grown{frame->left - 2, frame->top - 2, frame->right + 2, frame->bottom + 2};
    if (holds && frame_holds(grown, e) && 2 * std::int64_t{e.width} * e.height >= popup_area) menu = i;
  }
  // A menu the toolkit does not list (GTK's menu attached to a widget):
  // the popup window as its program declares it.
  if (!menu) {
    if (!platform::window_system().is_declared_menu(popup)) return std::nullopt;
    return fmt::format("{}", window_text(popup));
  }
  // Qt keeps each window's own focused object and reports it focused while
  // a popup holds the keyboard: an object focused outside the menu counts
  // only when none inside it is. A menu opened from a menu bar leaves the
  // focus on the bar's item it opened from: that item (anything between
  // the menu and its menu bar) is the menu's own.
  const bool from_menu_bar =
      inside_of(*menu, [&](std::size_t a) { return fresh.objects[a].role == "menu bar"; });
  auto menus_own = [&](std::size_t focused) {
    if (inside_of(focused, [&](std::size_t a) { return a == *menu; })) return true;
    return from_menu_bar && inside_of(*menu, [&](std::size_t a) { return a == focused; }) &&
           inside_of(focused, [&](std::size_t a) { return fresh.objects[a].role == "menu bar"; });
  };
  bool focus_inside = false;
  bool focus_outside = false;
  for (std::size_t i = 0; i < fresh.objects.size(); ++i) {
    const platform::AccessibleObject& o = fresh.objects[i];
    if (!o.has_state(platform::kStateFocused) || !o.has_state(platform::kStateShowing)) continue;
    (menus_own(i) ? focus_inside : focus_outside) = true;
  }
  if (focus_outside && !focus_inside) return std::nullopt;
  const platform::AccessibleObject& m = fresh.objects[*menu];
  return fmt::format("{} '{}'", m.role, m.name);
}

// Whether extents `e` hold the point (x, y).
bool holds_point(const platform::AccessibleExtents& e, std::int32_t x, std::int32_t y) {
  return x >= e.x && x < std::int64_t{e.x} + e.width && y >= e.y && y < std::int64_t{e.y} + e.height;
}

// The same with the right and bottom edges counted in (an element's
// rectangle reaches one pixel further than its extents).
bool holds_point_inclusive(const platform::AccessibleExtents& e, std::int32_t x, std::int32_t y) {
  return x >= e.x && std::int64_t{x} <= std::int64_t{e.x} + e.width && y >= e.y &&
         std::int64_t{y} <= std::int64_t{e.y} + e.height;
}

// The objects of object `index`'s window that its program draws over it at
// (x, y), as the snapshot `app` places them: showing objects whose extents
// hold the point and that lie above it, a descendant of it that reaches
// beyond its extents (a popover GTK files under the widget it points at),
// an object that comes after it in the tree (a later layer of an overlay,
// a child widget raised over its siblings, a panel added last: toolkits
// draw a container's children in their order), or one drawn in a layer of
// its own (a popover, wherever the widget it hangs from lies, in a scrolled
// container too); neither the element nor anything around it, nor what a
// scrolled container shows out of its view. In the order they are drawn.
std::vector<std::size_t> drawn_over_by_order(const platform::AccessibleApplication& app, std::size_t index,
                                             std::int32_t x, std::int32_t y) {
  const std::vector<std::size_t> parent = parents(app);
  std::vector<bool> around(app.objects.size(), false);
  for (std::size_t at = parent[index], steps = 0; at != SIZE_MAX && steps < app.objects.size();
       at = parent[at], ++steps)
    around[at] = true;
  const std::optional<platform::AccessibleExtents>& own = app.objects[index].extents;
  // The layer of its own the element is drawn in (a popover around it):
  // the window's content outside that layer lies beneath it, wherever the
  // tree files the layer.
  const std::optional<std::size_t> own_layer = layer_around(app, index);
  struct Visit {
    std::size_t object;
    bool in_element;  // a descendant of the element
    bool clipped;     // inside a scrolled container whose view does not hold the point
    bool in_layer;    // inside the layer of its own the element is drawn in
  };
  // An element of a menu or dropdown shows in that popup's own window: only
  // the popup is drawn there. Elsewhere a menu, tooltip or dropdown of the
  // window shows in a window of its own, which the X server's answer sees.
  const std::optional<std::size_t> popup = popup_around(app, index);
  std::vector<Visit> stack{{popup.value_or(top_level_of(app, index)), false, false, false}};
  std::vector<bool> seen(app.objects.size(), false);
  bool past = false;  // the element has been visited: what follows is drawn after it
  std::vector<std::size_t> out;
  while (!stack.empty()) {
    const Visit v = stack.back();
    stack.pop_back();
    if (v.object >= app.objects.size() || seen[v.object]) continue;
    seen[v.object] = true;
    const platform::AccessibleObject& o = app.objects[v.object];
    if (!o.has_state(platform::kStateShowing)) continue;
    const bool holds = o.extents && holds_point(*o.extents, x, y);
    const bool element = v.object == index;
    const bool layer = holds && drawn_in_own_layer(app, v.object, parent[v.object]);
    // A scrolled container shows nothing of its content outside its view:
    // there only what is drawn in a layer of its own counts.
    const bool clipped = v.clipped && !layer;
    const bool in_layer = v.in_layer || own_layer == v.object;
    // Outside the element's own layer only another layer is drawn over it.
    const bool beneath = own_layer && !in_layer && !layer;
    if (!element && !around[v.object] && holds && !clipped && !beneath &&
        (v.in_element ? !(own && lies_within(*o.extents, *own)) : past || layer))
      out.push_back(v.object);
    if (element) past = true;
    const bool clips = clipped || (!element && !around[v.object] && shows_part_of_its_content(o.role) &&
                                   o.extents && !holds);
    if (!element && !around[v.object] && opens_as_popup(o.role) && o.role != "combo box") continue;
    for (auto child = o.children.rbegin(); child != o.children.rend(); ++child)
      stack.push_back({*child, v.in_element || element, clips, in_layer});
  }
  return out;
}

// "panel 'Name'", or the role alone for an object without a name.
std::string object_text(const platform::AccessibleObject& o) {
  return o.name.empty() ? o.role : fmt::format("{} '{}'", o.role, o.name);
}

// Refused when something that the element's program draws inside the
// element's window lies over (x, y), which the X server cannot tell from
// the window itself and the toolkit's answer at the point passes over (it
// answers the first child there, the element underneath):
// - an object of that window drawn over the element (drawn_over_by_order
//   on the snapshot `app`), confirmed live: still showing, its extents
//   holding the point;
// - in a fresh reading of the program, a popover or another modal or popup
//   menu object that is no top-level of it, and any object of the
//   element's window that the snapshot does not hold (shown since), showing
//   with live extents holding the point, that is neither object `index`,
//   nor around it, nor inside it;
// - a window of its own that the program made inside the element's window
//   `window` (the X window tree), unless it lies around the element or
//   inside it.
Status nothing_drawn_over(const platform::AccessibleApplication& app, std::size_t index, std::int32_t x,
                          std::int32_t y, WindowHandle window) {
  platform::Accessibility& a11y = platform::accessibility();
  const platform::AccessibleObject& element = app.objects[index];
  auto refused = [&](const platform::AccessibleObject& o) {
    return failf(ErrorCode::Refused, "元素 '{}' 的位置 ({}, {}) 被其程序绘制在其上方的 {} 遮挡，未点击",
                 element.name, x, y, object_text(o));
  };
  // Live: showing, its extents holding the point.
  auto there_now = [&](const platform::AccessibleApplication& of,
                       std::size_t i) -> std::optional<platform::AccessibleExtents> {
    auto now = a11y.read_object_state(of, i, kCallLimit);
    if (!now || !((now->states >> platform::kStateShowing) & 1u) || !now->extents ||
        !holds_point(*now->extents, x, y))
      return std::nullopt;
    return now->extents;
  };
  for (std::size_t over : drawn_over_by_order(app, index, x, y)) {
    if (there_now(app, over)) return refused(app.objects[over]);
  }

  // Every object with its role and states; places only near the top.
  platform::AccessibleDetailLimits limits;
  limits.max_depth = 1;
  auto apps = a11y.read_applications({app.pid}, kAccessibleReadLimit, limits);
  auto it = apps.find(app.pid);
  if (it == apps.end() || !it->second) {
    return failf(ErrorCode::Refused, "无法确认元素 '{}' 的位置 ({}, {}) 上的对象 ({})，未点击", element.name,
                 x, y, it == apps.end() ? std::string("no reading") : it->second.error().message());
  }
  const platform::AccessibleApplication& fresh = **it->second;
  // The element and what lies around it, by their paths; the paths the
  // snapshot holds.
  std::vector<std::string> around;
  const std::vector<std::size_t> parent = parents(app);
  for (std::size_t at = index, steps = 0; at != SIZE_MAX && steps <= app.objects.size();
       at = parent[at], ++steps)
    around.push_back(app.objects[at].path);
  std::unordered_set<std::string_view> known;
  for (const platform::AccessibleObject& o : app.objects) known.insert(o.path);
  const std::string& window_path =
      app.objects[popup_around(app, index).value_or(top_level_of(app, index))].path;
  const std::vector<std::size_t> fresh_parent = parents(fresh);
  // Whether fresh object `i` lies below the object of path `path`.
  auto below = [&](std::size_t i, const std::string& path) {
    for (std::size_t at = fresh_parent[i], steps = 0; at != SIZE_MAX && steps <= fresh.objects.size();
         at = fresh_parent[at], ++steps) {
      if (fresh.objects[at].path == path) return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < fresh.objects.size(); ++i) {
    const platform::AccessibleObject& o = fresh.objects[i];
    if (!o.has_state(platform::kStateShowing)) continue;
    if (std::find(fresh.top_levels.begin(), fresh.top_levels.end(), i) != fresh.top_levels.end()) continue;
    if (std::find(around.begin(), around.end(), o.path) != around.end()) continue;
    const bool layer = o.has_state(platform::kStateModal) || o.role == "popup menu";
    const bool shown_since = !known.contains(o.path) && below(i, window_path);
    if (!layer && !shown_since) continue;
    const std::optional<platform::AccessibleExtents> now = there_now(fresh, i);
    if (!now) continue;
    // Inside the element: drawn within it.
    if (element.extents && lies_within(*now, *element.extents) && below(i, element.path)) continue;
    if (layer) {
      return failf(ErrorCode::Refused, "元素 '{}' 的位置 ({}, {}) 被其程序的弹出层 ({} '{}') 遮挡，未点击",
                   element.name, x, y, o.role, o.name);
    }
    return refused(o);
  }

  // A window of its own inside the element's window.
  if (window != 0 && element.extents) {
    if (auto inner = platform::window_system().inner_window_at(window, x, y)) {
      const platform::AccessibleExtents place{inner->left, inner->top, inner->right - inner->left,
                                              inner->bottom - inner->top};
      if (!lies_within(*element.extents, place) && !lies_within(place, *element.extents)) {
        return failf(ErrorCode::Refused,
                     "元素 '{}' 的位置 ({}, {}) 被其程序在窗口中的子窗口 ({}, {}, {}, {}) 遮挡，未点击",
                     element.name, x, y, place.x, place.y, place.width, place.height);
      }
    }
  }
  return {};
}

}  // namespace

Result<WindowHandle> aim_at_object(const platform::AccessibleApplication& app, std::size_t index,
                                   std::int32_t x, std::int32_t y, PressTurn turn, std::string* closed) {
  if (index >= app.objects.size()) return fail(ErrorCode::NotFound, "no such object");
  using Kind = PointReading::Kind;
  platform::WindowSystem& ws = platform::window_system();
  // The element's own window, asked once of the window system.
  std::optional<Result<WindowHandle>> own;
  const std::function<const Result<WindowHandle>&()> own_window = [&]() -> const Result<WindowHandle>& {
    if (!own) own = own_window_of(app, index);
    return *own;
  };
  // Waits until the display shows something else at the point than
  // `before`, for at most `limit`.
  auto reading_after = [&](const PointReading& before, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    PointReading now = read_point(app, index, x, y, own_window);
    while ((now.kind == before.kind && now.window == before.window) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kIntoViewTick);
      now = read_point(app, index, x, y, own_window);
    }
    return now;
  };
  PointReading at = read_point(app, index, x, y, own_window);
  bool raised = false;
  bool waited = false;
  for (int escapes = 0; at.kind != Kind::Own;) {
    // A window of its program that cannot be told from the element's own
    // refuses the press, whichever it is.
    if (at.untold) return std::unexpected(*at.untold);
    // Before a later press of the same click nothing is put right: what
    // came over the point since the first press refuses it.
    if (turn == PressTurn::Later) return std::unexpected(covered(app, index, x, y, at));
    if (at.kind == Kind::OwnProgramPopup) {
      // A menu or dropdown list of the element's own program, left open
      // over it and holding its keyboard: closed as the user would, with
      // Escape, which reaches that program only. Nothing is sent while a
      // dialog of it shows, nor for any other popup.
      const std::optional<WindowHandle> focus = ws.foreground_window();
      const bool focused = focus && ws.window_pid(*focus) == std::optional<std::uint32_t>(app.pid);
      std::optional<std::string> menu;
      if (focused && escapes < kMostPopupsClosed) menu = menu_to_close(app, at.window, x, y);
      if (menu) {
        log::info(kEngineTarget, "关闭元素 '{}' 上方其程序的{} ({})", app.objects[index].name,
                  window_text(at.window), *menu);
        const std::array<platform::InputEvent, 2> escape = {platform::InputEvent::key_down(kVkEscape),
                                                            platform::InputEvent::key_up(kVkEscape)};
        if (!platform::input_device().send(escape)) return std::unexpected(covered(app, index, x, y, at));
        ++escapes;
        // The menu's grab of the pointer goes with it; a press sent while it
        // is still held would go to the menu.
        for (const auto deadline = std::chrono::steady_clock::now() + kRaiseLimit;
             std::chrono::steady_clock::now() < deadline;) {
          auto held = platform::input_device().pointer_held_elsewhere();
          if (!held || !*held) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (closed != nullptr) {
          if (!closed->empty()) *closed += "；";
          *closed += fmt::format("已按 Escape 关闭元素上方其程序的菜单 ({})", *menu);
        }
        at = reading_after(at, kRaiseLimit);
        continue;
      }
      if (!waited) {
        // A tooltip, a toast or any other popup of its program: the
        // pointer is put where the click goes (a tooltip goes when the
        // pointer leaves its owner) and the popup waited for, briefly.
        waited = true;
        (void)platform::input_device().move_to_press_point(x, y);
        at = reading_after(at, kPopupGoneLimit);
        continue;
      }
      return std::unexpected(covered(app, index, x, y, at));
    }
    if (at.kind == Kind::Other && !raised && !ws.is_popup(at.window)) {
      // Another managed window over it: the element's own window (the X
      // window of its top-level object) is raised once.
      raised = true;
      const Result<WindowHandle>& mine = own_window();
      if (!mine) {
        if (mine.error().code() == ErrorCode::Refused) return std::unexpected(mine.error());
        return std::unexpected(covered(app, index, x, y, at));
      }
      if (!ws.activate(*mine)) return std::unexpected(covered(app, index, x, y, at));
      const PointReading over = at;
      at = reading_after(at, kRaiseLimit);
      // The window behind was brought to the front for the press: said.
      if (at.kind == Kind::Own && closed != nullptr) {
        if (!closed->empty()) *closed += "；";
        *closed += fmt::format("元素所在的窗口在{}之后，已将其提到前面", window_text(over.window));
      }
      continue;
    }
    return std::unexpected(covered(app, index, x, y, at));
  }
  JUVO_TRY(nothing_drawn_over(app, index, x, y, at.window));
  JUVO_TRY(object_there(app, index, x, y));
  return at.window;
}

std::string_view held_presses_text(platform::Delivery delivery) {
  if (delivery == platform::Delivery::Stalled) return "窗口管理器在时限内未转交按下";
  return "窗口管理器转交按下之前该处的窗口已改变";
}

std::string gone_or_changed_text(std::string_view label) {
  return fmt::format("元素 '{}' 已不存在或已改变，未点击", label);
}

namespace {

// The press target's check, at (x, y) when a point is given; answers the
// window found there (0 without a point).
Result<WindowHandle> confirm_target(const platform::AccessibleApplication& app, std::size_t index,
                                    std::string_view label,
                                    std::optional<std::pair<std::int32_t, std::int32_t>> point,
                                    PressTurn turn, std::string* closed, PressSpot* spot) {
  auto changed = [&](std::string_view why) {
    log::info(kEngineTarget, "元素 '{}' 在点击前已改变 ({})，未点击", label, why);
    return fail(ErrorCode::NotFound, gone_or_changed_text(label));
  };
  if (index >= app.objects.size()) return changed("no object");
  platform::Accessibility& a11y = platform::accessibility();
  auto now = a11y.read_object_state(app, index, kCallLimit);
  if (!now) return changed(now.error().message());
  if ((now->states >> platform::kStateDefunct) & 1u) return changed("defunct");
  // A list item without a name of its own goes by its labels' names.
  const platform::AccessibleObject& o = app.objects[index];
  std::string name = now->name;
  if (name.empty() && o.role == "list item") {
    for (std::size_t child : o.children) {
      if (child >= app.objects.size() || app.objects[child].role != "label") continue;
      auto text = a11y.read_object_state(app, child, kCallLimit);
      if (!text) return changed(text.error().message());
      if (text->name.empty()) continue;
      if (!name.empty()) name += ' ';
      name += text->name;
    }
  }
  if (name != label) return changed(fmt::format("renamed '{}'", name));
  if (!((now->states >> platform::kStateShowing) & 1u)) return changed("not showing");
  if (!((now->states >> platform::kStateEnabled) & 1u) &&
      !((now->states >> platform::kStateSensitive) & 1u)) {
    log::info(kEngineTarget, "元素 '{}' 在点击前已禁用，未点击", label);
    return failf(ErrorCode::Refused, "元素 '{}' 已禁用，无法点击", label);
  }
  if (!point) return WindowHandle{0};
  const auto [x, y] = *point;
  if (now->extents && !holds_point_inclusive(*now->extents, x, y)) {
    const auto& e = *now->extents;
    return changed(fmt::format("moved to ({}, {}, {}, {})", e.x, e.y, e.width, e.height));
  }
  if (spot != nullptr) *spot = PressSpot{now->extents, now->index_in_parent};
  return aim_at_object(app, index, x, y, turn, closed);
}

}  // namespace

Result<WindowHandle> confirm_press_target(const platform::AccessibleApplication& app, std::size_t index,
                                          std::string_view label, std::int32_t x, std::int32_t y,
                                          PressTurn turn, std::string* closed, PressSpot* spot) {
  return confirm_target(app, index, label, std::pair{x, y}, turn, closed, spot);
}

Status confirm_press_target(const platform::AccessibleApplication& app, std::size_t index,
                            std::string_view label) {
  JUVO_TRY(confirm_target(app, index, label, std::nullopt, PressTurn::First, nullptr, nullptr));
  return {};
}

Status confirm_after_press(const platform::AccessibleApplication& app, std::size_t index,
                           std::string_view label, std::int32_t x, std::int32_t y, const PressSpot& before) {
  if (index >= app.objects.size()) return {};
  platform::Accessibility& a11y = platform::accessibility();
  auto unconfirmed = [&](std::string_view why) {
    log::warn(kEngineTarget, "元素 '{}' 的按下无法确认: {}", label, why);
    return failf(
        ErrorCode::Other,
        "无法确认按下落在元素 '{}' 上：{}，按下可能落在了其他元素上，未再点击；坐标 ({}, {}) 处现在是{}",
        label, why, x, y, what_is_at(x, y));
  };
  // The program takes the presses in before it answers the reading.
  std::this_thread::sleep_for(kPressSettle);
  auto now = a11y.read_object_state(app, index, kCallLimit);
  const bool gone = !now && now.error().code() == ErrorCode::NotFound;
  if (!now && !gone) return unconfirmed(fmt::format("按下之后无法再读取它 ({})", now.error().message()));
  if (gone || !((now->states >> platform::kStateShowing) & 1u)) {
    // Gone with the layer it lay in (a menu, a dialog or a window the
    // press closed): pressed. Gone from a list that still shows: another
    // row may have taken its place before the press.
    const std::vector<std::size_t> parent = parents(app);
    const std::size_t list = parent[index];
    if (list == SIZE_MAX || !is_list_role(app.objects[list].role)) return {};
    auto holder = a11y.read_object_state(app, list, kCallLimit);
    if (!holder || !((holder->states >> platform::kStateShowing) & 1u)) return {};
    return unconfirmed("按下之后它已不在其列表中");
  }
  if (before.extents && (!now->extents || !holds_point_inclusive(*now->extents, x, y))) {
    const auto& e = *before.extents;
    const std::string place = now->extents ? fmt::format("({}, {}, {}, {})", now->extents->x, now->extents->y,
                                                         now->extents->width, now->extents->height)
                                           : std::string("没有位置的地方");
    return unconfirmed(
        fmt::format("按下之后它已从 ({}, {}, {}, {}) 移到 {} (其列表在检查与按下之间移动或滚动)", e.x, e.y,
                    e.width, e.height, place));
  }
  if (before.index_in_parent && now->index_in_parent && *before.index_in_parent != *now->index_in_parent) {
    return unconfirmed(fmt::format(
        "按下之后它在其列表中的位置已从第 {} 项变为第 {} 项 (其列表在检查与按下之间插入、删除或重新排序了项)",
        *before.index_in_parent + 1, *now->index_in_parent + 1));
  }
  return {};
}

PressCheckFn press_check(std::vector<std::int32_t> runtime_id, std::string label,
                         std::shared_ptr<std::string> closed) {
  std::shared_ptr<const platform::AccessibleApplication> app;
  std::size_t index = 0;
  std::optional<PressSpot> spot;
  return [runtime_id = std::move(runtime_id), label = std::move(label), closed = std::move(closed), app,
          index, spot](std::int32_t x, std::int32_t y, PressTurn turn) mutable -> Result<WindowHandle> {
    if (turn == PressTurn::Done) {
      if (!app || !spot) return WindowHandle{0};
      JUVO_TRY(confirm_after_press(*app, index, label, x, y, *spot));
      return WindowHandle{0};
    }
    Result<WindowHandle> checked = [&]() -> Result<WindowHandle> {
      if (!app) {
        const std::optional<std::uint32_t> pid = runtime_id_pid(runtime_id);
        if (!pid) return fail(ErrorCode::NotFound, gone_or_changed_text(label));
        auto apps =
            platform::accessibility().read_applications({*pid}, kAccessibleReadLimit, tree_detail_limits());
        auto it = apps.find(*pid);
        if (it == apps.end() || !it->second) return fail(ErrorCode::NotFound, gone_or_changed_text(label));
        const std::optional<std::size_t> found = object_with_runtime_id(**it->second, runtime_id);
        if (!found) return fail(ErrorCode::NotFound, gone_or_changed_text(label));
        app = *it->second;
        index = *found;
      }
      // Where it stood at the check before the first press, for the
      // reading after the presses.
      PressSpot checked_at;
      JUVO_ASSIGN_OR_RETURN(WindowHandle window,
                            confirm_press_target(*app, index, label, x, y, turn, closed.get(), &checked_at));
      if (turn == PressTurn::First) spot = checked_at;
      return window;
    }();
    // A press was made already: the answer says where it may have gone.
    if (!checked && turn == PressTurn::Later) {
      Error error = checked.error();
      return fail(error.code(), fmt::format("{}；坐标处现在是{}", error.message(), what_is_at(x, y)));
    }
    return checked;
  };
}

std::string what_is_at(std::int32_t x, std::int32_t y) {
  platform::WindowSystem& ws = platform::window_system();
  const WindowHandle window = ws.window_from_point(x, y);
  if (window == 0 || window == ws.desktop_window()) return "桌面 (没有窗口)";
  std::string out = window_text(window);
  const std::optional<std::uint32_t> pid = ws.window_pid(window);
  if (!pid) return out;
  // The program read afresh: the object there may be new.
  auto apps = platform::accessibility().read_applications({*pid}, kAccessibleReadLimit, tree_detail_limits());
  auto it = apps.find(*pid);
  if (it == apps.end() || !it->second) return out;
  const platform::AccessibleApplication& app = **it->second;
  const std::string title = ws.window_title(window);
  std::vector<std::size_t> roots = app.top_levels;
  // A popup's objects lie under some top-level: every one is asked.
  if (!title.empty()) {
    std::stable_partition(roots.begin(), roots.end(), [&](std::size_t top) {
      return top < app.objects.size() && app.objects[top].name == title;
    });
  }
  for (std::size_t top : roots) {
    if (top >= app.objects.size()) continue;
    auto chain = platform::accessibility().objects_at_point(app, top, x, y, kCallLimit);
    if (!chain || chain->empty()) continue;
    // The deepest object the reading holds.
    for (auto path = chain->rbegin(); path != chain->rend(); ++path) {
      for (const platform::AccessibleObject& o : app.objects) {
        if (o.path == *path) return fmt::format("{} 中的元素 '{}' ({})", out, o.name, o.role);
      }
    }
    return out + " 中的一个元素";
  }
  return out;
}

bool completion_holds_keyboard() {
  platform::WindowSystem& ws = platform::window_system();
  const std::optional<WindowHandle> front = ws.foreground_window();
  if (!front) return false;
  const std::optional<std::uint32_t> pid = ws.window_pid(*front);
  if (!pid) return false;
  std::vector<platform::WindowRect> popups;
  for (WindowHandle w : ws.list_popups()) {
    if (ws.window_pid(w) != pid) continue;
    if (auto rect = ws.window_rect(w)) popups.push_back(*rect);
  }
  // One popup of the program: the list, and nothing else that could hold
  // the keyboard.
  if (popups.size() != 1) return false;
  auto read = read_application(*pid);
  if (!read) return false;
  const platform::AccessibleApplication& app = **read;
  for (std::size_t top : app.top_levels) {
    if (top >= app.objects.size()) continue;
    const platform::AccessibleObject& o = app.objects[top];
    if ((o.role == "popup menu" || o.role == "menu") && o.has_state(platform::kStateShowing)) return false;
  }
  // The focused field, as it stands now, with the popup hanging from its
  // lower edge (or standing on its upper edge), aligned with its left edge,
  // as a completion list is placed; a menu opens where it was asked for.
  constexpr std::int64_t kSlack = 3;
  for (std::size_t i = 0; i < app.objects.size(); ++i) {
    const platform::AccessibleObject& o = app.objects[i];
    if (!o.has_state(platform::kStateFocused) || !o.has_state(platform::kStateShowing) || !takes_text(app, i))
      continue;
    auto now = platform::accessibility().read_object_state(app, i, kCallLimit);
    if (!now || !now->extents || !((now->states >> platform::kStateFocused) & 1u)) continue;
    const platform::AccessibleExtents& e = *now->extents;
    const platform::WindowRect& p = popups.front();
    const bool aligned = std::llabs(std::int64_t{p.left} - e.x) <= kSlack;
    const bool below = std::llabs(std::int64_t{p.top} - (std::int64_t{e.y} + e.height)) <= kSlack;
    const bool above = std::llabs(std::int64_t{p.bottom} - e.y) <= kSlack;
    if (aligned && (below || above)) return true;
  }
  return false;
}

bool in_view_as_read(const platform::AccessibleApplication& app, std::size_t index) {
  if (index >= app.objects.size()) return false;
  const platform::AccessibleObject& o = app.objects[index];
  if (!o.extents || !o.has_state(platform::kStateShowing)) return false;
  // The rectangle an element is given (its right edge inclusive).
  const ElementRect r{o.extents->x, o.extents->y, o.extents->width + 1, o.extents->height + 1};
  if (!placed(r)) return false;
  const Centre c = centre_of(r);
  if (!point_on_a_monitor(c.x, c.y)) return false;
  for (std::size_t container : scrolled_containers(app, index)) {
    const auto& extents = app.objects[container].extents;
    if (!extents) return false;  // not known: looked at live
    const ElementRect area{extents->x, extents->y, extents->width, extents->height};
    if (placed(area) && !inside(area, c)) return false;
  }
  return true;
}

bool point_on_a_monitor(std::int32_t x, std::int32_t y) {
  auto inside = [&](const platform::WindowRect& r) {
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
  };
  const std::vector<platform::MonitorInfo> monitors = platform::screen().monitors();
  if (monitors.empty()) {
    const auto whole = platform::screen().virtual_screen();
    return whole && inside(*whole);
  }
  return std::any_of(monitors.begin(), monitors.end(),
                     [&](const platform::MonitorInfo& m) { return inside(m.rect); });
}

// ---- The process-wide engine ----

Result<std::shared_ptr<UiEngine>> new_ui_engine() {
  JUVO_ASSIGN_OR_RETURN(UiaClient client, new_uia_client());
  return std::make_shared<UiEngine>(std::move(client), log::enabled(log::Level::Debug));
}

Result<std::shared_ptr<UiEngine>> get_ui_engine() {
  static std::mutex mutex;
  static std::shared_ptr<UiEngine> engine;
  std::lock_guard lock(mutex);
  if (engine) return engine;
  log::info(kEngineTarget, "🔧 初始化全局UIAutomation引擎单例...");
  JUVO_ASSIGN_OR_RETURN(engine, new_ui_engine());
  return engine;
}

}  // namespace torvik::uia
