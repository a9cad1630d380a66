#pragma once

// The UI engine: the process-wide object through which the action tools,
// the element finder, the position lookup and the clicks reach single UI
// elements. It resolves one ElementSelector to at most one element (by
// accessible id, control type, criteria or runtime id through the
// accessibility trees, by window class through the window system), keeps
// the results in a 100-entry LRU cache, describes a window as an element,
// gives the desktop root, and clicks elements (through their accessible
// action, else at their centre).
//
// All operations block the calling thread and are thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/input.h"
#include "uia/element.h"
#include "uia/element_tables.h"
#include "uia/window_analysis.h"
#include "utils/result.h"

namespace torvik::uia {

enum class SelectorProperty { Name, AutomationId, ClassName, ControlType, LocalizedControlType, HelpText };
std::string_view to_string(SelectorProperty property);

struct SelectorCriteria {
  std::string value;
  bool exact_match = false;  // carried; the search does not consult it
  SelectorProperty property = SelectorProperty::Name;
};

namespace selector {
struct ByName {
  std::string name;
};
struct ByAutomationId {
  std::string id;
};
struct ByClassName {
  std::string class_name;
};
struct ByControlType {
  std::string control_type;
};
struct ByText {
  std::string text;
};
struct Composite {
  std::vector<SelectorCriteria> criteria;
};
struct Fuzzy {
  std::string name;
  float confidence = 0.0f;
};
struct ByRuntimeID {
  std::vector<std::int32_t> id;
};
}  // namespace selector

// How a caller names one element.
using ElementSelector =
    std::variant<selector::ByName, selector::ByAutomationId, selector::ByClassName, selector::ByControlType,
                 selector::ByText, selector::Composite, selector::Fuzzy, selector::ByRuntimeID>;

// The debug form, also the key of the engine's cache: the variant name and
// its whole payload, e.g. ByAutomationId("ok"), Fuzzy { name: "x",
// confidence: 0.8 }, ByRuntimeID([12, 40]). Distinct selectors have distinct
// forms.
std::string debug_string(const ElementSelector& selector);

// x, y, width, height in screen pixels.
struct ElementRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ElementRect&) const = default;
};

struct ElementInfo {
  std::string name;
  std::string automation_id;
  std::string class_name;
  std::string control_type;
  bool is_enabled = false;
  bool is_visible = false;
  ElementRect bounding_rect;
  std::optional<std::string> value;
  std::string help_text;
  std::uint64_t children_count = 0;
};

struct ElementWrapper {
  std::optional<UIElementWrapper> real_element;  // present for accessible elements
  ElementInfo info;
};

// The wrapper of a live element: its name, control type, ids, rectangle,
// flags and value; no help text, no children count.
ElementWrapper element_wrapper_from(const UIElementWrapper& element);

// "ElementInfo { name: \"…\", … }" and "ElementWrapper { real_element: …,
// info: … }".
std::string debug_string(const ElementInfo& info);
std::string debug_string(const ElementWrapper& element);

struct ElementSearchResult {
  std::optional<ElementWrapper> element;
  float confidence = 0.0f;  // 0.0 when no element
  std::string method;       // how the element was found, or why not
};

// The element description of a window: its title as name and value (1 to
// 999 characters), class, enabled (always) and visible flags, frame
// rectangle, the number of descendant windows, and a control type from the
// class words, else from the title words, else "Custom".
ElementInfo element_info_from_hwnd(WindowHandle hwnd);

// The control-type word of a window from its class and title.
std::string control_type_for_window(std::string_view class_name, std::string_view title);

// The composite selector's criteria reduced to name, automation id and
// control type (the last of each kind wins; ClassName and HelpText skipped).
struct ReducedCriteria {
  std::optional<std::string> name;
  std::optional<std::string> automation_id;
  std::optional<std::string> control_type;
};
ReducedCriteria reduce_criteria(const std::vector<SelectorCriteria>& criteria);

// Whether the point lies on one of the monitors (on the whole screen when
// the window system lists no monitor; false without a display). A point
// between two monitors of different sizes is on none.
bool point_on_a_monitor(std::int32_t x, std::int32_t y);

// The keyboard focus an application had before bring_into_view gave it to an
// element (to scroll it into view): give_back() returns it to the object
// that had it, for a click that is then not made. Empty when no focus was
// taken. Copies share one record; the focus is given back once.
class FocusReturn {
 public:
  bool taken() const { return record_ != nullptr; }
  // Gives the focus back (once); nothing when none was taken or the object
  // that had it is gone.
  void give_back() const;
  bool operator==(const FocusReturn&) const = default;

 private:
  friend class UiEngine;
  struct Record;
  std::shared_ptr<Record> record_;
};

// Whether object `index` of `app` is in view as that reading of the
// application shows it: showing, placed, its centre on a monitor and inside
// the extents of every scrolled container around it (see bring_into_view);
// false when the reading lacks a place needed to tell.
bool in_view_as_read(const platform::AccessibleApplication& app, std::size_t index);

// Whether object `index` of `app` lies in a container that shows part of
// its content (a viewport, scroll pane, list, table or tree), which can
// scroll it into view.
bool in_scrolled_container(const platform::AccessibleApplication& app, std::size_t index);

// Which press of one click a check comes before: before the first, the
// element's window may be put back over the point (a popup of its program
// closed, its window raised); before a later one (the second press of a
// double click) nothing is put right: what changed since the first press
// refuses it. Done: after the click's last press (press_check only), the
// element is read again to confirm that the presses reached it.
enum class PressTurn { First, Later, Done };

// Whether a press at (x, y) lands on object `index` of `app`, by the
// display's own answer: the window the X server shows topmost at the point
// (menus, dropdowns and tooltips of any program included) is the object's
// own (the X window of its top-level object, known by its process and
// place, window_of_top_level; for an element in a menu or dropdown, that
// popup), nothing its program draws inside that window lies over the
// point (an object drawn after it there, a descendant reaching beyond it, a
// popover or popup menu object, a window of its own inside the window), and
// the toolkit places the object there (the objects under the point pass
// through it, end above it, or end in what it is drawn over). Before the
// first press a menu or
// dropdown list of its own program over it is closed with Escape, only
// when that program has the focus, shows no dialog and its keyboard focus
// is in that menu or on the menu-bar item it opened from (said in
// `*closed` when given); any other popup of its
// program (a tooltip, a toast) is waited for to go for kPopupGoneLimit,
// the pointer put at the point; another managed window over it makes its
// window be raised; each is followed by a fresh reading. Refused
// "元素 '<name>' 的位置 (x, y) 被窗口 '<title>' 遮挡，未点击" (a window
// without a title: "被弹出窗口 (类 '<class>', 进程 <pid>) 遮挡"), "…上没有它所在
// 的窗口…" (the bare desktop there), "元素 '<name>' 的位置 (x, y) 上是另一个元素 '<other>' (<role>)，未点击",
// "…上是另一个未知的元素…", "…上没有该元素…", "…被其程序绘制在其上方的
// <role> '<name>' 遮挡…", or window_of_top_level's
// refusal when two windows of its program cannot be told apart. Answers
// the window the display showed at the point: the window a press there
// must still find (InputDevice::send_onto_window).
Result<WindowHandle> aim_at_object(const platform::AccessibleApplication& app, std::size_t index,
                                   std::int32_t x, std::int32_t y, PressTurn turn = PressTurn::First,
                                   std::string* closed = nullptr);

// Why presses a window manager held are not known to have reached their
// window (Delivery::Unconfirmed or Stalled): "窗口管理器转交按下之前该处的窗口已改变",
// or, when it did not hand them on in time, "窗口管理器在时限内未转交按下".
std::string_view held_presses_text(platform::Delivery delivery);

// The text of a click refused because its element is gone or changed.
std::string gone_or_changed_text(std::string_view label);

// Where an element stood when it was checked before a press at a point:
// its extents and its place among its parent's children, read live.
struct PressSpot {
  std::optional<platform::AccessibleExtents> extents;  // nullopt where the toolkit gives no place
  std::optional<std::int32_t> index_in_parent;
};

// The check made just before every press of a click, whatever its type,
// its strategy (the accessible action or a synthesized click) or where its
// element came from: object `index` of `app` (a snapshot) still names an
// object, labelled `label` (the label that was matched), showing, whose
// extents (when it has any) hold (x, y), and a press at (x, y) lands on it
// (aim_at_object). NotFound gone_or_changed_text(label) when the object is
// gone or changed (removed, replaced, renamed, moved, hidden): the caller
// looks it up afresh by its name or refuses; Refused "元素 '<label>' 已禁用，
// 无法点击" when disabled; aim_at_object's refusals when something else is
// at the point. Answers the window aim_at_object found at the point; where
// the element stood, as the check read it, goes to `*spot` when given (for
// confirm_after_press: no further reading comes between the check and the
// press).
Result<WindowHandle> confirm_press_target(const platform::AccessibleApplication& app, std::size_t index,
                                          std::string_view label, std::int32_t x, std::int32_t y,
                                          PressTurn turn = PressTurn::First, std::string* closed = nullptr,
                                          PressSpot* spot = nullptr);
// The same for an element the toolkit gives no place (its accessible
// action alone can reach it): all but the point.
Status confirm_press_target(const platform::AccessibleApplication& app, std::size_t index,
                            std::string_view label);

// After the presses of a click at (x, y) were sent to object `index` of
// `app`, standing at `before` when it was checked before them: once the program has had
// kPressSettle to take them in, the object is read again. The presses
// reached it when it still holds the point at the same place among its
// parent's children (a list that moved, scrolled or re-sorted between the
// check and the presses has put another row there), or when it went with
// the layer it lay in (a menu or dialog the press closed). Else the
// presses may have reached what took its place: Other, "无法确认按下落在元素
// '<label>' 上…；坐标处现在是<what_is_at>", never an answer of done.
Status confirm_after_press(const platform::AccessibleApplication& app, std::size_t index,
                           std::string_view label, std::int32_t x, std::int32_t y, const PressSpot& before);

// The check of the element of a runtime id before each press of one click
// (confirm_press_target): the first call reads its application afresh (an
// id that names no object is an element gone), the later ones (the second
// press of a double click) read the object again in that snapshot; the
// call after the last press (PressTurn::Done) confirms that the presses
// reached the element (confirm_after_press). A
// refusal before a later press also says what the display and the toolkit
// show at the point now, where the press before went. What was closed to
// reach the element is added to `*closed` when given.
using PressCheckFn = std::function<Result<WindowHandle>(std::int32_t, std::int32_t, PressTurn)>;
PressCheckFn press_check(std::vector<std::int32_t> runtime_id, std::string label,
                         std::shared_ptr<std::string> closed = nullptr);

// What is at (x, y) now, for an answer: "窗口 'Title' 中的元素 'Name' (role)",
// the element named when the window's program tells it.
std::string what_is_at(std::int32_t x, std::int32_t y);

// Whether the keyboard grab another client holds is the completion list of
// the field being typed into (Qt's, which passes the keys typed on to the
// field): the active window's program shows one popup window (which Qt
// does not publish on the accessibility bus) and no popup menu, and the
// object it gives the keyboard focus takes text and has that popup hanging
// from its lower edge (or standing on its upper edge), aligned with its
// left edge, where a completion list is placed.
bool completion_holds_keyboard();

// Timing of the runtime-id search.
inline constexpr std::chrono::milliseconds kRuntimeIdRetry{100};
inline constexpr std::chrono::milliseconds kRuntimeIdLimit{3000};
// How long bring_into_view waits for an element to come into view, and how
// often it reads its place meanwhile.
inline constexpr std::chrono::milliseconds kIntoViewLimit{1000};
inline constexpr std::chrono::milliseconds kIntoViewTick{50};
// How long a program is given to take in the presses of a click before
// the element is read again (confirm_after_press).
inline constexpr std::chrono::milliseconds kPressSettle{50};
// How long aim_at_object waits for a raised window to come over the point,
// or for a closed popup to go.
inline constexpr std::chrono::milliseconds kRaiseLimit{500};
// How long aim_at_object waits for a tooltip, a toast or another popup of
// the element's program over it to go.
inline constexpr std::chrono::milliseconds kPopupGoneLimit{1000};
// How many menus of the element's program aim_at_object closes, one after
// the other (a submenu, then its menu).
inline constexpr int kMostPopupsClosed = 3;
// The Escape key's virtual-key code.
inline constexpr std::uint16_t kVkEscape = 0x1B;
// How long bring_into_view turns the wheel over a list, and how long it
// waits for one turn to move the element.
inline constexpr std::chrono::milliseconds kWheelLimit{4000};
inline constexpr std::chrono::milliseconds kWheelStepLimit{600};
// Capacity of the engine's selector cache.
inline constexpr std::size_t kElementCacheCapacity = 100;

class UiEngine {
 public:
  UiEngine(UiaClient client, bool debug);
  UiEngine(const UiEngine&) = delete;
  UiEngine& operator=(const UiEngine&) = delete;

  // Resolves `selector`. Errors only for ByName, ByText and Fuzzy ("ByName
  // unimplemented: <name>", ...); every other failure is a result without an
  // element. A cache hit is read again from its live element (or window)
  // and answered "Cached element" with confidence 1.0; a hit whose element
  // is gone is searched afresh.
  Result<ElementSearchResult> find_element_by_selector(const ElementSelector& selector);

  // The desktop root (the registry's desktop object); the root window's
  // description when it cannot be read.
  Result<ElementWrapper> get_root_element();

  // Performs the element's accessible click action ("click", "press",
  // "activate" or "jump"); an element without a live element, without such
  // an action or whose action fails, and a field that takes text (which the
  // click must leave focused, takes_text), is clicked at its centre after a
  // warn line. The only error: "No valid coordinates for element: <name>".
  //
  // Before the action, and before a click at the centre, the element is
  // confirmed (confirm_press_target at its centre, its label `label`, else
  // its name): refused, nothing done, when it is gone or changed. Once the
  // action has been asked for (the toolkit may have performed it, also when
  // the call fails), `*pressed` is set and nothing else is tried: one click
  // is one click.
  // What was closed to reach the element is added to `*closed` when given.
  Result<std::string> invoke_click(const ElementWrapper& element,
                                   std::optional<std::string_view> label = std::nullopt,
                                   bool* pressed = nullptr, std::string* closed = nullptr);

  // A left click at the centre of the element's rectangle. Refused, with
  // nothing sent, when that point is on no monitor or, for an accessible
  // element, when confirm_press_target refuses; `*pressed` set once the
  // click is sent. An accessible element is read again after the press
  // (confirm_after_press): one no longer where it was pressed answers its
  // "无法确认…" error, never done.
  Result<std::string> click_element_center(const ElementWrapper& element,
                                           std::optional<std::string_view> label = std::nullopt,
                                           bool* pressed = nullptr, std::string* closed = nullptr);

  // The element (as read by the search or the cache hit that gave it) once
  // it is in view, its place read again when it had to be brought there. In
  // view: its centre on a monitor and, for an accessible element, the
  // toolkit calling it showing
  // and its centre inside the visible area of every scrolled container
  // around it (viewports, scroll panes, lists, tables and trees: a row
  // scrolled out of its list keeps a place on the screen, over whatever is
  // drawn there). An element in view is answered as it is. Else, one after
  // the other until it is in view: the toolkit is asked to scroll it there;
  // a focusable element is given the keyboard focus (a GTK container
  // scrolls to its focused child); the wheel is turned over its list (Qt
  // does neither), toward the element, as many notches as the first one
  // shows are needed. After each its place is read until it is in view and
  // the same in two readings, for at most kIntoViewLimit (kWheelLimit for
  // the wheel). An element that is not showing, on a monitor, with no
  // scrolled container around it is hidden: refused "元素 '<name>'
  // 当前未显示，无法点击" at once. Refused "元素 '<name>' 不在任何屏幕上，且无法滚动到可见位置"
  // (centre off every monitor) or "元素 '<name>' 在其列表的可见区域之外，
  // 且无法滚动到可见位置" when it stays out of view; the keyboard focus is then
  // given back to the object that had it. When `focus` is given and the
  // focus was taken for an element that came into view, it gets the record,
  // for a click that is then not made.
  Result<ElementWrapper> bring_into_view(const ElementWrapper& element, FocusReturn* focus = nullptr);

  const UiaClient& uia_client() const { return client_; }
  bool debug() const { return debug_; }
  // Number of entries in the selector cache.
  std::size_t cached_selector_count();
  // The runtime-id search's interval and limit (tests shorten them).
  void set_runtime_id_timing(std::chrono::milliseconds retry, std::chrono::milliseconds limit);

 private:
  struct CacheEntry {
    ElementWrapper element;
    std::optional<WindowHandle> window;  // ByClassName hits: the window they describe
  };
  struct SearchOutcome {
    ElementSearchResult result;
    std::optional<WindowHandle> window;
  };
  SearchOutcome search(const ElementSelector& selector, bool use_client_caches);
  std::optional<CacheEntry> cache_lookup(const std::string& key);
  void cache_store(const std::string& key, CacheEntry entry);
  void cache_erase(const std::string& key);

  UiaClient client_;
  bool debug_;
  std::chrono::milliseconds runtime_id_retry_ = kRuntimeIdRetry;
  std::chrono::milliseconds runtime_id_limit_ = kRuntimeIdLimit;
  std::mutex cache_mutex_;
  // Most recently used first.
  std::list<std::pair<std::string, CacheEntry>> lru_;
  std::unordered_map<std::string, std::list<std::pair<std::string, CacheEntry>>::iterator> index_;
};

// The process-wide engine, created on the first successful call; the
// creation error otherwise (the next call tries again).
Result<std::shared_ptr<UiEngine>> get_ui_engine();

// A new engine with a new client; the client's creation error.
Result<std::shared_ptr<UiEngine>> new_ui_engine();

}  // namespace torvik::uia
