#include "uia/window_analysis.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/accessibility.h"
#include "platform/window_helpers.h"
#include "platform/window_system.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::uia {

namespace {

constexpr std::string_view kTarget = "torvik::tools::categories::windows::ui_automation";
constexpr std::string_view kStateTarget = "torvik::tools::categories::windows::smart_state_manager";
constexpr std::uint32_t kMaxDepth = 20;
constexpr std::size_t kMaxChildren = 200;

using AppResult = Result<std::shared_ptr<const platform::AccessibleApplication>>;

const std::unordered_map<std::string_view, std::string_view>& role_table() {
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"push button", "Button"},
      {"toggle button", "Button"},
      {"push button menu", "SplitButton"},
      {"calendar", "Calendar"},
      {"check box", "CheckBox"},
      {"combo box", "ComboBox"},
      {"entry", "Edit"},
      {"password text", "Edit"},
      {"text", "Edit"},
      {"link", "Hyperlink"},
      {"image", "Image"},
      {"icon", "Image"},
      {"desktop icon", "Image"},
      {"list item", "ListItem"},
      {"list", "List"},
      {"list box", "List"},
      {"menu", "Menu"},
      {"popup menu", "Menu"},
      {"menu bar", "MenuBar"},
      {"menu item", "MenuItem"},
      {"check menu item", "MenuItem"},
      {"radio menu item", "MenuItem"},
      {"tearoff menu item", "MenuItem"},
      {"progress bar", "ProgressBar"},
      {"level bar", "ProgressBar"},
      {"radio button", "RadioButton"},
      {"scroll bar", "ScrollBar"},
      {"slider", "Slider"},
      {"spin button", "Spinner"},
      {"status bar", "StatusBar"},
      {"page tab list", "Tab"},
      {"page tab", "TabItem"},
      {"label", "Text"},
      {"static", "Text"},
      {"caption", "Text"},
      {"heading", "Text"},
      {"tool bar", "ToolBar"},
      {"tool tip", "ToolTip"},
      {"tree", "Tree"},
      {"tree table", "Tree"},
      {"tree item", "TreeItem"},
      {"grouping", "Group"},
      {"table cell", "DataItem"},
      {"document frame", "Document"},
      {"document text", "Document"},
      {"document web", "Document"},
      {"document email", "Document"},
      {"document spreadsheet", "Document"},
      {"document presentation", "Document"},
      {"frame", "Window"},
      {"window", "Window"},
      {"dialog", "Window"},
      {"panel", "Pane"},
      {"filler", "Pane"},
      {"viewport", "Pane"},
      {"scroll pane", "Pane"},
      {"split pane", "Pane"},
      {"header", "Header"},
      {"column header", "HeaderItem"},
      {"row header", "HeaderItem"},
      {"table column header", "HeaderItem"},
      {"table row header", "HeaderItem"},
      {"table", "Table"},
      {"title bar", "TitleBar"},
      {"separator", "Separator"},
  };
  return table;
}

bool is_editable_text_role(std::string_view role) {
  return role == "entry" || role == "password text" || role == "text" || role == "editbar" ||
         role == "terminal" || role.starts_with("document ");
}

std::string format_value(double v) { return fmt::format("{}", v); }

// The names of the object's label children, joined by blanks: the name a
// list item without one of its own (a GTK list box row) goes by, as UI
// Automation names a list item by its text.
std::string label_text(const platform::AccessibleApplication& app, const platform::AccessibleObject& o) {
  std::string out;
  for (std::size_t child : o.children) {
    if (child >= app.objects.size()) continue;
    const platform::AccessibleObject& c = app.objects[child];
    if (c.role != "label" || c.name.empty()) continue;
    if (!out.empty()) out += ' ';
    out += c.name;
  }
  return out;
}

DesktopElement child_window_element(WindowHandle child, const std::string& window_text, bool uwp) {
  platform::WindowSystem& ws = platform::window_system();
  DesktopElement e;
  e.name = platform::get_window_text(child);
  e.class_name = platform::get_window_class_name(child);
  e.automation_id = fmt::format("{}{}", uwp ? "UWPAutoId_" : "AutoId_", child);
  e.window_title = window_text;
  e.hwnd = child;
  e.confidence = 0.0f;
  // X child windows carry no enabled flag and no tab-stop bit.
  e.is_enabled = true;
  e.is_visible = uwp ? ws.is_visible(child) : true;
  e.is_focusable = false;
  e.has_focus = false;
  e.kind = normalize_control_kind(e.class_name);
  return e;
}

void set_rect(DesktopElement& e, const platform::WindowRect& r) {
  e.left = r.left;
  e.top = r.top;
  e.right = r.right;
  e.bottom = r.bottom;
  e.width = r.right - r.left;
  e.height = r.bottom - r.top;
  e.center_x = e.left + e.width / 2;
  e.center_y = e.top + e.height / 2;
}

void collect_win32_child(WindowHandle child, std::vector<DesktopElement>& out,
                         const std::string& window_text) {
  platform::WindowSystem& ws = platform::window_system();
  if (!ws.is_visible(child)) return;
  auto rect = ws.window_rect(child);
  if (!rect) return;
  const std::int64_t w = rect->right - rect->left;
  const std::int64_t h = rect->bottom - rect->top;
  if (w <= 0 || h <= 0 || w * h <= 10) return;
  DesktopElement e = child_window_element(child, window_text, false);
  set_rect(e, *rect);
  out.push_back(std::move(e));
}

void collect_uwp_child(WindowHandle child, std::vector<DesktopElement>& out, const std::string& window_text) {
  platform::WindowSystem& ws = platform::window_system();
  auto rect = ws.window_rect(child);
  if (!rect) return;
  DesktopElement e = child_window_element(child, window_text, true);
  const std::int64_t w = rect->right - rect->left;
  const std::int64_t h = rect->bottom - rect->top;
  if (text::is_blank(e.name) && !(w > 0 && h > 0 && w * h > 25)) return;
  set_rect(e, *rect);
  out.push_back(std::move(e));
}

}  // namespace

AppResult read_application(std::uint32_t pid) {
  auto apps = platform::accessibility().read_applications({pid}, kAccessibleReadLimit, tree_detail_limits());
  auto it = apps.find(pid);
  if (it == apps.end())
    return fail(ErrorCode::NotFound, fmt::format("process {} has no accessible application", pid));
  return std::move(it->second);
}

bool is_popup_layer(const platform::AccessibleApplication& app, std::size_t top) {
  if (top >= app.objects.size()) return false;
  if (std::find(app.top_levels.begin(), app.top_levels.end(), top) == app.top_levels.end()) return false;
  const std::string& role = app.objects[top].role;
  return role == "window" || role == "list" || role == "list box" || role == "table" || role == "tree" ||
         role == "tree table";
}

namespace {

// Roles of the controls a press acts on, in a popup layer.
bool pressable_role(std::string_view role) {
  return role == "push button" || role == "toggle button" || role == "list item" || role == "table cell" ||
         role == "tree item" || role == "menu item" || role == "check menu item" ||
         role == "radio menu item" || role == "check box" || role == "radio button" || role == "link";
}

}  // namespace

std::vector<DesktopElement> open_menu_items(
    const std::shared_ptr<const platform::AccessibleApplication>& app) {
  const auto& objects = app->objects;
  std::vector<bool> in_menu(objects.size(), false);
  for (const platform::AccessibleObject& o : objects) {
    if (o.role != "menu" && o.role != "popup menu") continue;
    for (std::size_t child : o.children) {
      if (child < in_menu.size()) in_menu[child] = true;
    }
  }
  // The controls of the popup layers that show, at any depth.
  for (std::size_t top : app->top_levels) {
    if (!is_popup_layer(*app, top) || !objects[top].has_state(platform::kStateShowing)) continue;
    std::vector<std::size_t> stack(objects[top].children.begin(), objects[top].children.end());
    for (std::size_t steps = 0; !stack.empty() && steps < objects.size(); ++steps) {
      const std::size_t at = stack.back();
      stack.pop_back();
      if (at >= objects.size()) continue;
      if (pressable_role(objects[at].role)) in_menu[at] = true;
      stack.insert(stack.end(), objects[at].children.begin(), objects[at].children.end());
    }
  }
  std::vector<DesktopElement> out;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const platform::AccessibleObject& o = objects[i];
    if (!in_menu[i] || !o.extents || o.extents->width <= 0 || o.extents->height <= 0) continue;
    if (o.name.empty() && !(o.role == "list item" && !label_text(*app, o).empty())) continue;
    if (!o.has_state(platform::kStateShowing)) continue;
    if (!o.has_state(platform::kStateEnabled) && !o.has_state(platform::kStateSensitive)) continue;
    out.push_back(make_desktop_element(build_uia_element_info(app, i)));
  }
  return out;
}

Result<UiaClient> new_uia_client() {
  Status connected = platform::accessibility().connect();
  if (!connected) {
    return fail(connected.error().code(), "Failed to create UIAutomation: " + connected.error().message());
  }
  return UiaClient{};
}

platform::AccessibleDetailLimits tree_detail_limits() { return {kMaxDepth + 1, kMaxChildren}; }

WindowClassFilter new_window_class_filter() {
  return WindowClassFilter{
      {"Chrome_WidgetWin_1", "MozillaWindowClass", "ApplicationFrameWindow", "Windows.UI.Core.CoreWindow"}};
}

std::string_view control_type_for_role(std::string_view role) {
  const auto& table = role_table();
  auto it = table.find(role);
  return it == table.end() ? std::string_view("Custom") : it->second;
}

const std::vector<std::string_view>& control_type_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out{"Custom"};
    for (const auto& [role, type] : role_table()) {
      if (std::find(out.begin(), out.end(), type) == out.end()) out.push_back(type);
    }
    return out;
  }();
  return names;
}

std::vector<std::int32_t> runtime_id_of(std::uint32_t pid, std::string_view path) {
  std::size_t start = path.size();
  while (start > 0 && path[start - 1] >= '0' && path[start - 1] <= '9') --start;
  std::int32_t number = 0;
  const std::string_view digits = path.substr(start);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || number < 0) {
    // FNV-1a, folded to 31 bits.
    std::uint32_t hash = 2166136261u;
    for (char c : path) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 16777619u;
    }
    number = static_cast<std::int32_t>(hash & 0x7fffffffu);
  }
  return {static_cast<std::int32_t>(pid), number};
}

std::optional<std::uint32_t> runtime_id_pid(const std::vector<std::int32_t>& id) {
  if (id.size() != 2 || id[0] <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(id[0]);
}

std::optional<std::size_t> object_with_runtime_id(const platform::AccessibleApplication& app,
                                                  const std::vector<std::int32_t>& id) {
  const std::optional<std::uint32_t> pid = runtime_id_pid(id);
  if (!pid) return std::nullopt;
  for (std::size_t i = 0; i < app.objects.size(); ++i) {
    if (runtime_id_of(*pid, app.objects[i].path) == id) return i;
  }
  return std::nullopt;
}

UIElementWrapper build_uia_element_info(const std::shared_ptr<const platform::AccessibleApplication>& app,
                                        std::size_t index) {
  const platform::AccessibleObject& o = app->objects[index];
  UIElementWrapper w;
  w.element = std::make_shared<const AccessibleRef>(AccessibleRef{app, index});
  UIElementInfo& info = w.info;
  info.name = o.name.empty() && o.role == "list item" ? label_text(*app, o) : o.name;
  info.control_type = std::string(control_type_for_role(o.role));
  info.automation_id = o.accessible_id;
  if (o.extents) {
    // x + width is the right edge; width = right - left + 1.
    info.bounding_rect = {o.extents->x, o.extents->y, o.extents->width + 1, o.extents->height + 1};
  }
  info.is_enabled = o.has_state(platform::kStateEnabled) || o.has_state(platform::kStateSensitive);
  info.is_visible = o.has_state(platform::kStateShowing);
  if (o.text && is_editable_text_role(o.role)) {
    info.value = *o.text;
  } else if (o.value) {
    info.value = format_value(*o.value);
  }
  info.help_text = o.description;
  if (!app->toolkit.empty()) info.framework_id = app->toolkit;
  w.extras.has_focus = o.has_state(platform::kStateFocused);
  w.extras.is_focusable = o.has_state(platform::kStateFocusable);
  w.extras.document_text = o.text.value_or("");
  w.extras.runtime_id = runtime_id_of(app->pid, o.path);
  return w;
}

bool takes_text(const platform::AccessibleApplication& app, std::size_t index) {
  auto is_field = [](std::string_view role) {
    return role == "entry" || role == "password text" || role == "text" || role == "terminal" ||
           role == "spin button";
  };
  if (index >= app.objects.size()) return false;
  const platform::AccessibleObject& o = app.objects[index];
  if (is_field(o.role)) return true;
  if (o.role != "combo box") return false;
  return std::any_of(o.children.begin(), o.children.end(), [&](std::size_t child) {
    return child < app.objects.size() && is_field(app.objects[child].role);
  });
}

const AccessibleRef* accessible_ref(const UIElementWrapper& wrapper) {
  return static_cast<const AccessibleRef*>(wrapper.element.get());
}

bool frame_holds(const platform::WindowRect& frame, const platform::AccessibleExtents& e) {
  return e.width > 0 && e.height > 0 && e.x >= frame.left && e.y >= frame.top &&
         std::int64_t{e.x} + e.width <= frame.right && std::int64_t{e.y} + e.height <= frame.bottom;
}

std::int64_t frame_distance(const platform::AccessibleExtents& e, const platform::WindowRect& frame) {
  return std::llabs(static_cast<std::int64_t>(e.x) - frame.left) +
         std::llabs(static_cast<std::int64_t>(e.y) - frame.top) +
         std::llabs(static_cast<std::int64_t>(e.x) + e.width - frame.right) +
         std::llabs(static_cast<std::int64_t>(e.y) + e.height - frame.bottom);
}

bool reports_client_area(const platform::AccessibleApplication& app) {
  return text::to_lower(app.toolkit) == "qt";
}

std::optional<std::int64_t> window_distance(const platform::AccessibleApplication& app,
                                            const platform::AccessibleExtents& extents, WindowHandle window) {
  platform::WindowSystem& ws = platform::window_system();
  auto frame = ws.window_rect(window);
  if (!frame || !frame_holds(*frame, extents)) return std::nullopt;
  if (!reports_client_area(app)) return frame_distance(extents, *frame);
  auto client = ws.client_rect(window);
  if (!client) return std::nullopt;
  return frame_distance(extents, *client);
}

namespace {

constexpr std::chrono::milliseconds kStateReadLimit{2000};

// Whether the toolkit marks top-level object `top` of `app` active now.
bool marked_active(const platform::AccessibleApplication& app, std::size_t top) {
  auto now = platform::accessibility().read_object_state(app, top, kStateReadLimit);
  return now && ((now->states >> platform::kStateActive) & 1u) &&
         ((now->states >> platform::kStateShowing) & 1u);
}

}  // namespace

Result<WindowHandle> window_of_top_level(const platform::AccessibleApplication& app, std::size_t top,
                                         const platform::AccessibleExtents& extents) {
  platform::WindowSystem& ws = platform::window_system();
  // The nearest windows, topmost first (the listing's order).
  std::vector<WindowHandle> nearest;
  std::int64_t best_distance = 0;
  for (WindowHandle window : ws.list_windows()) {
    if (ws.window_pid(window) != std::optional<std::uint32_t>(app.pid) || ws.is_popup(window) ||
        !ws.is_visible(window) || ws.is_minimized(window))
      continue;
    const std::optional<std::int64_t> d = window_distance(app, extents, window);
    if (!d) continue;
    if (!nearest.empty() && *d > best_distance) continue;
    if (nearest.empty() || *d < best_distance) nearest.clear();
    nearest.push_back(window);
    best_distance = *d;
  }
  const std::string& name = top < app.objects.size() ? app.objects[top].name : std::string();
  if (nearest.empty()) return failf(ErrorCode::NotFound, "窗口 '{}' 不在屏幕上", name);
  if (nearest.size() == 1) return nearest.front();
  // Windows of the program that share the place (two maximised documents,
  // a panel laid exactly over its main window): the front one is the one
  // the X server stacks highest, when it is the active window and its
  // toolkit marks a top-level object active. That object is in front; the
  // other of two is behind.
  const std::optional<WindowHandle> active = ws.foreground_window();
  if (active == nearest.front()) {
    if (marked_active(app, top)) return nearest.front();
    if (nearest.size() == 2) {
      for (std::size_t other : app.top_levels) {
        if (other == top || other >= app.objects.size()) continue;
        if (!marked_active(app, other)) continue;
        auto now = platform::accessibility().read_object_state(app, other, kStateReadLimit);
        if (!now || !now->extents) continue;
        // The active object lies where the front window is, as near as the
        // element's own.
        if (window_distance(app, *now->extents, nearest.front()) == best_distance) return nearest.back();
      }
    }
  }
  return failf(ErrorCode::Refused,
               "无法确定窗口 '{}' 是其程序 (进程 {}) 的哪一个窗口：有两个窗口位置相同，未点击", name,
               app.pid);
}

Result<UIElementWrapper> element_from_hwnd(const UiaClient&, WindowHandle hwnd, const AppResult* app) {
  auto failure = [](std::string_view reason) {
    return fail(ErrorCode::NotFound, fmt::format("Failed to get element from HWND: {}", reason));
  };
  platform::WindowSystem& ws = platform::window_system();
  auto pid = ws.window_pid(hwnd);
  if (!pid) return failure("the window's process is unknown");
  AppResult read = app != nullptr ? AppResult(*app) : read_application(*pid);
  if (!read) return failure(read.error().message());
  const auto& snapshot = *read;
  const std::string title = platform::get_window_text(hwnd);
  // The window's own top-level object by where it is: an untitled window,
  // or one whose title the toolkit adds to (a Qt program's display name),
  // is found as well as two windows of one title are told apart.
  std::vector<std::size_t> nearest;  // equally near, in child order
  std::int64_t best_distance = 0;
  for (std::size_t index : snapshot->top_levels) {
    const auto& extents = snapshot->objects[index].extents;
    if (!extents) continue;
    const std::optional<std::int64_t> distance = window_distance(*snapshot, *extents, hwnd);
    if (!distance) continue;
    if (!nearest.empty() && *distance > best_distance) continue;
    if (nearest.empty() || *distance < best_distance) nearest.clear();
    nearest.push_back(index);
    best_distance = *distance;
  }
  std::optional<std::size_t> best;
  if (nearest.size() == 1) best = nearest.front();
  if (nearest.size() > 1) {
    // Objects equally near (windows of the program at one place: two
    // maximised documents of one title, or none): the one whose window,
    // by the rule the press check uses (the X server's stacking, the
    // active window and the object the toolkit marks active), is this one;
    // else the one named as the title, else the first.
    for (std::size_t index : nearest) {
      auto window = window_of_top_level(*snapshot, index, *snapshot->objects[index].extents);
      if (window && *window == hwnd) {
        best = index;
        break;
      }
    }
    if (!best) {
      auto titled = std::find_if(nearest.begin(), nearest.end(),
                                 [&](std::size_t index) { return snapshot->objects[index].name == title; });
      best = titled != nearest.end() ? *titled : nearest.front();
    }
  }
  if (!best) {
    for (std::size_t index : snapshot->top_levels) {
      if (snapshot->objects[index].name == title) {
        best = index;
        break;
      }
    }
  }
  if (!best) return failure(fmt::format("no accessible top-level object is named \"{}\"", title));
  return build_uia_element_info(snapshot, *best);
}

UiTreeNode build_ui_tree(const DesktopElement& element, const UiaClient& client,
                         const UIElementWrapper& wrapper, std::uint32_t depth) {
  UiTreeNode node;
  node.element = element;
  node.depth = depth;
  if (depth > kMaxDepth) return node;
  const AccessibleRef* ref = accessible_ref(wrapper);
  if (ref == nullptr) return node;
  const auto& children = ref->app->objects[ref->index].children;
  const std::size_t count = std::min(children.size(), kMaxChildren);
  node.children.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    UIElementWrapper child = build_uia_element_info(ref->app, children[i]);
    node.children.push_back(build_ui_tree(make_desktop_element(child), client, child, depth + 1));
  }
  return node;
}

Result<WindowAnalysis> analyze_window(WindowHandle hwnd, const WindowClassFilter& filter,
                                      const AppResult* app, const Error* client_error) {
  platform::WindowSystem& ws = platform::window_system();
  WindowAnalysis analysis;
  analysis.hwnd = hwnd;
  analysis.title = platform::get_window_text(hwnd);
  analysis.class_name = platform::get_window_class_name(hwnd);
  log::debug(kTarget, "Analyzing hwnd:{} window: {} - Class: {}", static_cast<std::int64_t>(hwnd),
             analysis.title, analysis.class_name);
  for (const std::string& special : filter.special_classes) {
    if (analysis.class_name.find(special) != std::string::npos) {
      analysis.is_browser = true;
      break;
    }
  }
  const bool uwp = analysis.class_name.find("ApplicationFrameWindow") != std::string::npos ||
                   analysis.class_name.find("Windows.UI.Core.CoreWindow") != std::string::npos;
  if (!ws.window_rect(hwnd)) {
    log::warn(kTarget, "获取窗口状态失败: {} - Failed to get window placement", analysis.title);
    analysis.state = WindowState::Normal;
  } else if (!ws.is_visible(hwnd)) {
    analysis.state = WindowState::Hidden;
  } else if (ws.is_minimized(hwnd)) {
    analysis.state = WindowState::Minimized;
  } else if (ws.is_maximized(hwnd)) {
    analysis.state = WindowState::Maximized;
  }
  analysis.process_id = ws.window_pid(hwnd).value_or(0);

  std::vector<DesktopElement> elements;
  auto tree = [&]() -> Result<UiTreeNode> {
    // With the application already read there is nothing to connect.
    if (client_error != nullptr) return std::unexpected(*client_error);
    UiaClient client;
    if (app == nullptr) {
      JUVO_ASSIGN_OR_RETURN(client, new_uia_client());
    }
    JUVO_ASSIGN_OR_RETURN(UIElementWrapper root, element_from_hwnd(client, hwnd, app));
    DesktopElement element = make_desktop_element(root);
    element.class_name = analysis.class_name;
    return build_ui_tree(element, client, root, 0);
  }();
  if (tree) {
    analysis.ui_tree.push_back(std::move(*tree));
    elements = flatten_tree(analysis.ui_tree);
  } else {
    log::warn(kTarget, "获取树状UI结构失败: {}, 使用空树结构", tree.error().message());
    std::vector<DesktopElement> collected;
    for (WindowHandle child : ws.child_windows(hwnd)) {
      if (uwp) {
        collect_uwp_child(child, collected, analysis.title);
      } else {
        collect_win32_child(child, collected, analysis.title);
      }
    }
    for (DesktopElement& e : collected) {
      e.confidence = element_score(e);
      if (e.width >= 1 && e.height >= 1 && static_cast<std::int64_t>(e.width) * e.height >= 11) {
        elements.push_back(std::move(e));
      }
    }
  }
  analysis.interactive_elements = select_interactive(elements);
  analysis.text_elements = select_text(elements);
  analysis.content_elements = select_content_areas(elements);
  return analysis;
}

std::optional<WindowAnalysis> analyze_window_task(WindowHandle hwnd, const std::string& display_title,
                                                  bool is_browser, const WindowClassFilter& filter,
                                                  const AppResult* app, const Error* client_error) {
  auto analysis = analyze_window(hwnd, filter, app, client_error);
  if (!analysis) {
    log::warn(kStateTarget, "❌ 分析窗口失败: {} - {}", display_title, analysis.error().message());
    return std::nullopt;
  }
  analysis->title = display_title;
  analysis->is_browser = is_browser;
  return std::move(*analysis);
}

}  // namespace torvik::uia
