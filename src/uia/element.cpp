#include "uia/element.h"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "utils/text.h"

namespace torvik::uia {

namespace {

constexpr std::array<std::string_view, 23> kKindNames = {
    "Button",      "Edit",     "Text",      "List",  "ListItem", "MenuItem", "Document", "CheckBox",
    "RadioButton", "ComboBox", "Link",      "Tab",   "TabItem",  "TreeItem", "DataItem", "HeaderItem",
    "Image",       "Spinner",  "ScrollBar", "Group", "Pane",     "Window",   "Unknown",
};

struct ExactName {
  std::string_view name;
  UiControlKind kind;
};

constexpr ExactName kExactNames[] = {
    {"button", UiControlKind::Button},
    {"buttoncontrol", UiControlKind::Button},
    {"edit", UiControlKind::Edit},
    {"editcontrol", UiControlKind::Edit},
    {"textbox", UiControlKind::Edit},
    {"static", UiControlKind::Text},
    {"text", UiControlKind::Text},
    {"textcontrol", UiControlKind::Text},
    {"listbox", UiControlKind::List},
    {"list", UiControlKind::List},
    {"listcontrol", UiControlKind::List},
    {"listitem", UiControlKind::ListItem},
    {"listitemcontrol", UiControlKind::ListItem},
    {"menuitem", UiControlKind::MenuItem},
    {"menuitemcontrol", UiControlKind::MenuItem},
    {"richedit", UiControlKind::Document},
    {"richedit20a", UiControlKind::Document},
    {"richedit20w", UiControlKind::Document},
    {"richedit50w", UiControlKind::Document},
    {"document", UiControlKind::Document},
    {"documentcontrol", UiControlKind::Document},
    {"checkbox", UiControlKind::CheckBox},
    {"checkboxcontrol", UiControlKind::CheckBox},
    {"radiobutton", UiControlKind::RadioButton},
    {"radiobuttoncontrol", UiControlKind::RadioButton},
    {"combobox", UiControlKind::ComboBox},
    {"comboboxcontrol", UiControlKind::ComboBox},
    {"hyperlink", UiControlKind::Link},
    {"hyperlinkcontrol", UiControlKind::Link},
    {"syslink", UiControlKind::Link},
    {"tab", UiControlKind::Tab},
    {"tabcontrol", UiControlKind::Tab},
    {"systabcontrol32", UiControlKind::Tab},
    {"tabitem", UiControlKind::TabItem},
    {"tabitemcontrol", UiControlKind::TabItem},
    {"treeitem", UiControlKind::TreeItem},
    {"treeitemcontrol", UiControlKind::TreeItem},
    {"dataitem", UiControlKind::DataItem},
    {"dataitemcontrol", UiControlKind::DataItem},
    {"headeritem", UiControlKind::HeaderItem},
    {"headeritemcontrol", UiControlKind::HeaderItem},
    {"image", UiControlKind::Image},
    {"imagecontrol", UiControlKind::Image},
    {"spinner", UiControlKind::Spinner},
    {"spinnercontrol", UiControlKind::Spinner},
    {"msctls_updown32", UiControlKind::Spinner},
    {"scrollbar", UiControlKind::ScrollBar},
    {"scrollbarcontrol", UiControlKind::ScrollBar},
    {"group", UiControlKind::Group},
    {"groupcontrol", UiControlKind::Group},
    {"pane", UiControlKind::Pane},
    {"panecontrol", UiControlKind::Pane},
    {"window", UiControlKind::Window},
    {"windowcontrol", UiControlKind::Window},
};

bool has_real_name(const DesktopElement& element) { return !text::is_blank(element.name); }

std::int64_t area(const DesktopElement& element) {
  return static_cast<std::int64_t>(element.width) * static_cast<std::int64_t>(element.height);
}

template <class Pred>
std::optional<DesktopElement> find_next(ElementCursor& it, ElementCursor end, Pred pred) {
  while (it != end) {
    const DesktopElement& element = *it++;
    if (pred(element)) return element;
  }
  return std::nullopt;
}

template <class Pred>
std::vector<DesktopElement> select(const std::vector<DesktopElement>& elements, Pred pred) {
  std::vector<DesktopElement> out;
  for (const DesktopElement& element : elements) {
    if (pred(element)) out.push_back(element);
  }
  return out;
}

}  // namespace

std::string_view to_string(UiControlKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::string_view to_string(WindowState state) {
  static constexpr std::string_view kNames[] = {"Normal", "Maximized", "Minimized", "Hidden"};
  return kNames[static_cast<std::size_t>(state)];
}

bool is_actionable(UiControlKind kind) {
  switch (kind) {
    case UiControlKind::Button:
    case UiControlKind::Edit:
    case UiControlKind::ListItem:
    case UiControlKind::MenuItem:
    case UiControlKind::CheckBox:
    case UiControlKind::RadioButton:
    case UiControlKind::ComboBox:
    case UiControlKind::Link:
    case UiControlKind::TabItem:
    case UiControlKind::TreeItem:
    case UiControlKind::DataItem:
    case UiControlKind::HeaderItem:
    case UiControlKind::Spinner:
    case UiControlKind::ScrollBar:
      return true;
    default:
      return false;
  }
}

UiControlKind normalize_control_kind(std::string_view name) {
  const std::string lower = text::to_lower(name);
  for (const ExactName& exact : kExactNames) {
    if (lower == exact.name) return exact.kind;
  }
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  if (has("button") || lower.ends_with("btn")) return UiControlKind::Button;
  if (has("edit") || has("textbox")) return UiControlKind::Edit;
  if (has("static") || has("text") || lower.starts_with("msctls_statusbar")) return UiControlKind::Text;
  if (has("listbox") || has("listview")) return UiControlKind::List;
  if (has("combobox")) return UiControlKind::ComboBox;
  if (has("tab")) return UiControlKind::Tab;
  if (has("scrollbar")) return UiControlKind::ScrollBar;
  if (has("link")) return UiControlKind::Link;
  return UiControlKind::Unknown;
}

DesktopElement make_desktop_element(const UIElementWrapper& wrapper) {
  const UIElementInfo& info = wrapper.info;
  DesktopElement e;
  e.kind = normalize_control_kind(info.control_type);
  e.left = info.bounding_rect.left;
  e.top = info.bounding_rect.top;
  e.width = info.bounding_rect.width;
  e.height = info.bounding_rect.height;
  e.right = e.left + e.width;
  e.bottom = e.top + e.height;
  e.center_x = e.left + e.width / 2;
  e.center_y = e.top + e.height / 2;
  e.has_focus = wrapper.extras.has_focus;
  e.is_focusable = wrapper.extras.is_focusable;
  e.document_text = wrapper.extras.document_text;
  e.name = info.name;
  e.automation_id = info.automation_id;
  e.class_name = info.class_name;
  e.is_enabled = info.is_enabled;
  e.is_visible = info.is_visible;
  e.value = info.help_text.value_or("");
  e.runtime_id = wrapper.extras.runtime_id;
  e.hwnd = 0;
  e.confidence = 0.8f;
  return e;
}

float element_score(const DesktopElement& element) {
  float score = has_real_name(element) && element.name != "Unknown" ? 0.7f : 0.5f;
  if (element.is_enabled) score += 0.1f;
  if (element.is_focusable) score += 0.1f;
  if (is_actionable(element.kind)) score += 0.1f;
  if (area(element) > 100) score += 0.1f;
  return score > 1.0f ? 1.0f : score;
}

bool is_interactive_element(const DesktopElement& e) {
  return e.is_enabled && e.is_visible &&
         (is_actionable(e.kind) || (e.kind == UiControlKind::Unknown && has_real_name(e)));
}

bool is_text_element(const DesktopElement& e) {
  return (e.kind == UiControlKind::Text || e.kind == UiControlKind::Document ||
          e.kind == UiControlKind::Image) &&
         e.is_visible && has_real_name(e);
}

bool is_content_area_element(const DesktopElement& e) {
  return (e.kind == UiControlKind::List || e.kind == UiControlKind::Document ||
          e.kind == UiControlKind::ScrollBar || e.kind == UiControlKind::Pane) &&
         area(e) > 1000;
}

std::optional<DesktopElement> find_interactive_element(ElementCursor& it, ElementCursor end) {
  return find_next(it, end, is_interactive_element);
}
std::optional<DesktopElement> find_text_element(ElementCursor& it, ElementCursor end) {
  return find_next(it, end, is_text_element);
}
std::optional<DesktopElement> find_content_area_element(ElementCursor& it, ElementCursor end) {
  return find_next(it, end, is_content_area_element);
}

std::vector<DesktopElement> select_interactive(const std::vector<DesktopElement>& elements) {
  return select(elements, is_interactive_element);
}
std::vector<DesktopElement> select_text(const std::vector<DesktopElement>& elements) {
  return select(elements, is_text_element);
}
std::vector<DesktopElement> select_content_areas(const std::vector<DesktopElement>& elements) {
  return select(elements, is_content_area_element);
}

const UiTreeNode* ui_tree_iter_next(UiTreeIter& iter) {
  if (iter.stack_.empty()) return nullptr;
  const UiTreeNode* node = iter.stack_.back();
  iter.stack_.pop_back();
  for (auto child = node->children.rbegin(); child != node->children.rend(); ++child)
    iter.stack_.push_back(&*child);
  if (iter.stack_.empty()) iter.stack_.shrink_to_fit();
  return node;
}

std::optional<DesktopElement> flatten_tree_next(FlattenTree& walk) {
  while (true) {
    if (walk.current_) {
      if (const UiTreeNode* node = ui_tree_iter_next(*walk.current_)) return node->element;
      walk.current_.reset();
    }
    if (walk.next_root_ >= walk.roots_->size()) return std::nullopt;
    walk.current_.emplace((*walk.roots_)[walk.next_root_++]);
  }
}

std::vector<DesktopElement> flatten_tree(const std::vector<UiTreeNode>& roots) {
  std::vector<DesktopElement> out;
  FlattenTree walk(roots);
  while (auto element = flatten_tree_next(walk)) out.push_back(std::move(*element));
  return out;
}

std::string format_tree_line(const DesktopElement& element) {
  std::string runtime_id;
  if (element.runtime_id) runtime_id = fmt::format("[{}]", fmt::join(*element.runtime_id, ", "));
  std::string document;
  if (!element.document_text.empty()) {
    document =
        nlohmann::json(element.document_text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return fmt::format("{} - {} - {} - {}", to_string(element.kind), element.name, runtime_id, document);
}

std::string render_ui_tree_text(const UiTreeNode& node) {
  std::string out(node.depth, '\t');
  out += format_tree_line(node.element);
  for (const UiTreeNode& child : node.children) {
    out += "\n  ";
    out += render_ui_tree_text(child);
  }
  return out;
}

}  // namespace torvik::uia
