#pragma once

// The element model of the UI automation engine: the element kinds with the
// rule that maps control-type and window class names onto them, the scanned
// element, the UI tree, the per-window analysis, the raw property record of
// one live accessible element, the element score, the three element
// selections, the two tree walks and the one-line text form of an element.
//
// Every record is a plain value, safe to copy and to move between threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_helpers.h"

namespace torvik::uia {

using platform::WindowHandle;

enum class UiControlKind : std::uint8_t {
  Button,
  Edit,
  Text,
  List,
  ListItem,
  MenuItem,
  Document,
  CheckBox,
  RadioButton,
  ComboBox,
  Link,
  Tab,
  TabItem,
  TreeItem,
  DataItem,
  HeaderItem,
  Image,
  Spinner,
  ScrollBar,
  Group,
  Pane,
  Window,
  Unknown,
};

// The kind's name ("Button").
std::string_view to_string(UiControlKind kind);

// The kinds a user acts on (buttons, edits, items, boxes, spinners, scroll
// bars); used by the score and the interactive selection.
bool is_actionable(UiControlKind kind);

// Maps a control-type name or a window class name onto a kind: exact names
// first (case-insensitive, untrimmed), then substring rules, else Unknown.
UiControlKind normalize_control_kind(std::string_view name);

struct DesktopElement {
  std::string name;
  std::string automation_id;
  std::string class_name;
  std::string value;  // help text of an accessible element; empty for child windows
  std::string window_title;
  std::string document_text;  // at most 400 characters
  std::optional<std::vector<std::int32_t>> runtime_id;
  std::int32_t center_x = 0;
  std::int32_t center_y = 0;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  WindowHandle hwnd = 0;  // 0 for accessible elements
  float confidence = 0.0f;
  bool is_enabled = false;
  bool is_visible = false;
  bool is_focusable = false;
  bool has_focus = false;
  UiControlKind kind = UiControlKind::Unknown;

  bool operator==(const DesktopElement&) const = default;
};

struct UiTreeNode {
  DesktopElement element;
  std::vector<UiTreeNode> children;  // in sibling order
  std::uint32_t depth = 0;           // 0 for the window's root
};

enum class WindowState : std::uint8_t { Normal, Maximized, Minimized, Hidden };

std::string_view to_string(WindowState state);

struct WindowAnalysis {
  std::string title;
  std::string class_name;
  std::vector<DesktopElement> interactive_elements;
  std::vector<DesktopElement> text_elements;
  std::vector<DesktopElement> content_elements;
  std::vector<UiTreeNode> ui_tree;  // one root, or empty for a child-window scan
  WindowHandle hwnd = 0;
  std::uint32_t process_id = 0;
  bool is_browser = false;
  WindowState state = WindowState::Normal;
};

// left, top, width, height in screen pixels.
struct BoundingRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 1;
  std::int32_t height = 1;
  bool operator==(const BoundingRect&) const = default;
};

// The properties of one live accessible element, read once; every failed
// read leaves the default below.
struct UIElementInfo {
  std::string name;
  std::string control_type = "Unknown";
  std::string automation_id;
  std::string class_name;
  BoundingRect bounding_rect;  // (0, 0, 1, 1) when unreadable
  bool is_enabled = false;
  bool is_visible = false;
  std::optional<std::string> value;
  std::optional<std::string> help_text;
  std::optional<std::string> item_type;
  std::optional<std::string> item_status;
  std::optional<std::string> accelerator_key;
  std::optional<std::string> access_key;
  std::optional<std::string> localized_control_type;
  std::optional<std::string> framework_id;
};

// What the live element adds to its info when a DesktopElement is made of
// it: focus, focusability, document text and runtime id.
struct LiveElementExtras {
  bool has_focus = false;
  bool is_focusable = false;
  std::string document_text;
  std::optional<std::vector<std::int32_t>> runtime_id;
};

// A live element (opaque to this module; the window analysis knows its
// type) with its properties. Copies share the live element.
struct UIElementWrapper {
  std::shared_ptr<const void> element;
  UIElementInfo info;
  LiveElementExtras extras;
};

// The DesktopElement of a live element: kind from the control type,
// rectangle from the bounding rect (right = left + width), the extras, value
// from the help text, confidence 0.8.
DesktopElement make_desktop_element(const UIElementWrapper& wrapper);

// 0.5 to 1.0: a real name, enabled, focusable, actionable kind and an area
// above 100 each raise it.
float element_score(const DesktopElement& element);

// The three selections.
bool is_interactive_element(const DesktopElement& element);
bool is_text_element(const DesktopElement& element);
bool is_content_area_element(const DesktopElement& element);

// Each advances `it` past the next element that satisfies its selection and
// returns a copy of it; nullopt once `it` reaches `end`.
using ElementCursor = std::vector<DesktopElement>::const_iterator;
std::optional<DesktopElement> find_interactive_element(ElementCursor& it, ElementCursor end);
std::optional<DesktopElement> find_text_element(ElementCursor& it, ElementCursor end);
std::optional<DesktopElement> find_content_area_element(ElementCursor& it, ElementCursor end);

// Every element of `elements` that a selection keeps, in order.
std::vector<DesktopElement> select_interactive(const std::vector<DesktopElement>& elements);
std::vector<DesktopElement> select_text(const std::vector<DesktopElement>& elements);
std::vector<DesktopElement> select_content_areas(const std::vector<DesktopElement>& elements);

// A pre-order walk over one node and its descendants, with an explicit stack.
class UiTreeIter {
 public:
  explicit UiTreeIter(const UiTreeNode& start) : stack_{&start} {}
  std::vector<const UiTreeNode*> stack_;
};
const UiTreeNode* ui_tree_iter_next(UiTreeIter& iter);

// A pre-order walk over a list of roots, one after another, yielding copies
// of the elements.
class FlattenTree {
 public:
  explicit FlattenTree(const std::vector<UiTreeNode>& roots) : roots_(&roots) {}
  const std::vector<UiTreeNode>* roots_;
  std::size_t next_root_ = 0;
  std::optional<UiTreeIter> current_;
};
std::optional<DesktopElement> flatten_tree_next(FlattenTree& walk);

// Every element of the trees, pre-order, roots in order.
std::vector<DesktopElement> flatten_tree(const std::vector<UiTreeNode>& roots);

// "Kind - name - [runtime, id] - \"document text\"" (empty parts stay empty).
std::string format_tree_line(const DesktopElement& element);

// The node's line after `depth` tabs, then each child's rendering on a line
// of its own after two blanks; no trailing line break.
std::string render_ui_tree_text(const UiTreeNode& node);

}  // namespace torvik::uia
