#include "uia/window_analysis.h"

#include <gtest/gtest.h>

#include "platform/fake/accessibility_fake.h"
#include "platform/fake/window_system_fake.h"
#include "support/log_capture.h"

namespace torvik::uia {
namespace {

using platform::AccessibleApplication;
using platform::AccessibleObject;
using platform::FakeAccessibility;
using platform::FakeWindow;
using platform::FakeWindowSystem;

constexpr std::uint64_t kShownEnabled = (1ull << platform::kStateShowing) |
                                        (1ull << platform::kStateEnabled) |
                                        (1ull << platform::kStateSensitive);

TEST(ControlTypeForRole, EveryMappedRoleAndCustom) {
  struct Case {
    const char* role;
    const char* type;
  };
  const Case cases[] = {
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
      {"canvas", "Custom"},
      {"", "Custom"},
      {"Push Button", "Custom"},
  };
  for (const Case& c : cases) EXPECT_EQ(control_type_for_role(c.role), c.type) << c.role;
}

TEST(RuntimeId, TrailingNumberOrHash) {
  EXPECT_EQ(runtime_id_of(42, "/org/a11y/atspi/accessible/1234"), (std::vector<std::int32_t>{42, 1234}));
  EXPECT_EQ(runtime_id_of(42, "/org/a11y/atspi/accessible/2147483647"),
            (std::vector<std::int32_t>{42, 2147483647}));
  auto big = runtime_id_of(42, "/org/a11y/atspi/accessible/2147483648");
  auto named = runtime_id_of(42, "/org/a11y/atspi/accessible/root");
  EXPECT_GE(big[1], 0);
  EXPECT_GE(named[1], 0);
  EXPECT_NE(big[1], named[1]);
  EXPECT_EQ(runtime_id_of(42, "/org/a11y/atspi/accessible/root"), named);
}

// An application with one frame titled `title` holding `children` buttons.
AccessibleApplication app_with_frame(std::uint32_t pid, const std::string& title, std::size_t children) {
  AccessibleApplication app;
  app.pid = pid;
  app.toolkit = "gtk";
  AccessibleObject frame;
  frame.path = "/org/a11y/atspi/accessible/1";
  frame.role = "frame";
  frame.name = title;
  frame.states = kShownEnabled;
  frame.extents = platform::AccessibleExtents{10, 20, 300, 200};
  app.objects.push_back(frame);
  app.top_levels.push_back(0);
  for (std::size_t i = 0; i < children; ++i) {
    AccessibleObject button;
    button.path = "/org/a11y/atspi/accessible/" + std::to_string(100 + i);
    button.role = "push button";
    button.name = "b" + std::to_string(i);
    button.accessible_id = "id" + std::to_string(i);
    button.description = "help";
    button.states = kShownEnabled | (1ull << platform::kStateFocusable);
    button.extents = platform::AccessibleExtents{20, 30, 40, 10};
    app.objects[0].children.push_back(app.objects.size());
    app.objects.push_back(button);
  }
  return app;
}

TEST(AnalyzeWindow, AccessibleTreeWithTheChildLimit) {
  FakeWindowSystem windows;
  FakeAccessibility a11y;
  auto hwnd = windows.add(FakeWindow{"Main", "Main.App", 77, {10, 20, 310, 220}});
  a11y.add_application(app_with_frame(77, "Main", 250));
  auto analysis = analyze_window(hwnd, new_window_class_filter());
  ASSERT_TRUE(analysis) << analysis.error().to_string();
  ASSERT_EQ(analysis->ui_tree.size(), 1u);
  const UiTreeNode& root = analysis->ui_tree[0];
  EXPECT_EQ(root.children.size(), 200u);
  EXPECT_EQ(root.element.class_name, "Main.App");
  EXPECT_EQ(root.element.kind, UiControlKind::Window);
  EXPECT_EQ(root.element.width, 301);
  EXPECT_EQ(root.element.right, 311);
  EXPECT_EQ(analysis->interactive_elements.size(), 200u);
  const DesktopElement& b0 = analysis->interactive_elements[0];
  EXPECT_EQ(b0.name, "b0");
  EXPECT_EQ(b0.automation_id, "id0");
  EXPECT_EQ(b0.value, "help");
  EXPECT_EQ(b0.class_name, "");
  EXPECT_EQ(b0.kind, UiControlKind::Button);
  EXPECT_TRUE(b0.is_focusable);
  EXPECT_EQ(b0.runtime_id, (std::vector<std::int32_t>{77, 100}));
  EXPECT_EQ(analysis->process_id, 77u);
  EXPECT_EQ(analysis->state, WindowState::Normal);
  EXPECT_FALSE(analysis->is_browser);
}

TEST(AnalyzeWindow, DepthTwentyOneIsALeaf) {
  FakeWindowSystem windows;
  FakeAccessibility a11y;
  auto hwnd = windows.add(FakeWindow{"Deep", "Deep", 5, {0, 0, 100, 100}});
  AccessibleApplication app = app_with_frame(5, "Deep", 0);
  // A chain of 25 panels under the frame.
  for (int i = 0; i < 25; ++i) {
    AccessibleObject panel;
    panel.path = "/p/" + std::to_string(i + 2);
    panel.role = "panel";
    app.objects.back().children.push_back(app.objects.size());
    app.objects.push_back(panel);
  }
  a11y.add_application(app);
  auto analysis = analyze_window(hwnd, new_window_class_filter());
  ASSERT_TRUE(analysis);
  const UiTreeNode* node = &analysis->ui_tree[0];
  while (!node->children.empty()) node = &node->children[0];
  EXPECT_EQ(node->depth, 21u);
  EXPECT_EQ(flatten_tree(analysis->ui_tree).size(), 22u);
}

TEST(AnalyzeWindow, SeveralTopLevelsOfOneTitlePickTheBestExtents) {
  FakeWindowSystem windows;
  FakeAccessibility a11y;
  auto hwnd = windows.add(FakeWindow{"Twin", "Twin", 9, {500, 500, 700, 650}});
  AccessibleApplication app = app_with_frame(9, "Twin", 1);
  AccessibleObject second = app.objects[0];
  second.path = "/org/a11y/atspi/accessible/2";
  second.extents = platform::AccessibleExtents{500, 500, 200, 150};
  second.children.clear();
  app.top_levels.push_back(app.objects.size());
  app.objects.push_back(second);
  a11y.add_application(app);
  auto element = element_from_hwnd(UiaClient{}, hwnd);
  ASSERT_TRUE(element);
  EXPECT_EQ(element->extras.runtime_id, (std::vector<std::int32_t>{9, 2}));
}

TEST(AnalyzeWindow, NoAccessibleElementFallsBackToChildWindows) {
  FakeWindowSystem windows;
  FakeAccessibility a11y;
  testing::LogCapture logs;
  auto hwnd = windows.add(FakeWindow{"Plain", "Chrome_WidgetWin_1", 31, {0, 0, 400, 300}});
  auto ok = windows.add_child(hwnd, FakeWindow{"OK", "Button", 31, {10, 10, 60, 30}});
  windows.add_child(hwnd, FakeWindow{"hidden", "Button", 31, {10, 10, 60, 30}, false});
  windows.add_child(hwnd, FakeWindow{"tiny", "Button", 31, {10, 10, 12, 15}});           // area 10
  auto grandchild = windows.add_child(ok, FakeWindow{"", "Static", 31, {0, 0, 11, 1}});  // area 11
  auto analysis = analyze_window(hwnd, new_window_class_filter());
  ASSERT_TRUE(analysis);
  EXPECT_TRUE(analysis->ui_tree.empty());
  EXPECT_TRUE(analysis->is_browser);
  ASSERT_EQ(analysis->interactive_elements.size(), 1u);
  const DesktopElement& e = analysis->interactive_elements[0];
  EXPECT_EQ(e.automation_id, "AutoId_" + std::to_string(ok));
  EXPECT_EQ(e.window_title, "Plain");
  EXPECT_EQ(e.hwnd, ok);
  EXPECT_TRUE(e.is_enabled);
  EXPECT_FALSE(e.is_focusable);
  EXPECT_FLOAT_EQ(e.confidence, element_score(e));
  EXPECT_FLOAT_EQ(e.confidence, 1.0f);
  EXPECT_EQ(e.center_x, 35);
  // The 11 x 1 static is kept by the size filter but has no name.
  EXPECT_TRUE(analysis->text_elements.empty());
  (void)grandchild;
  EXPECT_TRUE(logs.has(log::Level::Warn, "获取树状UI结构失败: Failed to get element from HWND: "));
}

TEST(AnalyzeWindow, UwpFrameKeepsInvisibleChildren) {
  FakeWindowSystem windows;
  FakeAccessibility a11y;
  auto hwnd = windows.add(FakeWindow{"Calc", "ApplicationFrameWindow", 8, {0, 0, 400, 300}});
  auto titled = windows.add_child(hwnd, FakeWindow{"Titled", "Pane", 8, {0, 0, 50, 30}, false});
  windows.add_child(hwnd, FakeWindow{"Thin", "Pane", 8, {0, 0, 0, 2000}, false});
  auto untitled = windows.add_child(hwnd, FakeWindow{"", "Pane", 8, {0, 0, 40, 30}, false});
  auto analysis = analyze_window(hwnd, new_window_class_filter());
  ASSERT_TRUE(analysis);
  ASSERT_EQ(analysis->content_elements.size(), 2u);
  EXPECT_EQ(analysis->content_elements[0].automation_id, "UWPAutoId_" + std::to_string(titled));
  EXPECT_FALSE(analysis->content_elements[0].is_visible);
  EXPECT_EQ(analysis->content_elements[1].automation_id, "UWPAutoId_" + std::to_string(untitled));
  EXPECT_TRUE(analysis->is_browser);

  // The same children under an ordinary window: invisible ones are skipped.
  auto plain = windows.add(FakeWindow{"Plain", "Plain", 8, {0, 0, 400, 300}});
  windows.add_child(plain, FakeWindow{"Titled", "Pane", 8, {0, 0, 50, 30}, false});
  EXPECT_TRUE(analyze_window(plain, new_window_class_filter())->content_elements.empty());
}

TEST(AnalyzeWindow, ShowStatesAndTheTaskWrapper) {
  FakeWindowSystem windows;
  FakeAccessibility a11y;
  testing::LogCapture logs;
  FakeWindow w{"W", "C", 3, {0, 0, 100, 100}};
  w.minimized = true;
  auto minimized = windows.add(w);
  w.minimized = false;
  w.maximized = true;
  auto maximized = windows.add(w);
  w.maximized = false;
  w.visible = false;
  auto hidden = windows.add(w);
  EXPECT_EQ(analyze_window(minimized, new_window_class_filter())->state, WindowState::Minimized);
  EXPECT_EQ(analyze_window(maximized, new_window_class_filter())->state, WindowState::Maximized);
  EXPECT_EQ(analyze_window(hidden, new_window_class_filter())->state, WindowState::Hidden);
  // A window that is gone: its placement cannot be read.
  auto gone = analyze_window(9999, new_window_class_filter());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->state, WindowState::Normal);
  EXPECT_TRUE(logs.has(log::Level::Warn, "获取窗口状态失败:  - Failed to get window placement"));

  auto task = analyze_window_task(minimized, "Display", true, new_window_class_filter());
  ASSERT_TRUE(task);
  EXPECT_EQ(task->title, "Display");
  EXPECT_TRUE(task->is_browser);
}

TEST(NewUiaClient, ReportsTheReason) {
  FakeAccessibility a11y;
  a11y.set_connect_error(Error(ErrorCode::Unavailable, "no session bus"));
  auto client = new_uia_client();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "Failed to create UIAutomation: no session bus");
}

TEST(AnalyzeWindow, AnApplicationThatTimesOutUsesTheChildWindows) {
  FakeWindowSystem windows;
  FakeAccessibility a11y;
  auto hwnd = windows.add(FakeWindow{"Slow", "Slow", 44, {0, 0, 400, 300}});
  windows.add_child(hwnd, FakeWindow{"Go", "Button", 44, {0, 0, 50, 20}});
  a11y.set_error(44, Error(ErrorCode::Timeout, "application :1.5 did not answer in time"));
  auto analysis = analyze_window(hwnd, new_window_class_filter());
  ASSERT_TRUE(analysis);
  EXPECT_TRUE(analysis->ui_tree.empty());
  ASSERT_EQ(analysis->interactive_elements.size(), 1u);
  EXPECT_EQ(analysis->interactive_elements[0].name, "Go");
}

}  // namespace
}  // namespace torvik::uia
