#include "uia/ui_engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/fake/accessibility_fake.h"
#include "platform/fake/input_fake.h"
#include "platform/fake/screen_fake.h"
#include "platform/fake/window_system_fake.h"
#include "support/log_capture.h"

namespace torvik::uia {
namespace {

using namespace std::chrono_literals;
using platform::AccessibleApplication;
using platform::AccessibleExtents;
using platform::AccessibleObject;
using platform::FakeAccessibility;
using platform::FakeWindow;
using platform::FakeWindowSystem;

constexpr std::uint64_t kShown = (1ull << platform::kStateShowing) | (1ull << platform::kStateEnabled);

struct Obj {
  std::string path;
  std::string role;
  std::string name;
  std::string id;
  std::vector<std::size_t> children;
  AccessibleExtents extents{10, 20, 30, 40};
};

AccessibleApplication make_app(std::uint32_t pid, std::string name, const std::vector<Obj>& objects,
                               std::vector<std::size_t> top_levels = {0}) {
  AccessibleApplication app;
  app.pid = pid;
  app.name = std::move(name);
  for (const Obj& o : objects) {
    AccessibleObject a;
    a.path = o.path;
    a.role = o.role;
    a.name = o.name;
    a.accessible_id = o.id;
    a.states = kShown;
    a.extents = o.extents;
    a.children = o.children;
    app.objects.push_back(std::move(a));
  }
  app.top_levels = std::move(top_levels);
  return app;
}

// A desktop with one application: a frame holding a button, a split button,
// a radio button and a label.
struct Desktop {
  FakeAccessibility a11y;
  FakeWindowSystem windows;
  platform::FakeInputDevice input;
  platform::FakeScreen screen{1920, 1080, {{"M1", {0, 0, 1920, 1080}, true}}};
  std::shared_ptr<UiEngine> engine;

  Desktop() {
    a11y.add_application(make_app(100, "app",
                                  {
                                      {"/o/1", "frame", "Main", "main", {1, 2, 3, 4}},
                                      {"/o/2", "push button", "OK", "ok", {}, {100, 200, 80, 30}},
                                      {"/o/3", "push button menu", "More", "more", {}},
                                      {"/o/4", "radio button", "Pick", "pick", {}},
                                      {"/o/5", "label", "Hello", "hello", {}},
                                  }));
    // The frame's window, which the display shows at its elements.
    windows.add(platform::FakeWindow{"Main", "Main.App", 100, {0, 0, 1920, 1080}});
    engine = *new_ui_engine();
  }
  std::size_t desktop_reads() {
    std::size_t n = 0;
    for (const std::string& call : a11y.calls()) n += call == "desktop";
    return n;
  }
};

Result<ElementSearchResult> find(Desktop& d, ElementSelector s) {
  return d.engine->find_element_by_selector(s);
}

TEST(UiEngineSelectors, NameTextAndFuzzyAlwaysFailAndAreNotCached) {
  Desktop d;
  struct Case {
    ElementSelector selector;
    const char* error;
  };
  const Case cases[] = {
      {selector::ByName{"OK"}, "ByName unimplemented: OK"},
      {selector::ByText{"Hello"}, "ByText unimplemented: Hello"},
      {selector::Fuzzy{"OK", 0.95f}, "Fuzzy unimplemented: OK"},
      {selector::Fuzzy{"a", 0.95f}, "Fuzzy unimplemented: a"},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 2; ++round) {
      auto result = find(d, c.selector);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
  EXPECT_EQ(d.engine->cached_selector_count(), 0u);
}

TEST(UiEngineSelectors, DebugFormsAreDistinctKeys) {
  const std::vector<std::pair<ElementSelector, std::string>> cases = {
      {selector::ByName{"OK"}, R"(ByName("OK"))"},
      {selector::ByText{"OK"}, R"(ByText("OK"))"},
      {selector::ByAutomationId{"a\"b"}, R"(ByAutomationId("a\"b"))"},
      {selector::ByClassName{"x\\"}, R"(ByClassName("x\\"))"},
      {selector::ByControlType{"button"}, R"(ByControlType("button"))"},
      {selector::Fuzzy{"x", 0.95f}, R"(Fuzzy { name: "x", confidence: 0.95 })"},
      {selector::Fuzzy{"x", 1.0f}, R"(Fuzzy { name: "x", confidence: 1.0 })"},
      {selector::ByRuntimeID{{100, 2}}, "ByRuntimeID([100, 2])"},
      {selector::Composite{{{"OK", true, SelectorProperty::Name}}},
       R"(Composite([SelectorCriteria { value: "OK", exact_match: true, property: Name }]))"},
      {selector::Composite{}, "Composite([])"},
  };
  std::set<std::string> seen;
  for (const auto& [selector, text] : cases) {
    EXPECT_EQ(debug_string(selector), text);
    seen.insert(debug_string(selector));
  }
  EXPECT_EQ(seen.size(), cases.size());
  // Texts that differ only in quoting stay apart.
  EXPECT_NE(debug_string(selector::ByName{"a\", b"}), debug_string(selector::ByName{"a\\\", b"}));
}

TEST(UiEngineSelectors, AutomationIdFoundThenCachedWithLiveRectangle) {
  Desktop d;
  auto first = find(d, selector::ByAutomationId{"ok"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->element);
  EXPECT_FLOAT_EQ(first->confidence, 0.98f);
  EXPECT_EQ(first->method, "UIAutomation ByAutomationId: ok");
  EXPECT_EQ(first->element->info.name, "OK");
  EXPECT_EQ(first->element->info.control_type, "Button");
  EXPECT_EQ(first->element->info.bounding_rect, (ElementRect{100, 200, 81, 31}));

  // The control moved: the cache hit is read again from the live element.
  d.a11y.set_object_state(100, "/o/2",
                          platform::AccessibleObjectState{"OK", kShown, AccessibleExtents{300, 400, 80, 30}});
  auto second = find(d, selector::ByAutomationId{"ok"});
  ASSERT_TRUE(second && second->element);
  EXPECT_FLOAT_EQ(second->confidence, 1.0f);
  EXPECT_EQ(second->method, "Cached element");
  EXPECT_EQ(second->element->info.bounding_rect, (ElementRect{300, 400, 81, 31}));

  // The control closed: the hit is a miss, searched afresh past the client's
  // 30-second table.
  d.a11y.set_object_state(100, "/o/2", std::nullopt);
  d.a11y.remove_application(100);
  auto third = find(d, selector::ByAutomationId{"ok"});
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->element);
  EXPECT_FLOAT_EQ(third->confidence, 0.0f);
  EXPECT_EQ(third->method, "AutomationId not supported by EnumWindows fallback: ok");
}

TEST(UiEngineSelectors, ClassNameHitIsCachedAndReadFromItsWindow) {
  Desktop d;
  auto hwnd = d.windows.add(FakeWindow{"Notes", "NotesWindow", 7, {10, 10, 110, 60}});
  auto first = find(d, selector::ByClassName{"NotesWindow"});
  ASSERT_TRUE(first && first->element);
  EXPECT_FALSE(first->element->real_element);
  EXPECT_EQ(first->method, "Exact window class match");
  EXPECT_FLOAT_EQ(first->confidence, 1.0f);
  EXPECT_EQ(first->element->info.control_type, "Window");

  ASSERT_TRUE(d.windows.move_resize(hwnd, {50, 60, 150, 110}));
  auto second = find(d, selector::ByClassName{"NotesWindow"});
  ASSERT_TRUE(second && second->element);
  EXPECT_EQ(second->method, "Cached element");
  EXPECT_EQ(second->element->info.bounding_rect, (ElementRect{50, 60, 100, 50}));

  ASSERT_TRUE(d.windows.close(hwnd));
  auto third = find(d, selector::ByClassName{"NotesWindow"});
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->element);
  EXPECT_EQ(third->method, "Window class not found");

  // A class with a NUL searches for the empty class name.
  d.windows.add(FakeWindow{"Untitled", "", 8, {0, 0, 50, 50}});
  auto nul = find(d, selector::ByClassName{std::string("Notes\0Window", 12)});
  ASSERT_TRUE(nul && nul->element);
  EXPECT_EQ(nul->element->info.name, "Untitled");
}

TEST(UiEngineSelectors, CompositeReductionAndItsKey) {
  Desktop d;
  // Only ClassName and HelpText: no criterion, so the desktop root matches.
  auto root = find(d, selector::Composite{{{"x", true, SelectorProperty::ClassName},
                                           {"y", false, SelectorProperty::HelpText}}});
  ASSERT_TRUE(root && root->element);
  EXPECT_FLOAT_EQ(root->confidence, 0.88f);
  EXPECT_EQ(root->method, "UIAutomation Composite search");
  EXPECT_EQ(root->element->info.name, "main");
  EXPECT_TRUE(d.engine->uia_client().tables->get_cached_element("criteria:_:_:_"));

  // Two Name criteria: the last one counts; LocalizedControlType sets the type.
  auto label = find(d, selector::Composite{{{"OK", true, SelectorProperty::Name},
                                            {"Hell", true, SelectorProperty::Name},
                                            {"tex", false, SelectorProperty::LocalizedControlType}}});
  ASSERT_TRUE(label && label->element);
  EXPECT_EQ(label->element->info.name, "Hello");
  EXPECT_TRUE(d.engine->uia_client().tables->get_cached_element("criteria:Hell:_:tex"));

  auto none = find(d, selector::Composite{{{"Nope", true, SelectorProperty::Name}}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->element);
  EXPECT_EQ(none->method, "Composite criteria not supported by EnumWindows fallback");

  const ReducedCriteria r = reduce_criteria({{"a", false, SelectorProperty::AutomationId},
                                             {"b", false, SelectorProperty::ControlType},
                                             {"c", false, SelectorProperty::AutomationId}});
  EXPECT_EQ(r.automation_id, "c");
  EXPECT_EQ(r.control_type, "b");
  EXPECT_EQ(r.name, std::nullopt);
}

TEST(UiEngineSelectors, ControlTypeContainsRuleListLifetimeAndStarWithoutWalk) {
  Desktop d;
  auto now = std::chrono::steady_clock::now();
  d.engine->uia_client().tables->set_clock([&] { return now; });

  auto first = find(d, selector::ByControlType{"button"});
  ASSERT_TRUE(first && first->element);
  EXPECT_EQ(first->element->info.name, "OK");
  EXPECT_FLOAT_EQ(first->confidence, 0.85f);
  EXPECT_EQ(first->method, "UIAutomation ByControlType: button");
  auto list = d.engine->uia_client().tables->get_cached_list("control_type:button");
  ASSERT_TRUE(list);
  std::vector<std::string> types;
  for (const UIElementWrapper& e : *list) types.push_back(e.info.control_type);
  EXPECT_EQ(types, (std::vector<std::string>{"Button", "SplitButton", "RadioButton"}));
  EXPECT_EQ(d.desktop_reads(), 1u);

  // A second engine over the same client tables sees the list while younger
  // than 30 s, and walks again from 30 s on.
  UiEngine other(d.engine->uia_client(), false);
  now += 29s;
  ASSERT_TRUE(other.find_element_by_selector(selector::ByControlType{"button"}));
  EXPECT_EQ(d.desktop_reads(), 1u);
  now += 1s;
  UiEngine third(d.engine->uia_client(), false);
  ASSERT_TRUE(third.find_element_by_selector(selector::ByControlType{"button"}));
  EXPECT_EQ(d.desktop_reads(), 2u);

  // "*" is in no control-type name: answered without reading the desktop.
  auto star = find(d, selector::ByControlType{"*"});
  ASSERT_TRUE(star);
  EXPECT_FALSE(star->element);
  EXPECT_EQ(star->method, "ControlType not supported by EnumWindows fallback: *");
  EXPECT_EQ(d.desktop_reads(), 2u);
}

TEST(UiEngineSelectors, SixteenLevelLimitOfTheThreeSearches) {
  // Desktop (depth 0), application (1), then a chain of objects from depth 2:
  // object k sits at depth k + 2.
  FakeAccessibility a11y;
  FakeWindowSystem windows;
  std::vector<Obj> chain;
  for (int k = 0; k < 16; ++k) {
    Obj o{"/o/" + std::to_string(k),
          k == 0 ? "frame" : "panel",
          "n" + std::to_string(k),
          "id" + std::to_string(k),
          {}};
    if (k + 1 < 16) o.children = {static_cast<std::size_t>(k + 1)};
    chain.push_back(o);
  }
  chain[13].role = "push button";  // depth 15
  chain[14].role = "push button";  // depth 16
  a11y.add_application(make_app(5, "deep", chain));
  auto tree = DesktopTree::read(1s);
  ASSERT_TRUE(tree);
  EXPECT_TRUE(find_element_by_automation_id(*tree, tree->root(), "id13", 0));
  auto too_deep = find_element_by_automation_id(*tree, tree->root(), "id14", 0);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message(), "Element with AutomationId 'id14' not found");
  EXPECT_TRUE(
      find_element_by_criteria(*tree, tree->root(), std::string("n13"), std::nullopt, std::nullopt, 0));
  EXPECT_FALSE(
      find_element_by_criteria(*tree, tree->root(), std::string("n14"), std::nullopt, std::nullopt, 0));
  std::vector<UIElementWrapper> buttons;
  find_elements_by_control_type(*tree, tree->root(), "BUTTON", buttons, 0);
  ASSERT_EQ(buttons.size(), 1u);
  EXPECT_EQ(buttons[0].info.name, "n13");
  auto depth_error = find_element_by_automation_id(*tree, tree->root(), "id0", 16);
  ASSERT_FALSE(depth_error);
  EXPECT_EQ(depth_error.error().message(), "Max search depth reached");
}

TEST(UiEngineSelectors, SelectorCacheKeepsTheHundredMostRecentlyUsed) {
  FakeAccessibility a11y;
  FakeWindowSystem windows;
  std::vector<Obj> objects{{"/o/0", "frame", "F", "frame", {}}};
  for (int i = 0; i < 101; ++i) {
    objects[0].children.push_back(objects.size());
    objects.push_back({"/o/" + std::to_string(i + 1), "push button", "b", "b" + std::to_string(i), {}});
  }
  a11y.add_application(make_app(9, "many", objects));
  auto engine = *new_ui_engine();
  auto method = [&](int i) {
    return engine->find_element_by_selector(selector::ByAutomationId{"b" + std::to_string(i)})->method;
  };
  for (int i = 0; i < 100; ++i) ASSERT_EQ(method(i), "UIAutomation ByAutomationId: b" + std::to_string(i));
  EXPECT_EQ(method(0), "Cached element");                       // b0 becomes the most recent
  EXPECT_EQ(method(100), "UIAutomation ByAutomationId: b100");  // evicts b1, the least recent
  EXPECT_EQ(engine->cached_selector_count(), 100u);
  EXPECT_EQ(method(0), "Cached element");
  // b1 left the engine's cache; the client's table still has it.
  EXPECT_EQ(method(1), "UIAutomation ByAutomationId: b1");
}

TEST(UiEngineSelectors, ElementTableLifetimeAndPurge) {
  ElementTables tables(30s);
  auto now = std::chrono::steady_clock::now();
  tables.set_clock([&] { return now; });
  tables.cache_element("automation_id:a", UIElementWrapper{});
  now += 29s;
  EXPECT_TRUE(tables.get_cached_element("automation_id:a"));
  now += 1s;
  EXPECT_FALSE(tables.get_cached_element("automation_id:a"));
  EXPECT_EQ(tables.element_count(), 1u);  // an expired entry stays until a purge
  // Pushing the table over 1000 entries purges the expired one.
  for (int i = 0; i < 1000; ++i) tables.cache_element("k" + std::to_string(i), UIElementWrapper{});
  EXPECT_EQ(tables.element_count(), 1000u);
  tables.cache_list("control_type:x", {UIElementWrapper{}});
  now += 30s;
  tables.purge_expired_elements();
  EXPECT_EQ(tables.element_count(), 0u);
  EXPECT_EQ(tables.list_count(), 0u);
}

TEST(UiEngineSelectors, RuntimeIdResolvedInTheOwningApplication) {
  Desktop d;
  d.engine->set_runtime_id_timing(5ms, 30ms);
  auto hit = find(d, selector::ByRuntimeID{{100, 4}});
  ASSERT_TRUE(hit && hit->element);
  EXPECT_EQ(hit->element->info.name, "Pick");
  EXPECT_FLOAT_EQ(hit->confidence, 1.0f);
  EXPECT_EQ(hit->method, "UIAutomation ByRuntimeID: [100, 4]");
  const std::pair<std::vector<std::int32_t>, const char*> misses[] = {
      {{100, 99}, "[100, 99]"}, {{100}, "[100]"}, {{100, 4, 1}, "[100, 4, 1]"}, {{}, "[]"}};
  for (const auto& [id, text] : misses) {
    auto miss = find(d, selector::ByRuntimeID{id});
    ASSERT_TRUE(miss);
    EXPECT_FALSE(miss->element);
    EXPECT_EQ(miss->method, std::string("ByRuntimeID not found: ") + text);
  }
}

TEST(UiEngineWindows, ElementInfoFromWindowControlTypeWordsAndValue) {
  FakeWindowSystem windows;
  struct Case {
    const char* cls;
    const char* title;
    const char* type;
  };
  const Case cases[] = {
      {"RichEdit20W", "x", "Edit"},       {"MyButtonClass", "", "Button"}, {"Static", "", "Text"},
      {"SysListBox", "", "List"},         {"ComboBoxEx", "", "ComboBox"},  {"ScrollBar", "", "ScrollBar"},
      {"#32770 Dialog", "", "Window"},    {"MainWindow", "", "Window"},    {"Foo", "确定按钮 Edit", "Button"},
      {"Foo", "Submit BUTTON", "Button"}, {"Foo", "请输入", "Edit"},       {"Foo", "文本框", "Edit"},
      {"Foo", "plain", "Custom"},
  };
  for (const Case& c : cases) {
    auto hwnd = windows.add(FakeWindow{c.title, c.cls, 1, {5, 6, 25, 46}});
    ElementInfo info = element_info_from_hwnd(hwnd);
    EXPECT_EQ(info.control_type, c.type) << c.cls << " / " << c.title;
    EXPECT_EQ(info.bounding_rect, (ElementRect{5, 6, 20, 40}));
  }
  auto parent = windows.add(FakeWindow{std::string(999, 'a'), "P", 1, {0, 0, 10, 10}});
  auto child = windows.add_child(parent, FakeWindow{"c", "C", 1, {0, 0, 5, 5}});
  windows.add_child(child, FakeWindow{"g", "C", 1, {0, 0, 5, 5}});
  ElementInfo info = element_info_from_hwnd(parent);
  EXPECT_EQ(info.value, std::string(999, 'a'));
  EXPECT_EQ(info.children_count, 2u);
  EXPECT_EQ(info.automation_id, "");
  EXPECT_EQ(element_info_from_hwnd(windows.add(FakeWindow{std::string(1000, 'a'), "P", 1, {}})).value,
            std::nullopt);
  EXPECT_EQ(element_info_from_hwnd(windows.add(FakeWindow{"", "P", 1, {}})).value, std::nullopt);
}

TEST(UiEngineRoot, DesktopObjectElseTheRootWindow) {
  Desktop d;
  auto root = d.engine->get_root_element();
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->real_element);
  EXPECT_EQ(root->info.name, "main");
  EXPECT_EQ(root->info.bounding_rect, (ElementRect{0, 0, 1920, 1080}));
  d.a11y.set_connect_error(Error(ErrorCode::Unavailable, "no bus"));
  auto fallback = d.engine->get_root_element();
  ASSERT_TRUE(fallback);
  EXPECT_FALSE(fallback->real_element);
}

TEST(UiEngineClicks, InvokeThroughTheFirstClickActionElseAtTheCentre) {
  Desktop d;
  auto ok = find(d, selector::ByAutomationId{"ok"});
  ASSERT_TRUE(ok && ok->element);

  d.a11y.set_actions(100, "/o/2", {"focus", "press", "click"});
  auto invoked = d.engine->invoke_click(*ok->element);
  ASSERT_TRUE(invoked);
  EXPECT_EQ(*invoked, "🎯 UIAutomation invoke点击成功: OK");
  EXPECT_EQ(d.a11y.calls().back(), "action 100 /o/2 1");
  EXPECT_TRUE(d.input.calls().empty());

  struct Case {
    std::vector<std::string> actions;
    Result<bool> outcome;
    const char* warning;
  };
  const Case cases[] = {
      {{}, true, "UIAutomation invoke失败，回退到坐标点击: Element does not support Invoke pattern"},
      {{"focus"}, true, "UIAutomation invoke失败，回退到坐标点击: Element does not support Invoke pattern"},
      {{"activate"}, false, "UIAutomation invoke失败，回退到坐标点击: Failed to invoke element: "},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    d.a11y.set_actions(100, "/o/2", c.actions, c.outcome);
    auto clicked = d.engine->invoke_click(*ok->element);
    ASSERT_TRUE(clicked);
    EXPECT_EQ(*clicked, "UIAutomation invoke失败，回退到坐标点击成功: OK @(140, 215)");
    auto warns = log.messages(log::Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].starts_with(c.warning)) << warns[0];
  }
  // Three clicks at the centre; the pointer stays there after the first.
  const std::vector<std::string> three_clicks = {"move 140 215", "down left", "up left", "down left",
                                                 "up left",      "down left", "up left"};
  EXPECT_EQ(d.input.calls(), three_clicks);

  // An action asked for whose outcome is not known may have been done: no
  // click follows it, and it is said pressed.
  d.a11y.set_actions(100, "/o/2", {"jump"}, fail(ErrorCode::Timeout, "no answer"));
  bool pressed = false;
  auto unknown = d.engine->invoke_click(*ok->element, std::nullopt, &pressed);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(pressed);
  EXPECT_EQ(unknown.error().message(), "Failed to invoke element: no answer");
  EXPECT_EQ(d.input.calls(), three_clicks);
}

// The check before every press, without a display: the element found, then
// changed in its program before the press (gone, renamed, hidden, disabled,
// moved off the point), is neither acted on nor clicked, by any strategy;
// a disabled one is refused as disabled.
TEST(UiEngineClicks, AnElementChangedSinceItWasFoundIsNeverPressed) {
  struct Change {
    const char* name;
    std::optional<platform::AccessibleObjectState> now;
    ErrorCode code = ErrorCode::NotFound;
    const char* message = "元素 'OK' 已不存在或已改变，未点击";
  };
  constexpr std::uint64_t kEnabledOnly = 1ull << platform::kStateEnabled;
  const Change changes[] = {
      {"removed", std::nullopt},
      {"renamed",
       platform::AccessibleObjectState{"Cancel", kShown, platform::AccessibleExtents{100, 200, 80, 30}}},
      {"hidden",
       platform::AccessibleObjectState{"OK", kEnabledOnly, platform::AccessibleExtents{100, 200, 80, 30}}},
      {"disabled",
       platform::AccessibleObjectState{"OK", 1ull << platform::kStateShowing,
                                       platform::AccessibleExtents{100, 200, 80, 30}},
       ErrorCode::Refused, "元素 'OK' 已禁用，无法点击"},
      {"moved", platform::AccessibleObjectState{"OK", kShown, platform::AccessibleExtents{500, 600, 80, 30}}},
  };
  for (const Change& c : changes) {
    for (bool action : {true, false}) {
      SCOPED_TRACE(fmt::format("{} {}", c.name, action ? "action" : "centre"));
      Desktop d;
      auto ok = find(d, selector::ByAutomationId{"ok"});
      ASSERT_TRUE(ok && ok->element);
      d.a11y.set_actions(100, "/o/2", {"click"});
      d.a11y.set_object_state(100, "/o/2", c.now);
      bool pressed = false;
      auto clicked = action ? d.engine->invoke_click(*ok->element, std::nullopt, &pressed)
                            : d.engine->click_element_center(*ok->element, std::nullopt, &pressed);
      ASSERT_FALSE(clicked);
      EXPECT_EQ(clicked.error().code(), c.code);
      EXPECT_EQ(clicked.error().message(), c.message);
      EXPECT_FALSE(pressed);
      // At most the pointer was put at the point before the check: no press.
      for (const std::string& call : d.input.calls()) EXPECT_TRUE(call.starts_with("move ")) << call;
      for (const std::string& call : d.a11y.calls()) EXPECT_FALSE(call.starts_with("action ")) << call;
    }
  }
}

TEST(UiEngineClicks, FieldsThatTakeTextAreClickedAtTheirCentreNeverActivated) {
  Desktop d;
  d.a11y.add_application(make_app(200, "form",
                                  {
                                      {"/f/0", "frame", "Form", "form", {1, 2, 3, 4, 5, 7}},
                                      {"/f/1", "entry", "Name", "name", {}, {100, 100, 200, 20}},
                                      {"/f/2", "password text", "Secret", "secret", {}, {100, 140, 200, 20}},
                                      {"/f/3", "spin button", "Count", "count", {}, {100, 180, 200, 20}},
                                      {"/f/4", "terminal", "Shell", "shell", {}, {100, 220, 200, 20}},
                                      {"/f/5", "combo box", "Town", "town", {6}, {100, 260, 200, 20}},
                                      {"/f/6", "text", "", "town_text", {}, {100, 260, 150, 20}},
                                      {"/f/7", "combo box", "Size", "size", {}, {100, 300, 200, 20}},
                                  }));
  ASSERT_TRUE(d.windows.activate(d.windows.add(platform::FakeWindow{"Form", "Form.App", 200, {0, 0, 1920, 1080}})));
  struct Case {
    const char* id;
    const char* path;
    bool clicked;  // at the centre; otherwise through the action
  };
  const Case cases[] =
      {
          {"name", "/f/1", true},  {"secret", "/f/2", true}, {"count", "/f/3", true},
          {"shell", "/f/4", true}, {"town", "/f/5", true},   {"town_text", "/f/6", true},
          {"size", "/f/7", false},  // a combo box without an entry opens its list
      };
  for (const Case& c : cases) {
    auto found = find(d, selector::ByAutomationId{c.id});
    ASSERT_TRUE(found && found->element) << c.id;
    d.a11y.set_actions(200, c.path, {"activate", "press"});
    const std::size_t inputs = d.input.calls().size();
    testing::LogCapture log;
    auto clicked = d.engine->invoke_click(*found->element);
    ASSERT_TRUE(clicked) << c.id;
    const std::string action = fmt::format("action 200 {} ", c.path);
    const bool acted = d.a11y.calls().back().starts_with(action);
    if (c.clicked) {
      EXPECT_TRUE(clicked->starts_with("UIAutomation invoke失败，回退到坐标点击成功: ")) << *clicked;
      EXPECT_FALSE(acted) << c.id;
      EXPECT_EQ(d.input.calls().size(), inputs + 3) << c.id;
      EXPECT_EQ(log.messages(log::Level::Warn),
                std::vector<std::string>{
                    "UIAutomation invoke失败，回退到坐标点击: Element does not support Invoke pattern"});
    } else {
      EXPECT_TRUE(clicked->starts_with("🎯 UIAutomation invoke点击成功: ")) << *clicked;
      EXPECT_TRUE(acted) << c.id;
      EXPECT_EQ(d.input.calls().size(), inputs) << c.id;
    }
  }
  // The entry is clicked in its middle.
  auto entry = find(d, selector::ByAutomationId{"name"});
  ASSERT_TRUE(entry && entry->element);
  ASSERT_TRUE(d.engine->invoke_click(*entry->element));
  EXPECT_EQ(d.input.calls().back(), "up left");
  EXPECT_EQ(d.input.calls()[d.input.calls().size() - 3], "move 200 110");
}

TEST(UiEngineClicks, AnElementOffEveryScreenIsScrolledOrFocusedIntoViewElseRefused) {
  constexpr std::uint64_t kFocusable = 1ull << platform::kStateFocusable;
  const AccessibleExtents far{INT32_MIN, INT32_MIN, 400, 21};
  const platform::AccessibleObjectState shown{"Row 250", kShown | kFocusable,
                                              AccessibleExtents{300, 400, 400, 21}};
  const platform::AccessibleObjectState still_far{"Row 250", kShown | kFocusable, far};
  struct Case {
    const char* label;
    bool focusable;
    std::optional<Result<bool>> scroll;  // what ScrollTo answers; unset: false
    std::optional<platform::AccessibleObjectState> after_scroll;
    std::optional<Result<bool>> focus;
    std::optional<platform::AccessibleObjectState> after_focus;
    std::vector<std::string> calls;  // the view changes asked for
    bool in_view;
  };
  const Case cases[] = {
      {"scrolled", true, true, shown, std::nullopt, std::nullopt, {"scroll"}, true},
      {"focused", true, false, std::nullopt, true, shown, {"scroll", "focus"}, true},
      {"scroll fails",
       true,
       fail(ErrorCode::Unavailable, "no"),
       std::nullopt,
       true,
       shown,
       {"scroll", "focus"},
       true},
      {"scrolled but still off", true, true, still_far, false, std::nullopt, {"scroll", "focus"}, false},
      {"not focusable", false, false, std::nullopt, true, shown, {"scroll"}, false},
      {"nothing helps", true, false, std::nullopt, false, std::nullopt, {"scroll", "focus"}, false},
  };
  for (const Case& c : cases) {
    Desktop d;
    AccessibleApplication app = make_app(300, "rows",
                                         {{"/r/0", "frame", "Rows", "rows", {1}, {0, 0, 800, 600}},
                                          {"/r/1", "list item", "Row 250", "row", {}, far}});
    if (c.focusable) app.objects[1].states |= kFocusable;
    d.a11y.add_application(std::move(app));
    if (c.scroll) d.a11y.set_view_change(300, "/r/1", false, *c.scroll, c.after_scroll);
    if (c.focus) d.a11y.set_view_change(300, "/r/1", true, *c.focus, c.after_focus);
    auto row = find(d, selector::ByAutomationId{"row"});
    ASSERT_TRUE(row && row->element) << c.label;
    auto in_view = d.engine->bring_into_view(*row->element);
    std::vector<std::string> asked;
    for (const std::string& call : d.a11y.calls()) {
      if (call == "scroll 300 /r/1") asked.push_back("scroll");
      if (call == "focus 300 /r/1") asked.push_back("focus");
    }
    EXPECT_EQ(asked, c.calls) << c.label;
    if (c.in_view) {
      ASSERT_TRUE(in_view) << c.label << ": " << in_view.error().message();
      EXPECT_EQ(in_view->info.bounding_rect, (ElementRect{300, 400, 401, 22})) << c.label;
    } else {
      ASSERT_FALSE(in_view) << c.label;
      EXPECT_EQ(in_view.error().code(), ErrorCode::Refused) << c.label;
      EXPECT_EQ(in_view.error().message(), "元素 'Row 250' 不在任何屏幕上，且无法滚动到可见位置") << c.label;
    }
    EXPECT_TRUE(d.input.calls().empty()) << c.label;
  }

  // An element in view is answered as it is, without asking the toolkit.
  Desktop d;
  auto ok = find(d, selector::ByAutomationId{"ok"});
  ASSERT_TRUE(ok && ok->element);
  auto same = d.engine->bring_into_view(*ok->element);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->info.bounding_rect, ok->element->info.bounding_rect);
  for (const std::string& call : d.a11y.calls()) {
    EXPECT_FALSE(call.starts_with("scroll") || call.starts_with("focus")) << call;
  }
}

TEST(UiEngineClicks, InViewAsReadNeedsShowingACentreOnAMonitorAndInsideItsScrolledList) {
  platform::FakeScreen screen{1920, 1080, {{"M1", {0, 0, 1920, 1080}, true}}};
  // A list in a scroll pane that shows (100, 100) to (400, 300).
  AccessibleApplication app = make_app(300, "rows",
                                       {{"/r/0", "frame", "Rows", "rows", {1, 7}, {0, 0, 800, 600}},
                                        {"/r/1", "scroll pane", "", "pane", {2}, {100, 100, 300, 200}},
                                        {"/r/2", "list box", "", "list", {3, 4, 5, 6}, {100, 40, 300, 2000}},
                                        {"/r/3", "list item", "Shown", "", {}, {100, 150, 300, 20}},
                                        {"/r/4", "list item", "Above", "", {}, {100, 80, 300, 20}},
                                        {"/r/5", "list item", "Hidden", "", {}, {100, 200, 300, 20}},
                                        {"/r/6", "list item", "Off", "", {}, {100, 1200, 300, 20}},
                                        {"/r/7", "push button", "Beside", "", {}, {500, 100, 100, 20}}});
  app.objects[5].states &= ~(1ull << platform::kStateShowing);
  const struct {
    std::size_t index;
    bool in_view;
  } cases[] = {
      {3, true},   // inside its list
      {4, false},  // showing, its centre above its list
      {5, false},  // inside its list, not showing
      {6, false},  // below every monitor
      {7, true},   // in no scrolled container
  };
  for (const auto& c : cases)
    EXPECT_EQ(in_view_as_read(app, c.index), c.in_view) << app.objects[c.index].name;
  // Without the list's place the reading cannot tell.
  app.objects[2].extents.reset();
  EXPECT_FALSE(in_view_as_read(app, 3));
}

TEST(UiEngineClicks, AnElementHiddenByItsListIsBroughtIntoViewElseRefusedWithTheFocusGivenBack) {
  constexpr std::uint64_t kFocusable = 1ull << platform::kStateFocusable;
  constexpr std::uint64_t kFocused = 1ull << platform::kStateFocused;
  // A list of rows in a scroll pane's viewport that shows (100, 100) to
  // (400, 300); the entry beside it has the keyboard focus.
  auto rows = [] {
    AccessibleApplication app = make_app(300, "rows",
                                         {{"/r/0", "frame", "Rows", "rows", {1, 7}, {0, 0, 800, 600}},
                                          {"/r/1", "scroll pane", "", "pane", {2}, {100, 100, 300, 200}},
                                          {"/r/2", "viewport", "", "port", {3}, {100, 100, 300, 200}},
                                          {"/r/3", "list box", "", "list", {4, 5, 6}, {100, 40, 300, 2000}},
                                          {"/r/4", "list item", "Shown", "shown", {}, {100, 150, 300, 20}},
                                          // Touches the list from above: the toolkit calls it showing.
                                          {"/r/5", "list item", "Above", "above", {}, {100, 80, 300, 20}},
                                          // Below the list, on the screen, not showing.
                                          {"/r/6", "list item", "Below", "below", {}, {100, 350, 300, 20}},
                                          {"/r/7", "entry", "Name", "name", {}, {500, 100, 100, 20}}});
    for (std::size_t i : {4u, 5u, 6u, 7u}) app.objects[i].states |= kFocusable;
    app.objects[6].states &= ~(1ull << platform::kStateShowing);
    app.objects[7].states |= kFocused;
    return app;
  };
  const platform::AccessibleObjectState scrolled_in{"Above", kShown | kFocusable | kFocused,
                                                    AccessibleExtents{100, 120, 300, 20}};
  const platform::AccessibleObjectState still_above{"Above", kShown | kFocusable | kFocused,
                                                    AccessibleExtents{100, 80, 300, 20}};
  struct Case {
    const char* id;
    const char* path;
    bool focus_answer;  // what focusing answers (a GTK row: true; a Qt row: false)
    std::optional<platform::AccessibleObjectState> after_focus;
    std::vector<std::string> view_calls;  // the view changes asked for, in order
    std::vector<std::string> input;       // the input sent
    std::optional<ElementRect> in_view;   // the rectangle answered; unset: refused
  };
  const Case cases[] = {
      {"shown", "/r/4", false, std::nullopt, {}, {}, ElementRect{100, 150, 301, 21}},
      {"above", "/r/5", true, scrolled_in, {"scroll /r/5", "focus /r/5"}, {}, ElementRect{100, 120, 301, 21}},
      // The focus moves but the row stays: the wheel turns toward it (away
      // from the user), the row does not move, and the focus goes back to
      // the entry.
      {"above",
       "/r/5",
       true,
       still_above,
       {"scroll /r/5", "focus /r/5", "focus /r/7"},
       {"move 250 200", "wheel 120"},
       std::nullopt},
      // Its place below the list is known: one notch toward the user first.
      {"below",
       "/r/6",
       false,
       std::nullopt,
       {"scroll /r/6", "focus /r/6"},
       {"move 250 200", "wheel -120"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    Desktop d;
    ASSERT_TRUE(d.windows.activate(d.windows.add(FakeWindow{"Rows", "RowsWindow", 300, {0, 0, 800, 600}})));
    d.a11y.add_application(rows());
    d.a11y.set_view_change(300, c.path, false, false);
    d.a11y.set_view_change(300, c.path, true, c.focus_answer, c.after_focus);
    auto row = find(d, selector::ByAutomationId{c.id});
    ASSERT_TRUE(row && row->element) << c.id;
    FocusReturn focus;
    auto in_view = d.engine->bring_into_view(*row->element, &focus);
    std::vector<std::string> asked;
    for (const std::string& call : d.a11y.calls()) {
      if (call.starts_with("scroll 300 ") || call.starts_with("focus 300 ")) {
        asked.push_back(call.substr(0, call.find(' ')) + call.substr(call.rfind(' ')));
      }
    }
    EXPECT_EQ(asked, c.view_calls) << c.id;
    EXPECT_EQ(d.input.calls(), c.input) << c.id;
    if (c.in_view) {
      ASSERT_TRUE(in_view) << c.id << ": " << in_view.error().message();
      EXPECT_EQ(in_view->info.bounding_rect, *c.in_view) << c.id;
      // The focus was taken to bring it in: the caller can give it back.
      EXPECT_EQ(focus.taken(), !c.view_calls.empty()) << c.id;
      focus.give_back();
      focus.give_back();
      if (focus.taken()) {
        EXPECT_EQ(d.a11y.calls().back(), "focus 300 /r/7") << c.id;
      }
    } else {
      ASSERT_FALSE(in_view) << c.id;
      EXPECT_EQ(in_view.error().code(), ErrorCode::Refused) << c.id;
      EXPECT_EQ(
          in_view.error().message(),
          fmt::format("元素 '{}' 在其列表的可见区域之外，且无法滚动到可见位置", row->element->info.name))
          << c.id;
      EXPECT_FALSE(focus.taken()) << c.id;
    }
  }
}

TEST(UiEngineClicks, CentreClickOfWindowsWidthsAndNegativeCoordinates) {
  Desktop d;
  // A second monitor left of the first one, and a short one to its right.
  platform::FakeScreen screens{3840,
                               1080,
                               {{"M0", {-1920, -100, 0, 980}, false},
                                {"M1", {0, 0, 1920, 1080}, true},
                                {"M2", {1920, 0, 2560, 600}, false}}};
  ElementWrapper win32{std::nullopt, {}};
  win32.info.name = "W";
  win32.info.bounding_rect = {-1920, -50, 1, 3};
  auto clicked = d.engine->invoke_click(win32);
  ASSERT_TRUE(clicked);
  EXPECT_EQ(*clicked, "UIAutomation invoke失败，回退到坐标点击成功: W @(-1920, -49)");
  EXPECT_EQ(d.input.calls().front(), "move -1920 -49");

  win32.info.bounding_rect = {10, 10, 0, 5};
  auto flat = d.engine->click_element_center(win32);
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().message(), "No valid coordinates for element: W");

  // A centre on no monitor is never clicked: a row scrolled out of view
  // reports the lowest coordinates, and the space below a short monitor
  // belongs to no screen.
  const ElementRect off_screen[] = {
      {INT32_MIN, INT32_MIN, 401, 22}, {2000, 700, 20, 20}, {-1920, 990, 10, 10}, {5000, 10, 10, 10}};
  for (const ElementRect& rect : off_screen) {
    win32.info.bounding_rect = rect;
    const std::size_t sent = d.input.calls().size();
    auto refused = d.engine->invoke_click(win32);
    ASSERT_FALSE(refused) << rect.x << "," << rect.y;
    EXPECT_EQ(refused.error().code(), ErrorCode::Refused);
    EXPECT_TRUE(refused.error().message().starts_with("Element is not on any screen: W @("))
        << refused.error().message();
    EXPECT_EQ(d.input.calls().size(), sent);
  }
  EXPECT_TRUE(point_on_a_monitor(2559, 599));
  EXPECT_FALSE(point_on_a_monitor(2560, 599));
  EXPECT_FALSE(point_on_a_monitor(2000, 600));

  // A click that cannot be sent is not reported as done.
  d.input.fail_sends(Error(ErrorCode::Unavailable, "no display"));
  win32.info.bounding_rect = {10, 10, 4, 4};
  auto unsent = d.engine->click_element_center(win32);
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().code(), ErrorCode::Unavailable);
}

}  // namespace
}  // namespace torvik::uia
