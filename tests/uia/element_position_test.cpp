#include "uia/element_position.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/fake/accessibility_fake.h"
#include "platform/fake/screen_fake.h"
#include "platform/fake/window_system_fake.h"
#include "support/log_capture.h"

namespace torvik::uia {
namespace {

using platform::FakeWindow;

constexpr std::uint64_t kShown = (1ull << platform::kStateShowing) | (1ull << platform::kStateEnabled);

// The in-memory desktop and a click tool's lookup parts in debug mode.
struct Lookup {
  platform::FakeAccessibility a11y;
  platform::FakeWindowSystem windows;
  platform::FakeScreen screen{800, 600, {{"M1", {0, 0, 800, 600}, true}}};
  ClickLookupTool tool;

  Lookup() {
    get_desktop_manager()->clear_all_caches();
    auto engine = *new_ui_engine();
    tool = ClickLookupTool{engine, new_element_finder(engine, nullptr), true};
  }
  ~Lookup() { get_desktop_manager()->clear_all_caches(); }

  // A window whose child windows are buttons at the given rectangles.
  WindowHandle window_with_buttons(const std::string& title,
                                   const std::vector<platform::WindowRect>& buttons) {
    auto hwnd = windows.add(FakeWindow{title, "Frame", 0, {100, 100, 700, 500}});
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      windows.add_child(hwnd, FakeWindow{title + " b" + std::to_string(i + 1), "Button", 0, buttons[i]});
    }
    return hwnd;
  }
  std::size_t activations(WindowHandle hwnd) {
    auto calls = windows.calls();
    return static_cast<std::size_t>(
        std::count(calls.begin(), calls.end(), "activate " + std::to_string(hwnd)));
  }
  Result<ElementPosition> find(std::string_view element, std::optional<std::string> app = std::nullopt) {
    return find_element_position(tool, element, app);
  }
};

platform::WindowRect box(std::int32_t left, std::int32_t top, std::int32_t width = 20,
                         std::int32_t height = 20) {
  return {left, top, left + width, top + height};
}

TEST(ElementPositionIndex, CountsInteractiveElementsWindowAfterWindow) {
  Lookup l;
  auto first = l.window_with_buttons("First", {box(110, 110), box(140, 110)});
  auto second = l.window_with_buttons(
      "Second", {box(200, 300), box(230, 300), box(260, 300), box(290, 300), box(320, 300)});
  auto third = l.find("[3]");
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(*third, (ElementPosition{210, 310, std::nullopt, {}, false, "Second b1"}));
  EXPECT_EQ(l.activations(second), 1u);  // the hit's window comes to the front

  // Each index is counted on a fresh scan: "Second" now tops the stack.
  auto plus = l.find("[+2]");
  ASSERT_TRUE(plus);
  EXPECT_EQ(*plus, (ElementPosition{240, 310, std::nullopt, {}, false, "Second b2"}));
  auto sixth = l.find("[6]");
  ASSERT_TRUE(sixth);
  EXPECT_EQ(*sixth, (ElementPosition{120, 120, std::nullopt, {}, false, "First b1"}));
  EXPECT_EQ(l.activations(first), 1u);

  for (const char* index : {"[0]", "[8]"}) {
    auto out = l.find(index);
    ASSERT_FALSE(out);
    const std::string n(index + 1, std::strlen(index) - 2);
    EXPECT_EQ(out.error().message(), "索引 " + n + " 超出范围，共有 7 个可用元素");
  }
}

TEST(ElementPositionIndex, OutOfScreenHitsUseTheSafePointWithoutActivation) {
  struct Case {
    platform::WindowRect rect;
    ElementPosition expected;
  };
  const Case cases[] = {
      {box(4990, 290, 21, 20), {4990 + 8 + 2, 290 + 8 + 2, std::nullopt, {}, false, "Far b1"}},
      {box(-10, 290, 20, 20), {-10 + 8 + 2, 300, std::nullopt, {}, false, "Far b1"}},
  };
  for (const Case& c : cases) {
    Lookup l;
    auto hwnd = l.window_with_buttons("Far", {c.rect});
    testing::LogCapture log;
    auto hit = l.find("[1]");
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, c.expected);
    EXPECT_EQ(l.activations(hwnd), 0u);
    EXPECT_TRUE(log.has("尝试使用safe_click_point"));
  }
}

TEST(ElementPositionIndex, PlaceholderRectangleIsReadAgain) {
  Lookup l;
  l.window_with_buttons("Placeholder", {box(0, 0, 100, 100)});
  testing::LogCapture log;
  auto hit = l.find("[1]");
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, (ElementPosition{50, 50, std::nullopt, {}, false, "Placeholder b1"}));
  EXPECT_TRUE(log.has("警告: 检测到默认占位元素，UI扫描可能失败了"));
  EXPECT_TRUE(log.has("✅ 重新扫描成功，找到正确坐标: (50, 50)"));
}

TEST(ElementPositionIndex, NoInteractiveElementsAtAll) {
  Lookup l;
  l.windows.add(FakeWindow{"Empty", "Frame", 0, {100, 100, 700, 500}});
  auto out = l.find("[1]");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "没有检测到任何可交互元素。请等待应用完全加载后重试，或使用坐标点击");
}

TEST(ElementPositionText, BracketTextsAndDigits) {
  Lookup l;
  l.window_with_buttons("Win", {box(110, 110)});
  struct Case {
    const char* text;
    bool layered;      // the layered search ran
    bool digit_clear;  // the caches were emptied for a pure number
  };
  const Case cases[] = {
      {"[x]", false, false}, {"[ 2]", false, false}, {"[确定]", false, false}, {"[-1]", false, false},
      {"12", true, true},    {"一二", true, false},  {"Nothing", true, false},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    auto out = l.find(c.text);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), std::string("无法找到元素 '") + c.text + "' 的位置");
    EXPECT_EQ(log.has("SmartDesktopManager分层查找失败"), c.layered) << c.text;
    EXPECT_EQ(log.has("清空缓存以确保准确查找"), c.digit_clear) << c.text;
    EXPECT_TRUE(
        log.has(std::string("选择器失败: ByName(\"") + c.text + "\") - ByName unimplemented: " + c.text));
    EXPECT_TRUE(
        log.has(std::string("选择器失败: ByText(\"") + c.text + "\") - ByText unimplemented: " + c.text));
  }
  EXPECT_EQ(parse_element_index("[18446744073709551616]"), std::nullopt);
  EXPECT_EQ(parse_element_index("[]"), std::nullopt);
  EXPECT_EQ(parse_element_index("[007]"), 7u);
}

// An accessible editor window: a frame holding a button "Save" (help text
// "store") and a label "Status".
struct Editor {
  WindowHandle hwnd = 0;
};
Editor add_editor(Lookup& l) {
  platform::AccessibleApplication app;
  app.pid = 50;
  app.name = "editor";
  auto object = [&](std::string path, std::string role, std::string name, platform::AccessibleExtents e,
                    std::string description = {}) {
    platform::AccessibleObject o;
    o.path = std::move(path);
    o.role = std::move(role);
    o.name = std::move(name);
    o.description = std::move(description);
    o.states = kShown;
    o.extents = e;
    app.objects.push_back(std::move(o));
  };
  object("/e/1", "frame", "Editor", {100, 100, 600, 400});
  object("/e/2", "push button", "Save", {120, 130, 59, 29}, "store");
  object("/e/3", "label", "Status", {120, 200, 99, 19});
  app.objects[0].children = {1, 2};
  app.top_levels = {0};
  l.a11y.add_application(std::move(app));
  return Editor{l.windows.add(FakeWindow{"Editor", "EditorWindow", 50, {100, 100, 700, 500}})};
}

TEST(ElementPositionLayered, ApplicationWindowsByExactTextThenTheDesktopState) {
  Lookup l;
  Editor editor = add_editor(l);
  // Exact text anywhere in the application's tree, the label included.
  auto label = l.find("Status", "EDIT");
  ASSERT_TRUE(label) << label.error().message();
  EXPECT_EQ(label->x, 170);
  EXPECT_EQ(label->y, 210);
  ASSERT_TRUE(label->runtime_id);
  EXPECT_EQ(label->runtime_id->front(), 50);
  EXPECT_EQ(l.activations(editor.hwnd), 0u);  // already in front

  // Another window in front: the hit's window is activated.
  auto front = l.window_with_buttons("Other", {});
  (void)front;
  ASSERT_TRUE(l.windows.activate(front));
  auto again = l.find("Status", "editor");
  ASSERT_TRUE(again);
  EXPECT_EQ(l.activations(editor.hwnd), 1u);

  // An application name no window carries: both layers fail, the selectors run.
  testing::LogCapture log;
  auto none = l.find("Save", "Calculator");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "无法找到元素 'Save' 的位置");
  EXPECT_TRUE(log.has("在应用 'Calculator' 中未找到元素"));
  EXPECT_TRUE(log.has("选择器失败: ByName(\"Save\")"));
}

TEST(ElementPositionLayered, ForegroundMatchesValueButTheDesktopStateOnlyNames) {
  Lookup l;
  Editor editor = add_editor(l);
  // The editor is in front: its help text counts in layer 1.
  auto by_value = l.find("store");
  ASSERT_TRUE(by_value) << by_value.error().message();
  EXPECT_EQ(*by_value, (ElementPosition{150, 145, std::vector<std::int32_t>{50, 2}, {}, true, "Save"}));

  // Another window in front: layer 2 matches names only.
  auto front = l.window_with_buttons("Other", {});
  ASSERT_TRUE(l.windows.activate(front));
  get_desktop_manager()->clear_all_caches();
  auto by_value_behind = l.find("store");
  ASSERT_FALSE(by_value_behind);
  auto by_name_behind = l.find("Save");
  ASSERT_TRUE(by_name_behind) << by_name_behind.error().message();
  EXPECT_EQ(by_name_behind->x, 150);
  EXPECT_EQ(l.activations(editor.hwnd), 1u);
}

// An accessible window `title` of process `pid` whose buttons carry
// `labels`, one below the other: button i (object "/l/<i + 1>") is centred
// at (220, 140 + 30 i). `adjust` may change the snapshot.
WindowHandle add_labelled(Lookup& l, std::uint32_t pid, const std::string& title,
                          const std::vector<std::string>& labels,
                          const std::function<void(platform::AccessibleApplication&)>& adjust = {}) {
  platform::AccessibleApplication app;
  app.pid = pid;
  app.name = title;
  platform::AccessibleObject frame;
  frame.path = "/l/0";
  frame.role = "frame";
  frame.name = title;
  frame.states = kShown;
  frame.extents = platform::AccessibleExtents{100, 100, 600, 400};
  app.objects.push_back(frame);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    platform::AccessibleObject button;
    button.path = "/l/" + std::to_string(i + 1);
    button.role = "push button";
    button.name = labels[i];
    button.states = kShown;
    button.extents = platform::AccessibleExtents{120, 130 + 30 * static_cast<std::int32_t>(i), 199, 19};
    app.objects.push_back(button);
    app.objects[0].children.push_back(i + 1);
  }
  app.top_levels = {0};
  if (adjust) adjust(app);
  l.a11y.add_application(std::move(app));
  return l.windows.add(FakeWindow{title, "LabelsWindow", pid, {100, 100, 700, 500}});
}

TEST(ElementPositionLayered, TheBestScoringLabelWinsInBothLayers) {
  // Every near label scores above the threshold against the query and
  // comes first.
  const std::vector<std::string> labels = {
      "List Row 000", "List Row 042", "Row Entry 0", "Row Entry 7", "Depth 01", "Depth 20", "save", "Save",
      "Dup",          "Dup",          "Pixel",       "Row 12",      "Row 21",   "Open(O)",  "OPEN"};
  struct Case {
    const char* query;
    int button;  // the one whose centre is answered
  };
  const Case cases[] = {
      {"List Row 042", 1}, {"Row Entry 7", 3}, {"Depth 20", 5}, {"Save", 7},  // exact over case-folded
      {"SAVE", 6},                                                            // equal scores: the first
      {"Dup", 8},          {"Row 21", 12},  // "Row 12" has the same characters: no match
      {"Open", 14},  // the access-key suffix scores as high as the case: equal but for case wins
  };
  for (bool in_front : {true, false}) {
    Lookup l;
    add_labelled(l, 60, "Labels", labels);
    if (!in_front) {
      ASSERT_TRUE(l.windows.activate(l.window_with_buttons("Other", {})));
    }
    for (const Case& c : cases) {
      get_desktop_manager()->clear_all_caches();
      auto hit = l.find(c.query);
      ASSERT_TRUE(hit) << c.query << ": " << hit.error().message();
      EXPECT_EQ(hit->x, 220) << c.query;
      EXPECT_EQ(hit->y, 140 + 30 * c.button) << c.query << (in_front ? " (in front)" : " (behind)");
    }
  }
}

// A near label is another element: the lookup answers the element whose
// label names the query anywhere it searches, refuses a disabled or hidden
// one, and otherwise names the nearest labels without answering them.
TEST(ElementPositionLayered, ANearLabelIsNeverTakenForTheNamedElement) {
  constexpr std::uint64_t kDisabled = 1ull << platform::kStateShowing;
  constexpr std::uint64_t kHidden = 1ull << platform::kStateEnabled;
  struct Case {
    const char* query;
    bool behind;          // the labels in a window behind another one
    const char* answer;   // the label answered, or
    const char* refusal;  // a part of the refusal
  };
  const Case cases[] = {
      {"Install", false, nullptr, "'Uninstall'"},
      {"Install", true, nullptr, "'Uninstall'"},
      {"Pixels", false, nullptr, "'Pixel'"},
      {"Track 7", false, nullptr, "'Track 8'"},
      {"第十一章", false, nullptr, "'第二十一章'"},
      {"Part II", true, nullptr, "'Part III'"},
      {"Install Update", false, nullptr, "已禁用"},
      {"Install Update", true, nullptr, "已禁用"},
      {"Connect Server", false, nullptr, "未显示"},
      {"Connect Server", true, nullptr, "未显示"},
      {"connect", false, "Connect", nullptr},
      {"Disconnect", true, "Disconnect", nullptr},
      {"确定", false, "确定按钮", nullptr},
      {"Save", false, "Save", nullptr},
      {"Zq", false, nullptr, nullptr},
  };
  const std::vector<std::string> labels = {"Uninstall",         "Pixel",
                                           "Track 8",           "第二十一章",
                                           "Part III",          "Install Update",
                                           "Uninstall Update",  "Connect Server",
                                           "Disconnect Server", "Connect",
                                           "Disconnect",        "确定按钮",
                                           "Save As…",          "Save"};
  for (const Case& c : cases) {
    Lookup l;
    add_labelled(l, 63, "Labels", labels, [](platform::AccessibleApplication& app) {
      app.objects[6].states = kDisabled;  // "Install Update"
      app.objects[8].states = kHidden;    // "Connect Server"
    });
    if (c.behind) {
      ASSERT_TRUE(l.windows.activate(l.window_with_buttons("Other", {})));
    }
    auto hit = l.find(c.query);
    const std::string where = std::string(c.query) + (c.behind ? " (behind)" : " (in front)");
    if (c.answer) {
      ASSERT_TRUE(hit) << where << ": " << hit.error().message();
      EXPECT_EQ(hit->label, c.answer) << where;
      continue;
    }
    ASSERT_FALSE(hit) << where << ": " << hit->label;
    if (c.refusal) {
      EXPECT_EQ(hit.error().code(), ErrorCode::Refused) << where;
      EXPECT_NE(hit.error().message().find(c.refusal), std::string::npos)
          << where << ": " << hit.error().message();
    } else {
      EXPECT_EQ(hit.error().code(), ErrorCode::NotFound) << where << ": " << hit.error().message();
    }
  }
}

TEST(ElementPositionLayered, AnOpenMenuIsSearchedFirst) {
  // The window holds a button "Ouvrir Item"; its application has a popup
  // menu, a top-level object of its own outside the window, whose item
  // "Ouvrir Item" shows at (400, 345) while the menu is open.
  for (bool open : {true, false}) {
    for (const std::optional<std::string>& app :
         {std::optional<std::string>(), std::optional<std::string>("Menus")}) {
      Lookup l;
      add_labelled(l, 62, "Menus", {"Ouvrir Item"}, [&](platform::AccessibleApplication& a) {
        platform::AccessibleObject popup;
        popup.path = "/l/9";
        popup.role = "popup menu";
        popup.states = open ? kShown : 0;
        popup.extents = platform::AccessibleExtents{350, 330, 100, 60};
        popup.children = {a.objects.size() + 1};
        platform::AccessibleObject item;
        item.path = "/l/10";
        item.role = "menu item";
        item.name = "Ouvrir Item";
        item.states = open ? kShown : (1ull << platform::kStateEnabled);
        item.extents = platform::AccessibleExtents{350, 335, 100, 20};
        a.objects.push_back(popup);
        a.objects.push_back(item);
        a.top_levels.push_back(a.objects.size() - 2);
      });
      auto hit = l.find("Ouvrir Item", app);
      ASSERT_TRUE(hit) << hit.error().message();
      if (open) {
        EXPECT_EQ(*hit,
                  (ElementPosition{400, 345, std::vector<std::int32_t>{62, 10}, {}, true, "Ouvrir Item"}));
      } else {
        EXPECT_EQ(*hit,
                  (ElementPosition{220, 140, std::vector<std::int32_t>{62, 1}, {}, true, "Ouvrir Item"}));
      }
    }
  }
}

TEST(ElementPositionLayered, AnElementOffEveryScreenIsBroughtIntoViewOrRefused) {
  constexpr std::uint64_t kFocusable = 1ull << platform::kStateFocusable;
  const platform::AccessibleExtents far{INT32_MIN, INT32_MIN, 400, 21};
  struct Case {
    const char* query;
    bool scrolls;  // ScrollTo brings it to (300, 400); else nothing does
  };
  const Case cases[] = {{"Far row", true}, {"Far row", false}, {"[1]", true}, {"[1]", false}};
  for (const Case& c : cases) {
    Lookup l;
    // The snapshot puts the row off every screen.
    add_labelled(l, 61, "Far", {"Far row"}, [&](platform::AccessibleApplication& app) {
      app.objects[1].extents = far;
      app.objects[1].states |= kFocusable;
    });
    testing::LogCapture log;
    if (c.scrolls) {
      l.a11y.set_view_change(61, "/l/1", false, true,
                             platform::AccessibleObjectState{"Far row", kShown | kFocusable,
                                                             platform::AccessibleExtents{300, 400, 99, 19}});
    }
    auto hit = l.find(c.query);
    if (c.scrolls) {
      ASSERT_TRUE(hit) << c.query << ": " << hit.error().message();
      EXPECT_EQ(hit->x, 350) << c.query;
      EXPECT_EQ(hit->y, 410) << c.query;
      EXPECT_EQ(hit->runtime_id, (std::vector<std::int32_t>{61, 1})) << c.query;
    } else {
      ASSERT_FALSE(hit) << c.query;
      EXPECT_EQ(hit.error().code(), ErrorCode::Refused) << c.query;
      EXPECT_EQ(hit.error().message(), "元素 'Far row' 不在任何屏幕上，且无法滚动到可见位置") << c.query;
      // Found but unreachable: not looked for elsewhere.
      EXPECT_FALSE(log.has("选择器失败")) << c.query;
    }
  }
}

TEST(ElementPositionHelpers, ExactTextSafePointAndDebugFlag) {
  UiTreeNode root;
  root.element.name = "root";
  UiTreeNode a;
  a.element.name = "";
  a.element.value = "v";
  UiTreeNode b;
  b.element.name = "Save";
  root.children = {a, b};
  {
    UiTreeIter it(root);
    EXPECT_EQ(find_element_by_exact_text("Save", it)->name, "Save");
  }
  {
    UiTreeIter it(root);
    EXPECT_EQ(find_element_by_exact_text("v", it)->value, "v");
  }
  {
    UiTreeIter it(root);
    EXPECT_EQ(find_element_by_exact_text("", it)->name, "root");  // its value is empty
  }
  {
    UiTreeIter it(root);
    EXPECT_FALSE(find_element_by_exact_text("save", it));
  }
  DesktopElement e;
  e.left = 10;
  e.top = 20;
  e.width = 100;
  e.height = 50;
  EXPECT_EQ(safe_click_point(e), (std::pair<std::int32_t, std::int32_t>{60, 45}));

  auto saved = platform::env::snapshot();
  platform::env::unset("DEBUG_WINDOWS_CLICK");
  EXPECT_TRUE(click_debug_from_environment());
  platform::env::set("DEBUG_WINDOWS_CLICK", "1");
  EXPECT_TRUE(click_debug_from_environment());
  platform::env::set("DEBUG_WINDOWS_CLICK", "0");
  EXPECT_FALSE(click_debug_from_environment());
  platform::env::replace_all(saved);
}

}  // namespace
}  // namespace torvik::uia
