#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/window_system.h"
#include "support/desktop_session.h"
#include "uia/desktop_manager.h"
#include "uia/window_analysis.h"

namespace torvik::uia {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

const DesktopElement* find_by_id(const std::vector<DesktopElement>& elements, std::string_view id) {
  for (const DesktopElement& e : elements) {
    if (e.automation_id == id) return &e;
  }
  return nullptr;
}

// The fixture's window analysed through its accessibility tree, once the
// toolkit has published it with the entry's text and focus. The entry holds
// the focus only once the window manager has made the window active, which
// on a busy machine can come after the tree is published.
std::optional<WindowAnalysis> analysed_fixture(platform::WindowHandle hwnd, std::string_view entry_text) {
  std::optional<WindowAnalysis> out;
  wait_until(
      [&] {
        auto analysis = analyze_window(hwnd, new_window_class_filter());
        if (!analysis || analysis->ui_tree.empty()) return false;
        auto all = flatten_tree(analysis->ui_tree);
        const DesktopElement* entry = find_by_id(all, "entry");
        if (entry == nullptr || entry->document_text != entry_text || !entry->has_focus) return false;
        out = std::move(*analysis);
        return true;
      },
      30s);
  return out;
}

TEST(WindowAnalysisX11Test, TheFixtureIsAnalysedThroughItsAccessibilityTree) {
  JUVO_START_DESKTOP_SESSION(session);
  std::optional<platform::WindowHandle> hwnd;
  ASSERT_TRUE(wait_until(
      [&] { return (hwnd = platform::window_system().find_by_title("Juvo Fixture")).has_value(); }));
  ASSERT_TRUE(session->send_to_fixture("settext hello fixture"));
  ASSERT_TRUE(session->fixture_lines().wait_for_prefix("entry hello fixture", 30s));
  auto analysis = analysed_fixture(*hwnd, "hello fixture");
  ASSERT_TRUE(analysis) << "the fixture's accessibility tree was not read";
  auto window_rect = platform::window_system().window_rect(*hwnd);
  ASSERT_TRUE(window_rect);

  const DesktopElement& root = analysis->ui_tree[0].element;
  EXPECT_EQ(root.kind, UiControlKind::Window);
  EXPECT_EQ(root.name, "Juvo Fixture");
  EXPECT_EQ(root.class_name, platform::window_system().window_class(*hwnd));

  const DesktopElement* button = find_by_id(analysis->interactive_elements, "press_button");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->kind, UiControlKind::Button);
  EXPECT_TRUE(button->is_enabled);
  EXPECT_TRUE(button->is_visible);
  EXPECT_TRUE(button->is_focusable);
  EXPECT_TRUE(button->class_name.empty());
  ASSERT_TRUE(button->runtime_id);
  EXPECT_EQ(button->runtime_id->size(), 2u);
  EXPECT_GE(button->left, window_rect->left);
  EXPECT_GE(button->top, window_rect->top);
  EXPECT_LE(button->right, window_rect->right);
  EXPECT_LE(button->bottom, window_rect->bottom);
  EXPECT_GT(button->width, 10);
  auto where = session->fixture_widget("press_button");
  ASSERT_TRUE(where);
  EXPECT_EQ(button->left, where->x);
  EXPECT_EQ(button->top, where->y);

  const DesktopElement* entry = find_by_id(analysis->interactive_elements, "entry");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->kind, UiControlKind::Edit);
  EXPECT_EQ(entry->document_text, "hello fixture");
  EXPECT_TRUE(entry->has_focus);

  const DesktopElement* label = find_by_id(analysis->text_elements, "label");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->kind, UiControlKind::Text);
  EXPECT_EQ(analysis->process_id, session->fixture().pid());
}

const UiTreeNode* node_with_id(const UiTreeNode& node, std::string_view id) {
  if (node.element.automation_id == id) return &node;
  for (const UiTreeNode& child : node.children) {
    if (const UiTreeNode* found = node_with_id(child, id)) return found;
  }
  return nullptr;
}

// The list window of a fixture with `rows` rows: its list box keeps its rows
// behind a scrolled viewport and publishes none of them in the toolkit's
// object cache; the tree holds the first `in_tree` of them, each a list item
// whose label names it.
void expect_rows_in_tree(int rows, std::size_t in_tree) {
  JUVO_START_DESKTOP_SESSION(session,
                             testing::DesktopSessionOptions::fixture_with({"--rows", std::to_string(rows)}));
  std::optional<platform::WindowHandle> hwnd;
  ASSERT_TRUE(
      wait_until([&] { return (hwnd = platform::window_system().find_by_title("Juvo Rows")).has_value(); }));
  std::optional<WindowAnalysis> analysis;
  std::size_t seen = 0;
  wait_until(
      [&] {
        auto a = analyze_window(*hwnd, new_window_class_filter());
        if (!a || a->ui_tree.empty()) return false;
        const UiTreeNode* list = node_with_id(a->ui_tree[0], "rows");
        seen = list != nullptr ? list->children.size() : 0;
        if (seen != in_tree) return false;
        // A read the time limit cut short leaves out the levels it did not
        // finish (the rows' labels on a busy machine): read again.
        if (!std::all_of(list->children.begin(), list->children.end(),
                         [](const UiTreeNode& row) { return !row.children.empty(); }))
          return false;
        analysis = std::move(*a);
        return true;
      },
      30s);
  ASSERT_TRUE(analysis) << "rows in the tree: " << seen << ", expected " << in_tree;
  const UiTreeNode* list = node_with_id(analysis->ui_tree[0], "rows");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->element.kind, UiControlKind::List);
  for (std::size_t i = 0; i < list->children.size(); ++i) {
    const UiTreeNode& row = list->children[i];
    EXPECT_EQ(row.element.kind, UiControlKind::ListItem) << i;
    // A row goes by its label's text.
    EXPECT_EQ(row.element.name, "Row " + std::to_string(i));
    EXPECT_EQ(row.depth, list->depth + 1);
    ASSERT_EQ(row.children.size(), 1u) << i;
    EXPECT_EQ(row.children[0].element.name, "Row " + std::to_string(i));
    ASSERT_TRUE(row.element.runtime_id) << i;
  }
  // The rows in view have their place on the screen.
  const DesktopElement& first = list->children[0].children[0].element;
  auto where = session->fixture_widget("rows");
  ASSERT_TRUE(where);
  EXPECT_TRUE(first.is_visible);
  EXPECT_GE(first.top, where->y);
  EXPECT_LT(first.top, where->y + where->height);
  // The labels of the rows in view are listed as text; those scrolled out
  // of view are in the tree only.
  auto text_named = [&](const std::string& name) {
    return std::any_of(analysis->text_elements.begin(), analysis->text_elements.end(),
                       [&](const DesktopElement& e) { return e.name == name; });
  };
  EXPECT_TRUE(text_named("Row 0"));
  EXPECT_FALSE(text_named("Row " + std::to_string(in_tree - 1)));
}

TEST(WindowAnalysisX11Test, AListOf150RowsHasEveryRowInTheTree) { expect_rows_in_tree(150, 150); }

TEST(WindowAnalysisX11Test, AListOf300RowsHasItsFirst200RowsInTheTree) { expect_rows_in_tree(300, 200); }

TEST(WindowAnalysisX11Test, APlainXWindowIsAnalysedThroughItsChildWindows) {
  JUVO_START_DESKTOP_SESSION(session, testing::DesktopSessionOptions::fixture_with({}));
  auto plain = session->create_plain_window(
      "Plain Juvo Window", {{"Child OK", "Button", 10, 10, 120, 40}, {"", "Dot", 200, 10, 2, 2}});
  ASSERT_TRUE(plain) << plain.error().to_string();
  const std::uint64_t child = plain->children[0];
  std::optional<platform::WindowHandle> hwnd;
  ASSERT_TRUE(wait_until(
      [&] { return (hwnd = platform::window_system().find_by_title("Plain Juvo Window")).has_value(); }));
  std::optional<WindowAnalysis> analysis;
  ASSERT_TRUE(wait_until([&] {
    auto a = analyze_window(*hwnd, new_window_class_filter());
    if (!a || a->interactive_elements.empty()) return false;
    analysis = std::move(*a);
    return true;
  }));
  EXPECT_TRUE(analysis->ui_tree.empty());
  ASSERT_EQ(analysis->interactive_elements.size(), 1u);
  const DesktopElement& e = analysis->interactive_elements[0];
  EXPECT_EQ(e.automation_id, "AutoId_" + std::to_string(child));
  EXPECT_EQ(e.name, "Child OK");
  EXPECT_EQ(e.class_name, "Button");
  EXPECT_EQ(e.kind, UiControlKind::Button);
  EXPECT_EQ(e.width, 120);
  EXPECT_EQ(e.height, 40);
  EXPECT_EQ(e.window_title, "Plain Juvo Window");
  EXPECT_FLOAT_EQ(e.confidence, element_score(e));
  // The 2 x 2 child is too small to be collected.
  EXPECT_TRUE(analysis->text_elements.empty());
  EXPECT_TRUE(analysis->content_elements.empty());
}

TEST(WindowAnalysisX11Test, TheDesktopStateListsTheFixtureWindowsAndFollowsActivation) {
  JUVO_START_DESKTOP_SESSION(session, testing::DesktopSessionOptions::fixture_with({"--second"}));
  platform::WindowSystem& ws = platform::window_system();
  std::optional<platform::WindowHandle> main, second;
  ASSERT_TRUE(wait_until([&] {
    main = ws.find_by_title("Juvo Fixture");
    second = ws.find_by_title("Juvo Fixture Second");
    return main && second;
  }));
  ASSERT_TRUE(ws.show(*second, platform::ShowCommand::Minimize));
  ASSERT_TRUE(ws.wait_until_minimized(*second, 30s));

  SmartDesktopManager manager;
  std::optional<DesktopState> state;
  ASSERT_TRUE(wait_until(
      [&] {
        manager.clear_all_caches();
        state = manager.get_desktop_state();
        if (state->windows.size() != 2) return false;
        for (const WindowAnalysis& w : state->windows) {
          if (w.ui_tree.empty()) return false;
        }
        return true;
      },
      30s));
  // Stacking order, topmost first, as the window system lists them.
  std::vector<platform::WindowHandle> expected;
  for (platform::WindowHandle w : ws.list_windows()) {
    if (w == *main || w == *second) expected.push_back(w);
  }
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(state->windows[0].hwnd, expected[0]);
  EXPECT_EQ(state->windows[1].hwnd, expected[1]);
  for (const WindowAnalysis& w : state->windows) {
    EXPECT_EQ(w.state, w.hwnd == *second ? WindowState::Minimized : WindowState::Normal) << w.title;
  }

  // "[N]" counts the interactive elements window after window.
  std::uint64_t total = 0;
  std::vector<std::string> indexed;
  for (const WindowAnalysis& w : state->windows) {
    total += w.interactive_elements.size();
    for (const DesktopElement& e : w.interactive_elements) indexed.push_back(e.automation_id);
  }
  EXPECT_EQ(state->total_interactive, total);
  const WindowAnalysis& second_analysis =
      state->windows[0].hwnd == *second ? state->windows[0] : state->windows[1];
  ASSERT_TRUE(find_by_id(second_analysis.interactive_elements, "second_button"));

  activate_window(*second);
  ASSERT_TRUE(wait_until([&] { return ws.foreground_window() == *second; }));
  manager.clear_all_caches();
  state = manager.get_desktop_state();
  ASSERT_TRUE(state->active_window);
  EXPECT_EQ(state->active_window->hwnd, *second);
  EXPECT_EQ(state->active_window->title, "Juvo Fixture Second");
  for (const WindowAnalysis& w : state->windows) {
    if (w.hwnd == *second) {
      EXPECT_EQ(w.state, WindowState::Normal);
    }
  }
  activate_window(*main);
  ASSERT_TRUE(wait_until([&] {
    manager.clear_all_caches();
    auto s = manager.get_desktop_state();
    return s.active_window && s.active_window->hwnd == *main;
  }));
}

}  // namespace
}  // namespace torvik::uia
