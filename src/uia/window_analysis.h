#pragma once

// Turns one top-level window into a WindowAnalysis: its title, class, show
// state and process, its accessibility tree read from the platform's
// accessibility facility, and the interactive, text and content-area
// elements. A window whose accessible element cannot be obtained is
// analysed through its child windows instead.
//
// Every function may run on several threads at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessibility.h"
#include "uia/element.h"
#include "uia/element_tables.h"
#include "utils/result.h"

namespace torvik::uia {

// The accessibility client: the platform connection is shared by the
// process; the client carries the element cache lifetime of its users and
// the element and list tables (copies share them).
struct UiaClient {
  std::chrono::seconds cache_ttl{30};
  std::shared_ptr<ElementTables> tables = std::make_shared<ElementTables>(cache_ttl);
};

// Connects to the accessibility bus: "Failed to create UIAutomation: " and
// the reason.
Result<UiaClient> new_uia_client();

// The time limit of one bulk read of applications.
inline constexpr std::chrono::milliseconds kAccessibleReadLimit{2000};
// The part of each tree that the analysis uses: 21 levels below the window,
// 200 children per node.
platform::AccessibleDetailLimits tree_detail_limits();

struct WindowClassFilter {
  std::vector<std::string> special_classes;
};
WindowClassFilter new_window_class_filter();

// The UI Automation control-type name of an AT-SPI role ("push button" ->
// "Button"); "Custom" for roles without a counterpart.
std::string_view control_type_for_role(std::string_view role);

// Every control-type name control_type_for_role can give.
const std::vector<std::string_view>& control_type_names();

// The runtime id of an object: the process id and the trailing decimal of
// the object path when it fits 31 bits, else a 31-bit hash of the path.
std::vector<std::int32_t> runtime_id_of(std::uint32_t pid, std::string_view path);
// The process a runtime id names ([process id, object number]); nullopt for
// an id of another form.
std::optional<std::uint32_t> runtime_id_pid(const std::vector<std::int32_t>& id);
// The object of `app` (read for the process `id` names) whose runtime id is
// `id`.
std::optional<std::size_t> object_with_runtime_id(const platform::AccessibleApplication& app,
                                                  const std::vector<std::int32_t>& id);

// The live element of a wrapper: one object of an application snapshot.
struct AccessibleRef {
  std::shared_ptr<const platform::AccessibleApplication> app;
  std::size_t index = 0;
};

// Whether object `index` of `app` takes typed text: an entry, password
// text, text, terminal or spin button, or a combo box with an entry.
bool takes_text(const platform::AccessibleApplication& app, std::size_t index);

// The properties of object `index` of `app`.
UIElementWrapper build_uia_element_info(const std::shared_ptr<const platform::AccessibleApplication>& app,
                                        std::size_t index);

// The wrapper's object, or nullptr for a wrapper of something else.
const AccessibleRef* accessible_ref(const UIElementWrapper& wrapper);

// Whether a window's frame `frame` holds the extents a toolkit gives its
// top-level object (GTK: the frame itself; Qt: the client area).
bool frame_holds(const platform::WindowRect& frame, const platform::AccessibleExtents& extents);
// How far a top-level object's extents are from a window's frame.
std::int64_t frame_distance(const platform::AccessibleExtents& extents, const platform::WindowRect& frame);

// The accessible element of a top-level window, matched by process and
// geometry, not by title: among the top-level objects of the window's
// application whose extents the window's frame holds, the nearest to it
// (equally near ones: the one whose window by window_of_top_level, the
// rule of the press check, is this window; failing that, the one named as
// the window's title, else the first); without a placed one, the
// top-level object named as the title.
// "Failed to get element from HWND: " and the reason. With `app` given,
// that snapshot is used instead of a read.
Result<UIElementWrapper> element_from_hwnd(
    const UiaClient& client, WindowHandle hwnd,
    const Result<std::shared_ptr<const platform::AccessibleApplication>>* app = nullptr);

// The node of `element` with its subtree: children in child order, at most
// 200 per node; nodes deeper than 20 are leaves.
UiTreeNode build_ui_tree(const DesktopElement& element, const UiaClient& client,
                         const UIElementWrapper& wrapper, std::uint32_t depth);

// Whether `app`'s toolkit gives a top-level object the window's client
// area as its extents (Qt), not the window's frame (GTK).
bool reports_client_area(const platform::AccessibleApplication& app);
// How far top-level extents `extents` of `app` lie from window `window`:
// from its client area where the toolkit reports that, else from its
// frame; nullopt when the frame does not hold them (or the window is gone).
std::optional<std::int64_t> window_distance(const platform::AccessibleApplication& app,
                                            const platform::AccessibleExtents& extents, WindowHandle window);

// The X window of top-level object `top` of `app`, placed at `extents`
// (read live), by identity: among the shown, unminimised windows of its
// process, the nearest by window_distance. Where several are equally near
// (windows of the program sharing one place), the topmost of them when it
// is the active window and the toolkit marks `top` active; of two, the one
// behind when the toolkit marks another top-level object at that place
// active. NotFound when no window holds the extents; Refused, saying so,
// when the windows cannot be told apart.
Result<WindowHandle> window_of_top_level(const platform::AccessibleApplication& app, std::size_t top,
                                         const platform::AccessibleExtents& extents);

// Reads the application of process `pid` as an analysis does (the tree's
// limits); NotFound when the process has none.
Result<std::shared_ptr<const platform::AccessibleApplication>> read_application(std::uint32_t pid);

// Whether top-level object `top` of `app` is a layer its program shows in
// a window of its own that no window manager manages, over its windows: a
// popup window (role "window": GTK's completion popup, a panel laid over
// the screen) or a bare list (Qt's completion popup). False for frames,
// dialogs and other top-level objects.
bool is_popup_layer(const platform::AccessibleApplication& app, std::size_t top);

// The items of the menus open in `app` (a menu bar's menus and popup menus
// alike), in object order: the children of a "menu" or "popup menu" that
// the toolkit shows, enabled, named and placed; and the controls of its
// popup layers that show (is_popup_layer: a completion's rows, a panel's
// buttons), likewise. A menu bar's own items are not among them, nor the
// items of a closed menu (not showing).
std::vector<DesktopElement> open_menu_items(
    const std::shared_ptr<const platform::AccessibleApplication>& app);

// Analyses one window. `app`, when given, is the already read snapshot of
// the window's application (the desktop scan reads each application once);
// `client_error`, when given, is why no client could be made (the window
// then goes to its child windows without another attempt).
Result<WindowAnalysis> analyze_window(
    WindowHandle hwnd, const WindowClassFilter& filter,
    const Result<std::shared_ptr<const platform::AccessibleApplication>>* app = nullptr,
    const Error* client_error = nullptr);

// The desktop scan's per-window step: the analysis with the display title
// and the browser flag put in, or nullopt after a warning.
std::optional<WindowAnalysis> analyze_window_task(
    WindowHandle hwnd, const std::string& display_title, bool is_browser, const WindowClassFilter& filter,
    const Result<std::shared_ptr<const platform::AccessibleApplication>>* app = nullptr,
    const Error* client_error = nullptr);

}  // namespace torvik::uia
