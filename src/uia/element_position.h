#pragma once

// The position lookup of the click tool: turns an element description (an
// index "[N]" of a fresh desktop scan, or a label with an optional
// application name) into one screen point. Text is tried in a fixed order,
// cheapest first: the desktop state manager's layered search, two engine
// selectors, then the element finder, within a budget of 1000 ms (500 ms for
// each selector and for the finder).
//
// Blocks the calling thread; may bring a window to the foreground and leaves
// a fresh desktop state in the manager's cache.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "uia/desktop_manager.h"
#include "uia/element.h"
#include "uia/element_finder.h"
#include "uia/ui_engine.h"
#include "utils/result.h"

namespace torvik::uia {

struct ElementPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::optional<std::vector<std::int32_t>> runtime_id;  // absent for points of the element finder
  // The keyboard focus taken to bring the element into view, to be given
  // back when the click is not made.
  FocusReturn focus = {};
  // True when the reading of its application that found the element, made
  // for this lookup, showed it in view: it is clicked where it is, without
  // being looked up again.
  bool in_view = false;
  // The label of the element found.
  std::string label = {};
  // What the answer says when the element's window was not in front and
  // was brought there for it; empty otherwise.
  std::string raised = {};
  bool operator==(const ElementPosition&) const = default;
};

// What the lookup uses of the click tool: its engine, its shared finder and
// its debug flag (the debug-mode log lines).
struct ClickLookupTool {
  std::shared_ptr<UiEngine> ui_engine;
  std::shared_ptr<ElementFinder> element_finder;
  bool debug = true;
};

// The click tool's debug flag: on unless DEBUG_WINDOWS_CLICK holds a value
// other than "1".
bool click_debug_from_environment();

inline constexpr std::chrono::milliseconds kLookupBudget{1000};
inline constexpr std::chrono::milliseconds kLookupStageTimeout{500};

// The point of `element` (an index "[N]" or text), narrowed to windows whose
// title contains `app` when given.
Result<ElementPosition> find_element_position(const ClickLookupTool& tool, std::string_view element,
                                              const std::optional<std::string>& app);

// The first element of the walk whose name equals `query` or, failing that
// for the same element, whose value does (byte for byte).
std::optional<DesktopElement> find_element_by_exact_text(std::string_view query, UiTreeIter& iterator);

// The centre of the element's box shrunk to 80 %.
std::pair<std::int32_t, std::int32_t> safe_click_point(const DesktopElement& element);

// The layered search for the element whose label names `element` (as
// ChineseFuzzyMatcher::names_same_element tells; a near label is another
// element): the menus open in the application searched, its windows (or
// the foreground window), then the desktop state; a better label in the
// window beats a menu item. A label bearing the name itself
// (ChineseFuzzyMatcher::bears_name), found in any layer, outranks every
// synonym: a clickable one is answered (in the first layer that has one),
// else a disabled or hidden one is refused as such; a synonym is answered
// only when no element bears the name. Two or more different labels that
// match equally well are refused, listed, for the model to choose (equal
// labels: the first found). Refused too when other elements carry near
// labels only (named in the message, none clicked).
Result<ElementPosition> find_element_layered(SmartDesktopManager& manager, std::string_view element,
                                             const std::optional<std::string>& app);

// The index N of "[N]" (an optional "+", decimal digits); nullopt for any
// other text.
std::optional<std::uint64_t> parse_element_index(std::string_view element);

}  // namespace torvik::uia
