#include "uia/element.h"

#include <gtest/gtest.h>

namespace torvik::uia {
namespace {

TEST(NormalizeControlKind, ExactNamesAndSubstringRules) {
  struct Case {
    const char* name;
    UiControlKind kind;
  };
  const Case cases[] = {
      {"Button", UiControlKind::Button},
      {"BUTTON", UiControlKind::Button},
      {"ButtonControl", UiControlKind::Button},
      {"SplitButton", UiControlKind::Button},
      {"OkBtn", UiControlKind::Button},
      {" button", UiControlKind::Button},
      {"RichEdit", UiControlKind::Document},
      {"RichEdit20W", UiControlKind::Document},
      {"RichEdit60W", UiControlKind::Edit},
      {"TextBox", UiControlKind::Edit},
      {"msctls_statusbar32", UiControlKind::Text},
      {"Static", UiControlKind::Text},
      {"SysListView32", UiControlKind::List},
      {"ComboBoxEx32", UiControlKind::ComboBox},
      {"Table", UiControlKind::Tab},
      {"SysTabControl32", UiControlKind::Tab},
      {"Hyperlink", UiControlKind::Link},
      {"SysLink", UiControlKind::Link},
      {"msctls_updown32", UiControlKind::Spinner},
      {"ScrollBar", UiControlKind::ScrollBar},
      {"DataItem", UiControlKind::DataItem},
      {"HeaderItem", UiControlKind::HeaderItem},
      {"Pane", UiControlKind::Pane},
      {"Window", UiControlKind::Window},
      {"Menu", UiControlKind::Unknown},
      {"MenuBar", UiControlKind::Unknown},
      {"StatusBar", UiControlKind::Unknown},
      {"TitleBar", UiControlKind::Unknown},
      {"ToolBar", UiControlKind::Unknown},
      {"Custom", UiControlKind::Unknown},
      {"Tree", UiControlKind::Unknown},
      {"Chrome_WidgetWin_1", UiControlKind::Unknown},
      {"", UiControlKind::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_control_kind(c.name), c.kind) << c.name;
}

TEST(UiControlKind, DisplayNamesAndActionableSet) {
  EXPECT_EQ(to_string(UiControlKind::Button), "Button");
  EXPECT_EQ(to_string(UiControlKind::HeaderItem), "HeaderItem");
  EXPECT_EQ(to_string(UiControlKind::Unknown), "Unknown");
  EXPECT_EQ(to_string(WindowState::Minimized), "Minimized");
  EXPECT_EQ(to_string(WindowState::Hidden), "Hidden");
  int actionable = 0;
  for (int k = 0; k <= static_cast<int>(UiControlKind::Unknown); ++k) {
    if (is_actionable(static_cast<UiControlKind>(k))) ++actionable;
  }
  EXPECT_EQ(actionable, 14);
  for (UiControlKind k : {UiControlKind::Text, UiControlKind::List, UiControlKind::Document,
                          UiControlKind::Tab, UiControlKind::Image, UiControlKind::Group, UiControlKind::Pane,
                          UiControlKind::Window, UiControlKind::Unknown}) {
    EXPECT_FALSE(is_actionable(k)) << to_string(k);
  }
}

DesktopElement sized(UiControlKind kind, int w, int h, std::string name = "") {
  DesktopElement e;
  e.kind = kind;
  e.width = w;
  e.height = h;
  e.name = std::move(name);
  return e;
}

TEST(ElementScore, WorkedCases) {
  DesktopElement group = sized(UiControlKind::Group, 10, 10);
  EXPECT_FLOAT_EQ(element_score(group), 0.5f);

  DesktopElement button = sized(UiControlKind::Button, 20, 20, "OK");
  button.is_enabled = true;
  button.is_focusable = true;
  EXPECT_FLOAT_EQ(element_score(button), 1.0f);

  DesktopElement unknown_name = sized(UiControlKind::Button, 1, 1, "Unknown");
  EXPECT_FLOAT_EQ(element_score(unknown_name), 0.6f);
  DesktopElement blank_name = sized(UiControlKind::Group, 1, 1, "  ");
  EXPECT_FLOAT_EQ(element_score(blank_name), 0.5f);

  EXPECT_FLOAT_EQ(element_score(sized(UiControlKind::Group, 10, 10, "a")), 0.7f);
  EXPECT_FLOAT_EQ(element_score(sized(UiControlKind::Group, 10, 11, "a")), 0.8f);
  // The area is a 64-bit product: no overflow for huge sizes.
  EXPECT_FLOAT_EQ(element_score(sized(UiControlKind::Group, 70000, 70000)), 0.6f);
}

TEST(Selections, Rules) {
  DesktopElement disabled = sized(UiControlKind::Button, 10, 10, "OK");
  disabled.is_visible = true;
  EXPECT_FALSE(is_interactive_element(disabled));
  disabled.is_enabled = true;
  EXPECT_TRUE(is_interactive_element(disabled));
  disabled.is_visible = false;
  EXPECT_FALSE(is_interactive_element(disabled));

  DesktopElement unknown = sized(UiControlKind::Unknown, 10, 10, "   ");
  unknown.is_enabled = unknown.is_visible = true;
  EXPECT_FALSE(is_interactive_element(unknown));
  unknown.name = "Go";
  EXPECT_TRUE(is_interactive_element(unknown));

  DesktopElement text = sized(UiControlKind::Text, 10, 10, "Label");
  text.is_enabled = text.is_visible = true;
  EXPECT_FALSE(is_interactive_element(text));
  EXPECT_TRUE(is_text_element(text));
  text.is_visible = false;
  EXPECT_FALSE(is_text_element(text));
  DesktopElement nameless_image = sized(UiControlKind::Image, 10, 10, " ");
  nameless_image.is_visible = true;
  EXPECT_FALSE(is_text_element(nameless_image));

  EXPECT_FALSE(is_content_area_element(sized(UiControlKind::Pane, 40, 25)));
  EXPECT_TRUE(is_content_area_element(sized(UiControlKind::Pane, 41, 25)));
  EXPECT_TRUE(is_content_area_element(sized(UiControlKind::ScrollBar, 41, 25)));
  EXPECT_FALSE(is_content_area_element(sized(UiControlKind::Group, 400, 250)));
}

TEST(Selections, CursorWalksKeepOrder) {
  std::vector<DesktopElement> elements;
  for (int i = 0; i < 6; ++i) {
    DesktopElement e =
        sized(i % 2 ? UiControlKind::Button : UiControlKind::Text, 5, 5, "e" + std::to_string(i));
    e.is_enabled = e.is_visible = true;
    elements.push_back(e);
  }
  ElementCursor it = elements.begin();
  std::vector<std::string> names;
  while (auto e = find_interactive_element(it, elements.end())) names.push_back(e->name);
  EXPECT_EQ(names, (std::vector<std::string>{"e1", "e3", "e5"}));
  EXPECT_EQ(select_text(elements).size(), 3u);
  EXPECT_EQ(select_text(elements)[0].name, "e0");
}

TEST(MakeDesktopElement, DefaultsAndRectangle) {
  UIElementWrapper failed;
  DesktopElement e = make_desktop_element(failed);
  EXPECT_EQ(e.left, 0);
  EXPECT_EQ(e.top, 0);
  EXPECT_EQ(e.right, 1);
  EXPECT_EQ(e.bottom, 1);
  EXPECT_EQ(e.center_x, 0);
  EXPECT_EQ(e.center_y, 0);
  EXPECT_EQ(e.kind, UiControlKind::Unknown);
  EXPECT_FLOAT_EQ(e.confidence, 0.8f);
  EXPECT_FALSE(e.is_visible);
  EXPECT_FALSE(e.runtime_id.has_value());

  UIElementWrapper w;
  w.info.control_type = "Button";
  w.info.name = "OK";
  w.info.bounding_rect = {-11, 20, 7, 5};
  w.info.help_text = "press";
  w.extras.runtime_id = std::vector<std::int32_t>{42, 7};
  e = make_desktop_element(w);
  EXPECT_EQ(e.kind, UiControlKind::Button);
  EXPECT_EQ(e.right, -4);
  EXPECT_EQ(e.bottom, 25);
  EXPECT_EQ(e.center_x, -8);  // -11 + 7 / 2
  EXPECT_EQ(e.center_y, 22);
  EXPECT_EQ(e.value, "press");
  EXPECT_EQ(e.hwnd, 0u);
}

UiTreeNode node(std::string name, std::uint32_t depth, std::vector<UiTreeNode> children = {}) {
  UiTreeNode n;
  n.element.name = std::move(name);
  n.depth = depth;
  n.children = std::move(children);
  return n;
}

TEST(TreeWalks, PreOrder) {
  std::vector<UiTreeNode> roots;
  roots.push_back(node("root", 0, {node("A", 1, {node("A1", 2)}), node("B", 1)}));
  roots.push_back(node("second", 0));
  UiTreeIter iter(roots[0]);
  std::vector<std::string> seen;
  while (const UiTreeNode* n = ui_tree_iter_next(iter)) seen.push_back(n->element.name);
  EXPECT_EQ(seen, (std::vector<std::string>{"root", "A", "A1", "B"}));
  EXPECT_EQ(ui_tree_iter_next(iter), nullptr);

  seen.clear();
  for (const DesktopElement& e : flatten_tree(roots)) seen.push_back(e.name);
  EXPECT_EQ(seen, (std::vector<std::string>{"root", "A", "A1", "B", "second"}));
  EXPECT_TRUE(flatten_tree({}).empty());
}

TEST(FormatTreeLine, Parts) {
  DesktopElement e;
  e.kind = UiControlKind::Button;
  e.name = "OK";
  e.runtime_id = std::vector<std::int32_t>{42, 1234, 5};
  EXPECT_EQ(format_tree_line(e), "Button - OK - [42, 1234, 5] - ");
  e.runtime_id = std::vector<std::int32_t>{};
  EXPECT_EQ(format_tree_line(e), "Button - OK - [] - ");
  e.runtime_id.reset();
  e.document_text = "a\n\"b\"\\ 中";
  EXPECT_EQ(format_tree_line(e), "Button - OK -  - \"a\\n\\\"b\\\"\\\\ 中\"");
}

TEST(RenderUiTreeText, ThreeLevels) {
  UiTreeNode leaf = node("R", 0);
  EXPECT_EQ(render_ui_tree_text(leaf), "Unknown - R -  - ");
  UiTreeNode tree = node("R", 0, {node("C", 1, {node("G", 2)})});
  EXPECT_EQ(render_ui_tree_text(tree), "Unknown - R -  - \n  \tUnknown - C -  - \n  \t\tUnknown - G -  - ");
  // Indentation follows the stored depth.
  UiTreeNode odd = node("R", 3, {node("C", 0)});
  EXPECT_EQ(render_ui_tree_text(odd), "\t\t\tUnknown - R -  - \n  Unknown - C -  - ");
}

}  // namespace
}  // namespace torvik::uia
