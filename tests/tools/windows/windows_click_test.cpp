#include "tools/windows/windows_click.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "platform/fake/accessibility_fake.h"
#include "platform/fake/input_fake.h"
#include "platform/fake/screen_fake.h"
#include "platform/fake/window_system_fake.h"
#include "tools/windows/element_click.h"
#include "uia/desktop_manager.h"
#include "uia/element_finder.h"
#include "uia/screen_capture.h"

namespace torvik::tools::windows {
namespace {

using namespace std::chrono_literals;
using platform::AccessibleApplication;
using platform::AccessibleObject;
using platform::FakeWindow;
using Calls = std::vector<std::string>;

// What a click sends: the pointer put at the point first when it is
// elsewhere (so that what a program does when the pointer arrives is done
// before the press check), then the click's keys and presses, with no move
// of their own. A hover is its move alone.
Calls aimed(Calls batch, bool elsewhere = true) {
  const bool presses =
      std::any_of(batch.begin(), batch.end(), [](const std::string& c) { return c.starts_with("down "); });
  auto move =
      std::find_if(batch.begin(), batch.end(), [](const std::string& c) { return c.starts_with("move "); });
  if (!presses || move == batch.end()) return batch;
  const std::string to = *move;
  batch.erase(move);
  if (elsewhere) batch.insert(batch.begin(), to);
  return batch;
}

constexpr std::uint64_t kShownEnabled =
    (1ull << platform::kStateShowing) | (1ull << platform::kStateEnabled) |
    (1ull << platform::kStateSensitive) | (1ull << platform::kStateFocusable);
constexpr const char* kSavePath = "/org/a11y/atspi/accessible/100";

// An application whose frame `title` holds one push button.
AccessibleApplication app_with_button(std::uint32_t pid, const std::string& title, const std::string& button,
                                      platform::AccessibleExtents extents) {
  AccessibleApplication app;
  app.pid = pid;
  app.toolkit = "gtk";
  AccessibleObject frame;
  frame.path = "/org/a11y/atspi/accessible/1";
  frame.role = "frame";
  frame.name = title;
  frame.states = kShownEnabled;
  frame.extents = platform::AccessibleExtents{0, 0, 1000, 800};
  frame.children = {1};
  AccessibleObject push;
  push.path = kSavePath;
  push.role = "push button";
  push.name = button;
  push.states = kShownEnabled;
  push.extents = extents;
  app.objects = {frame, push};
  app.top_levels = {0};
  return app;
}

// A 1920 x 1080 desktop: the permitted Editor (pid 77, an accessible
// "保存" button at 100,100 80x30) and, at the right edge, the Player (pid
// 88), whose process the whitelist leaves out. Sleeps are recorded, not
// slept.
struct ClickDesk {
  platform::FakeScreen screen{1920, 1080, {platform::MonitorInfo{"A", {0, 0, 1920, 1080}, true}}};
  platform::FakeInputDevice input;
  platform::FakeWindowSystem ws;
  platform::FakeAccessibility a11y;
  std::map<std::uint32_t, std::string> names = {{77, "editor"}, {66, "legacy"}, {88, "player"}};
  std::shared_ptr<uia::UiEngine> engine = std::make_shared<uia::UiEngine>(uia::UiaClient{}, false);
  std::shared_ptr<uia::ElementFinder> finder = uia::new_element_finder(engine, nullptr);
  std::vector<std::chrono::milliseconds> sleeps;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  WindowHandle editor = 0;
  WindowHandle player = 0;

  explicit ClickDesk(bool legacy_first = false) {
    if (legacy_first) add_legacy();
    editor = ws.add(FakeWindow{"Editor", "Editor.App", 77, {0, 0, 1000, 800}});
    player = ws.add(FakeWindow{"Player", "Player.App", 88, {1500, 0, 1920, 700}});
    a11y.add_application(app_with_button(77, "Editor", "保存", {100, 100, 80, 30}));
    a11y.set_actions(77, kSavePath, {"click"});
    engine->set_runtime_id_timing(1ms, 3ms);
    uia::get_desktop_manager()->set_process_name_lookup(lookup());
    uia::get_desktop_manager()->clear_all_caches();
  }
  ~ClickDesk() {
    uia::get_desktop_manager()->set_process_name_lookup(nullptr);
    uia::get_desktop_manager()->clear_all_caches();
  }
  // A window without an accessible application: its "OK" is a child window.
  void add_legacy() {
    WindowHandle legacy = ws.add(FakeWindow{"Legacy", "Legacy.App", 66, {200, 200, 600, 500}});
    ws.add_child(legacy, FakeWindow{"OK", "Button", 66, {300, 400, 380, 430}});
  }
  ProcessNameLookup lookup() {
    return [this](std::uint32_t pid) -> Result<std::string> {
      auto it = names.find(pid);
      if (it == names.end()) return fail(ErrorCode::NotFound, "no such process");
      return it->second;
    };
  }
  WindowsClickTool tool(bool coordinate_mode = false,
                        std::vector<std::string> whitelist = {"editor", "legacy"}) {
    ClickToolOptions options;
    options.policy.whitelist.enabled = true;
    options.policy.whitelist.processes = std::move(whitelist);
    options.policy.process_name = lookup();
    options.coordinate_mode = coordinate_mode;
    options.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    options.clock = [this] { return now += 1ms; };
    return WindowsClickTool(engine, finder, std::move(options));
  }
  // The input events of one call.
  Result<ToolResult> run(const WindowsClickTool& t, const json::Json& params, Calls* sent = nullptr) {
    const std::size_t before = input.calls().size();
    sleeps.clear();
    auto result = t.execute(params, {});
    if (sent) {
      Calls all = input.calls();
      *sent = Calls(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }
    return result;
  }
  bool settled() const { return !sleeps.empty() && sleeps.back() == 500ms; }
};

TEST(WindowsClick, EveryClickTypeIsOneBatchAtTheMappedPixel) {
  ClickDesk d;
  const WindowsClickTool tool = d.tool();
  struct Case {
    json::Json click_type;
    const char* name;
    Calls events;
  };
  const Case cases[] = {
      {nullptr, "LeftSingle", {"move 192 108", "down left", "up left"}},
      {"Right", "LeftSingle", {"move 192 108", "down left", "up left"}},  // case-sensitive
      {"double", "LeftDouble", {"move 192 108", "down left", "up left", "down left", "up left"}},
      {"right", "RightSingle", {"move 192 108", "down right", "up right"}},
      {"middle", "MiddleSingle", {"move 192 108", "down middle", "up middle"}},
      {"ctrl+click", "CtrlClick", {"key_down 0x11", "move 192 108", "down left", "up left", "key_up 0x11"}},
      {"shift+click", "ShiftClick", {"key_down 0x10", "move 192 108", "down left", "up left", "key_up 0x10"}},
      {"hover", "Hover", {"move 192 108"}},
  };
  for (const Case& c : cases) {
    json::Json params = {{"coordinate", {100, 100}}};
    if (!c.click_type.is_null()) params["click_type"] = c.click_type;
    Calls sent;
    auto result = d.run(tool, params, &sent);
    ASSERT_TRUE(result) << c.name;
    EXPECT_TRUE(result->success) << c.name;
    EXPECT_EQ(
        result->content,
        fmt::format("在坐标 (192, 108) 执行 {} 点击，请使用windows-scrape检查结果\n响应时间: 0ns", c.name));
    // Only the first click finds the pointer elsewhere and puts it there.
    EXPECT_EQ(sent, aimed(c.events, &c == &cases[0])) << c.name;
    EXPECT_TRUE(d.settled()) << c.name;
  }
  // Fractions and the coordinate face's text.
  auto visual = d.run(d.tool(true), {{"coordinate", {0.05, 0.1}}});
  ASSERT_TRUE(visual);
  EXPECT_EQ(visual->content, "已在屏幕上执行 LeftSingle 点击，请使用windows-scrape检查结果\n响应时间: 0ns");
  EXPECT_EQ(d.input.calls().back(), "up left");
}

// The presses of one click are one unit, sent only onto the window judged
// at the point: a pause of the tool (where a window could move) never
// comes between the two presses of a double click.
TEST(WindowsClick, AWindowThatLeavesThePointStopsTheClick) {
  struct Case {
    const char* click_type;
    std::size_t move_at_sleep;  // the window moves at this sleep of the call (0: before the call)
    Calls events;
    const char* message;  // nullptr: the click is made
  };
  const Case cases[] = {
      {"double", 1, {"move 192 108", "down left", "up left", "down left", "up left"}, nullptr},
      {"double", 99, {"move 192 108", "down left", "up left", "down left", "up left"}, nullptr},
      {"left", 99, {"move 192 108", "down left", "up left"}, nullptr},
  };
  for (const Case& c : cases) {
    ClickDesk d;
    ClickToolOptions options;
    options.sleep = [&](std::chrono::milliseconds pause) {
      d.sleeps.push_back(pause);
      // The editor moves off the point; the player is behind it there.
      if (d.sleeps.size() == c.move_at_sleep) {
        ASSERT_TRUE(d.ws.move_resize(d.editor, {1000, 800, 1400, 1000}));
      }
    };
    ASSERT_TRUE(d.ws.move_resize(d.player, {0, 0, 1000, 800}));
    ASSERT_TRUE(d.ws.activate(d.editor));
    const WindowsClickTool tool(d.engine, d.finder, std::move(options));
    Calls sent;
    auto result = d.run(tool, {{"coordinate", {100, 100}}, {"click_type", c.click_type}}, &sent);
    ASSERT_TRUE(result) << c.click_type;
    EXPECT_EQ(sent, aimed(c.events)) << c.click_type << " " << c.move_at_sleep;
    if (c.message) {
      EXPECT_FALSE(result->success);
      EXPECT_NE(result->display_content.find(c.message), std::string::npos) << result->display_content;
    } else {
      EXPECT_TRUE(result->success) << result->display_content;
    }
  }
}

TEST(WindowsClick, TargetOrderAndEarlyEndings) {
  ClickDesk d;
  const WindowsClickTool tool = d.tool();
  Calls sent;

  // A runtime id wins over everything else: the button's accessible action.
  auto by_id = d.run(tool, {{"runtimeid", {77, 100}}, {"element", "Other"}, {"coordinate", {1, 1}}}, &sent);
  ASSERT_TRUE(by_id) << by_id.error().to_string();
  EXPECT_EQ(by_id->content, "invoke点击成功, (Button)保存");
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(d.settled());
  // Other click types click its centre.
  auto right_id = d.run(tool, {{"runtimeid", {77, 100}}, {"click_type", "right"}}, &sent);
  ASSERT_TRUE(right_id);
  EXPECT_EQ(right_id->content, "点击成功, 保存@(140,115)");
  EXPECT_EQ(sent, aimed({"move 140 115", "down right", "up right"}));

  // The element wins over a coordinate.
  auto by_element = d.run(tool, {{"element", "保存"}, {"coordinate", {1, 1}}}, &sent);
  ASSERT_TRUE(by_element);
  EXPECT_TRUE(by_element->content.starts_with("✅ 成功点击元素 '保存' 使用 Semantic 策略\n📍 位置: (140, 115)"))
      << by_element->content;
  EXPECT_TRUE(sent.empty());

  struct Case {
    const char* name;
    json::Json params;
    bool call_error;
    std::string text;  // the error's message or the result's display text
    bool settles;
  };
  const Case cases[] = {
      {"string coordinate counts as absent",
       {{"coordinate", "500,500"}},
       false,
       "Error: 请提供runtimeid(i32,i32,i32...) 或 坐标参数 (x, y) 或元素描述 (element)。\n语义模式支持自然语言描述，如 "
       "'Save button'、'确定'、'Close tab' 等。",
       true},
      {"short coordinate",
       {{"coordinate", {500}}},
       false,
       "Error: 无效的 'coordinate' 参数：必须为 [x, y]，包含两个数值",
       false},
      {"fractional runtime id", {{"runtimeid", {42, 1.5}}}, true, "Runtime ID包含无效的整数值: 1.5", false},
      {"unknown runtime id", {{"runtimeid", {77, 999}}}, true, "未找到匹配的元素", true},
      {"description without a visual model",
       {{"element_desc", "Save button"}, {"app", "Editor"}},
       false,
       "Error: 未找到元素: 应用Editor中的Save button",
       true},
  };
  for (const Case& c : cases) {
    auto result = d.run(tool, c.params, &sent);
    if (c.call_error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.text) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name;
      EXPECT_FALSE(result->success) << c.name;
      EXPECT_EQ(result->display_content, c.text) << c.name;
    }
    EXPECT_TRUE(sent.empty()) << c.name;
    EXPECT_EQ(d.settled(), c.settles) << c.name;
  }
  auto nothing = d.run(d.tool(true), json::Json::object());
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->display_content, "Error: 请提供正确的坐标参数");
}

TEST(WindowsClick, PresetIndexesAreRefusedAtValidation) {
  ClickDesk d;
  const WindowsClickTool tool = d.tool();
  auto refused = tool.validate_params({{"element", "[2]"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      "❌ 禁止使用预设索引格式 '[2]'！\n💡 正确做法：\n1. 先使用 windows-scrape method:smart 扫描界面\n2. "
      "根据扫描结果选择具体元素名称，如 element:\"保存\" 或 element:\"新建\"\n3. 避免在 tool_sequence 中预设 "
      "[1]、[2] 等索引");
  EXPECT_FALSE(tool.validate_params({{"element", "[+3]"}}));
  for (json::Json ok : {json::Json{{"element", "[two]"}}, json::Json{{"element", "[-1]"}},
                        json::Json{{"element", "[]"}}, json::Json{{"element", 2}}, json::Json::object()}) {
    EXPECT_TRUE(tool.validate_params(ok)) << ok.dump();
  }
}

TEST(WindowsClick, PointsOutsidePermittedWindowsSendNothing) {
  ClickDesk d;
  const WindowsClickTool tool = d.tool();
  const std::string refusal =
      "Error: 坐标点击失败: 点击坐标不在应用中，请尝试其他位置或重新使用 windows-scrape 确认目标元素";
  Calls sent;
  struct Case {
    const char* name;
    json::Json coordinate;
  };
  const Case cases[] = {
      {"the player's window", {850, 300}},  // (1632, 324)
      {"the bare desktop", {625, 900}},     // (1200, 972): the root, process unknown
  };
  for (const Case& c : cases) {
    auto result = d.run(tool, {{"coordinate", c.coordinate}}, &sent);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->display_content, refusal) << c.name;
    EXPECT_TRUE(sent.empty()) << c.name;
    EXPECT_TRUE(d.settled()) << c.name;
  }
  // A point beyond the edge of every monitor (clamped, it would land on the
  // player's window at the edge) is no place to click, for any window.
  const WindowsClickTool unlisted = d.tool(false, {});
  for (const WindowsClickTool* any : {&tool, &unlisted}) {
    auto beyond = d.run(*any, {{"coordinate", {1500, 500}}}, &sent);
    ASSERT_TRUE(beyond);
    EXPECT_EQ(beyond->display_content,
              "Error: 坐标点击失败: 坐标 (2880, 540) 不在任何屏幕上，请使用 windows-scrape "
              "确认屏幕范围后重新选择位置");
    EXPECT_TRUE(sent.empty());
  }
  // The refusal reports the requested point, not the clamped one.
  auto refused = tool.click_at_point(ClickType::LeftSingle, 2880, 540);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success);
  EXPECT_EQ(refused->x, 2880);
  EXPECT_EQ(refused->y, 540);
  EXPECT_EQ(refused->strategy, ClickStrategy::Coordinate);
  EXPECT_TRUE(d.input.calls().empty());

  // A point beyond the edge of a permitted window is clicked at the edge.
  auto edge = d.tool(false, {"editor", "player"}).click_at_point(ClickType::LeftSingle, 2880, 540);
  ASSERT_TRUE(edge);
  EXPECT_TRUE(edge->success);
  EXPECT_EQ(edge->x, 1919);
  EXPECT_EQ(d.input.calls(), aimed({"move 1919 540", "down left", "up left"}));

  // Without lists every point is a click; a lost display is an error (the
  // move before the press is the batch refused).
  auto open = d.tool(false, {});
  d.input.fail_sends(Error(ErrorCode::Unavailable, "display gone"));
  auto lost = d.run(open, {{"coordinate", {625, 900}}});
  ASSERT_TRUE(lost);
  EXPECT_EQ(
      lost->display_content,
      "Error: 坐标点击执行失败 at (1200, 972): SendInput失败: inserted 0/1 (last_error=WIN32_ERROR(0))");
  EXPECT_TRUE(d.settled());

  // The far edge (1000) is the last pixel, and the point clicked is told.
  d.input.fail_sends(std::nullopt);
  auto far_edge = d.run(unlisted, {{"coordinate", {1000, 500}}}, &sent);
  ASSERT_TRUE(far_edge);
  EXPECT_TRUE(far_edge->display_content.starts_with("在坐标 (1919, 540) 执行 LeftSingle 点击"))
      << far_edge->display_content;
  EXPECT_EQ(sent, aimed({"move 1919 540", "down left", "up left"}, false));
}

TEST(ElementClick, TwoStrategies) {
  struct Case {
    const char* name;
    bool legacy_first;
    ClickTarget target;
    ClickType type;
    bool success;
    ClickStrategy strategy;
    std::uint32_t attempts;
    std::int32_t x, y;
    std::optional<std::string> message;
    Calls sent;
  };
  const Case cases[] = {
      {"accessible action",
       false,
       {"保存", {}},
       ClickType::LeftSingle,
       true,
       ClickStrategy::Semantic,
       1,
       140,
       115,
       "🎯 UIAutomation invoke点击成功: 保存",
       {}},
      {"right click: never the action",
       false,
       {"保存", {}},
       ClickType::RightSingle,
       true,
       ClickStrategy::Coordinate,
       1,
       140,
       115,
       std::nullopt,
       {"move 140 115", "down right", "up right"}},
      {"the finder cannot find it: the resolved point",
       true,
       {"OK", {}},
       ClickType::LeftSingle,
       true,
       ClickStrategy::Coordinate,
       2,
       340,
       415,
       std::nullopt,
       {"move 340 415", "down left", "up left"}},
      {"an index beyond the list",
       false,
       {"[12]", {}},
       ClickType::LeftSingle,
       false,
       ClickStrategy::Coordinate,
       2,
       0,
       0,
       "元素 [12] 不存在。请先使用 windows-scrape 确认可用元素",
       {}},
      {"an application without the element",
       false,
       {"Nowhere", "Editor"},
       ClickType::LeftSingle,
       false,
       ClickStrategy::Coordinate,
       2,
       0,
       0,
       "All click strategies failed, unable to find element",
       {}},
      {"no application, no element",
       false,
       {"Nowhere", {}},
       ClickType::LeftSingle,
       false,
       ClickStrategy::Coordinate,
       2,
       0,
       0,
       "无法找到元素 'Nowhere'",
       {}},
  };
  for (const Case& c : cases) {
    ClickDesk d(c.legacy_first);
    const WindowsClickTool tool = d.tool();
    auto result = semantic_click(tool, c.target, SemanticClickOptions{}, c.type);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->success, c.success) << c.name;
    EXPECT_EQ(result->strategy, c.strategy) << c.name;
    EXPECT_EQ(result->attempts, c.attempts) << c.name;
    EXPECT_EQ(result->x, c.x) << c.name;
    EXPECT_EQ(result->y, c.y) << c.name;
    EXPECT_EQ(result->message, c.message) << c.name;
    EXPECT_EQ(d.input.calls(), aimed(c.sent)) << c.name;
    EXPECT_EQ(d.sleeps.front(), 100ms) << c.name;  // the pre-click delay
  }
}

// Nothing is clicked in the named element's place: a near label is
// another element, a disabled element is refused (by name and by runtime
// id), and a point another window covers is not clicked.
TEST(ElementClick, NothingIsClickedInTheNamedElementsPlace) {
  auto action_made = [](ClickDesk& d) {
    for (const std::string& call : d.a11y.calls()) {
      if (call.starts_with("action ")) return true;
    }
    return false;
  };
  auto has = [](const ToolResult& r, std::string_view part) {
    return r.display_content.find(part) != std::string::npos;
  };
  {
    // Only "Uninstall" is there.
    ClickDesk d;
    d.a11y.add_application(app_with_button(77, "Editor", "Uninstall", {100, 100, 80, 30}));
    Calls sent;
    auto near = d.run(d.tool(), {{"element", "Install"}}, &sent);
    ASSERT_TRUE(near);
    EXPECT_FALSE(near->success);
    EXPECT_TRUE(
        has(*near, "❌ 点击元素 'Install' 失败: 未找到元素 'Install'；界面上最接近的标签是 'Uninstall'"))
        << near->display_content;
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(action_made(d));
  }
  {
    // "保存" disabled.
    ClickDesk d;
    AccessibleApplication app = app_with_button(77, "Editor", "保存", {100, 100, 80, 30});
    app.objects[1].states = 1ull << platform::kStateShowing;
    d.a11y.add_application(std::move(app));
    const WindowsClickTool tool = d.tool();
    for (const json::Json& params : {json::Json{{"element", "保存"}}, json::Json{{"runtimeid", {77, 100}}}}) {
      Calls sent;
      auto disabled = d.run(tool, params, &sent);
      ASSERT_TRUE(disabled);
      EXPECT_FALSE(disabled->success);
      EXPECT_TRUE(has(*disabled, "元素 '保存' 已禁用，无法点击")) << disabled->display_content;
      EXPECT_TRUE(sent.empty());
      EXPECT_FALSE(action_made(d));
    }
  }
  {
    // A tool window of the editor's own program ("Floating", a top-level of
    // its application) over the button: the editor is raised when it has a
    // window to raise; else the point is refused.
    for (bool raisable : {true, false}) {
      ClickDesk d;
      AccessibleApplication app = app_with_button(77, "Editor", "保存", {100, 100, 80, 30});
      AccessibleObject floating;
      floating.path = "/org/a11y/atspi/accessible/7";
      floating.role = "frame";
      floating.name = "Floating";
      floating.states = kShownEnabled;
      app.objects.push_back(floating);
      app.top_levels.push_back(2);
      ASSERT_TRUE(d.ws.activate(d.ws.add(FakeWindow{"Floating", "Editor.Tool", 77, {120, 100, 300, 200}})));
      if (!raisable) {
        ASSERT_TRUE(d.ws.close(d.editor));
      }
      const platform::AccessibleApplication& read = app;
      auto aimed = uia::aim_at_object(read, 1, 140, 115);
      if (raisable) {
        EXPECT_TRUE(aimed) << aimed.error().message();
        EXPECT_EQ(d.ws.foreground_window(), d.editor);
      } else {
        ASSERT_FALSE(aimed);
        EXPECT_EQ(aimed.error().code(), ErrorCode::Refused);
        EXPECT_EQ(aimed.error().message(), "元素 '保存' 的位置 (140, 115) 被窗口 'Floating' 遮挡，未点击");
      }
      // Another program's window at the point counts as well, and so does
      // the bare desktop: the element's window is not there.
      auto other = uia::aim_at_object(read, 1, 1700, 50);
      ASSERT_FALSE(other);
      EXPECT_NE(other.error().message().find("被窗口 'Player' 遮挡"), std::string::npos);
      auto bare = uia::aim_at_object(read, 1, 1200, 900);
      ASSERT_FALSE(bare);
      EXPECT_EQ(bare.error().message(), "元素 '保存' 的位置 (1200, 900) 上没有它所在的窗口，未点击");
    }
  }
}

// A popup (a window no window manager manages) at the element's point, by
// the display's answer: Escape is sent before the first press only for a
// menu of the element's own program (by its accessible role, filling the
// popup) while that program has the focus, shows no dialog and keeps its
// keyboard focus in that menu (this fake popup stays, so the press is then
// refused); any other popup of its program (a tooltip, a toast) is waited
// for with the pointer put at the point, and refuses; nothing is put right
// before a later press, nor for another program's popup; an element inside
// a popup of its program is at home there. No press is ever sent.
TEST(ElementClick, APopupAtThePointIsNeverPressedThrough) {
  enum class Shown { Nothing, Menu, MenuAndDialog, MenuFocusElsewhere };
  struct Case {
    const char* name;
    std::uint32_t popup_pid;
    bool in_menu;  // the element is an item of a menu
    uia::PressTurn turn;
    Shown shown;          // what the program shows besides, as it tells afresh
    bool escape;          // Escape was sent
    const char* refusal;  // empty: the press may be made
  };
  const char* const kOwnRefusal =
      "元素 '保存' 的位置 (140, 115) 被弹出窗口 (类 'Editor.Menu', 进程 77) 遮挡，未点击";
  const Case cases[] = {
      {"own menu, first press", 77, false, uia::PressTurn::First, Shown::Menu, true, kOwnRefusal},
      {"own tooltip, first press", 77, false, uia::PressTurn::First, Shown::Nothing, false, kOwnRefusal},
      {"own menu, a dialog of it shown", 77, false, uia::PressTurn::First, Shown::MenuAndDialog, false,
       kOwnRefusal},
      {"own menu, its focus in the window", 77, false, uia::PressTurn::First, Shown::MenuFocusElsewhere,
       false, kOwnRefusal},
      {"own menu, later press", 77, false, uia::PressTurn::Later, Shown::Menu, false, kOwnRefusal},
      {"another program's popup", 88, false, uia::PressTurn::First, Shown::Menu, false,
       "元素 '保存' 的位置 (140, 115) 被弹出窗口 (类 'Editor.Menu', 进程 88) 遮挡，未点击"},
      {"an item of its program's open menu", 77, true, uia::PressTurn::First, Shown::Nothing, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClickDesk d;
    AccessibleApplication app = app_with_button(77, "Editor", "保存", {100, 100, 80, 30});
    AccessibleObject menu;
    menu.path = "/org/a11y/atspi/accessible/8";
    menu.role = "menu";
    menu.name = "文件";
    menu.states = kShownEnabled;
    menu.extents = platform::AccessibleExtents{100, 100, 200, 200};
    if (c.in_menu) {
      // The frame holds a menu whose item the button now is.
      menu.children = {1};
      app.objects.push_back(menu);
      app.objects[0].children = {2};
    }
    // What a fresh reading of the program shows: its popup menu (a top
    // level of its own), a dialog, the keyboard focus.
    AccessibleApplication fresh = app;
    if (c.shown != Shown::Nothing && !c.in_menu) {
      fresh.objects.push_back(menu);
      fresh.top_levels.push_back(fresh.objects.size() - 1);
    }
    if (c.shown == Shown::MenuAndDialog) {
      AccessibleObject dialog;
      dialog.path = "/org/a11y/atspi/accessible/9";
      dialog.role = "dialog";
      dialog.name = "Draft";
      dialog.states = kShownEnabled;
      dialog.extents = platform::AccessibleExtents{600, 100, 200, 100};
      fresh.objects.push_back(dialog);
      fresh.top_levels.push_back(fresh.objects.size() - 1);
    }
    if (c.shown == Shown::MenuFocusElsewhere) fresh.objects[1].states |= 1ull << platform::kStateFocused;
    d.a11y.add_application(fresh);
    FakeWindow popup{"", "Editor.Menu", c.popup_pid, {100, 100, 300, 300}};
    popup.popup = true;
    const WindowHandle over = d.ws.add(popup);
    ASSERT_TRUE(d.ws.activate(over));
    std::string closed;
    auto aimed = uia::aim_at_object(app, 1, 140, 115, c.turn, &closed);
    const Calls sent = d.input.calls();
    const bool escaped = std::find(sent.begin(), sent.end(), "key_down 0x1B") != sent.end();
    EXPECT_EQ(escaped, c.escape);
    // What was closed is said.
    EXPECT_EQ(closed.find("menu '文件'") != std::string::npos, c.escape) << closed;
    EXPECT_TRUE(
        std::none_of(sent.begin(), sent.end(), [](const std::string& e) { return e.starts_with("down "); }));
    if (*c.refusal == '\0') {
      EXPECT_TRUE(aimed) << aimed.error().message();
    } else {
      ASSERT_FALSE(aimed);
      EXPECT_EQ(aimed.error().code(), ErrorCode::Refused);
      EXPECT_EQ(aimed.error().message(), c.refusal);
    }
  }
}

// What the element's own program draws inside its window over the point,
// by drawing order (a container's children in their order, later ones
// over earlier ones) and by the X window tree: an object after the element
// or one under it that reaches beyond it refuses the press, confirmed live;
// what lies under it, inside it, around it, out of a scrolled list's view
// or gone since leaves the press to it. The toolkit's own answer at the
// point (the first child there) is no cover. No key is ever sent.
TEST(ElementClick, WhatItsProgramDrawsOverTheElementRefusesThePress) {
  enum class Place { Before, After, InsideIt, InListAfter, ShownSince };
  struct Case {
    const char* name;
    Place place;
    const char* role;
    platform::AccessibleExtents extents;
    bool gone_since;                        // no longer showing when read live
    std::optional<platform::WindowRect> x;  // a window of its own inside the editor's instead
    const char* refusal;                    // empty: the press may be made
  };
  const char* const kLayer =
      "元素 '保存' 的位置 (140, 115) 被其程序绘制在其上方的 panel 'File deleted' 遮挡，未点击";
  const Case cases[] = {
      {"a notification in a later layer", Place::After, "panel", {90, 100, 240, 44}, false, {}, kLayer},
      {"the content under it", Place::Before, "panel", {0, 0, 1000, 800}, false, {}, ""},
      {"a label inside it", Place::InsideIt, "label", {110, 105, 60, 20}, false, {}, ""},
      {"a popover filed under it, reaching beyond it",
       Place::InsideIt,
       "panel",
       {60, 110, 260, 90},
       false,
       {},
       kLayer},
      {"a later layer closed since", Place::After, "panel", {90, 100, 240, 44}, true, {}, ""},
      {"a later layer elsewhere", Place::After, "panel", {500, 500, 240, 44}, false, {}, ""},
      {"a row after it scrolled out of its list's view",
       Place::InListAfter,
       "list item",
       {100, 100, 200, 30},
       false,
       {},
       ""},
      {"a layer shown since the element was read",
       Place::ShownSince,
       "panel",
       {90, 100, 240, 44},
       false,
       {},
       kLayer},
      {"a window of its own over it",
       Place::Before,
       "panel",
       {0, 0, 0, 0},
       false,
       platform::WindowRect{120, 100, 320, 160},
       "元素 '保存' 的位置 (140, 115) 被其程序在窗口中的子窗口 (120, 100, 200, 60) 遮挡，未点击"},
      {"a window of its own around it",
       Place::Before,
       "panel",
       {0, 0, 0, 0},
       false,
       platform::WindowRect{50, 50, 450, 350},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClickDesk d;
    // The frame holds a panel whose children are the button and, before or
    // after it, the case's object (or a list holding it).
    AccessibleApplication app = app_with_button(77, "Editor", "保存", {100, 100, 80, 30});
    auto shown = [](int number, const char* role, const char* name, platform::AccessibleExtents extents) {
      AccessibleObject o;
      o.path = fmt::format("/org/a11y/atspi/accessible/{}", number);
      o.role = role;
      o.name = name;
      o.states = kShownEnabled;
      o.extents = extents;
      return o;
    };
    const AccessibleObject panel = shown(2, "panel", "", {0, 0, 1000, 800});
    const AccessibleObject drawn = shown(3, c.role, "File deleted", c.extents);
    const AccessibleObject list = shown(4, "list", "", {100, 300, 200, 200});
    app.objects.push_back(panel);  // 2
    app.objects[0].children = {2};
    AccessibleApplication fresh = app;
    for (AccessibleApplication* of : {&app, &fresh}) {
      if (c.place == Place::ShownSince && of == &app) {
        of->objects[2].children = {1};
        continue;
      }
      of->objects.push_back(drawn);  // 3
      switch (c.place) {
        case Place::Before:
          of->objects[2].children = {3, 1};
          break;
        case Place::After:
        case Place::ShownSince:
          of->objects[2].children = {1, 3};
          break;
        case Place::InsideIt:
          of->objects[2].children = {1};
          of->objects[1].children = {3};
          break;
        case Place::InListAfter:
          of->objects.push_back(list);  // 4
          of->objects[4].children = {3};
          of->objects[2].children = {1, 4};
          break;
      }
    }
    if (c.x) {
      // No object: the window alone.
      app.objects.pop_back();
      app.objects[2].children = {1};
      fresh = app;
      d.ws.add_child(d.editor, FakeWindow{"", "Editor.Native", 77, *c.x});
    }
    d.a11y.add_application(fresh);
    if (c.gone_since) {
      d.a11y.set_object_state(77, drawn.path, platform::AccessibleObjectState{drawn.name, 0, drawn.extents});
    }
    ASSERT_TRUE(d.ws.activate(d.editor));
    auto aimed = uia::aim_at_object(app, 1, 140, 115);
    EXPECT_TRUE(d.input.calls().empty());
    if (*c.refusal == '\0') {
      EXPECT_TRUE(aimed) << aimed.error().message();
    } else {
      ASSERT_FALSE(aimed);
      EXPECT_EQ(aimed.error().code(), ErrorCode::Refused);
      EXPECT_EQ(aimed.error().message(), c.refusal);
    }
  }
}

TEST(ElementClick, VerificationAndTheBatchForm) {
  ClickDesk d(true);
  const WindowsClickTool tool = d.tool();
  // Without verification the pointer is never compared.
  SemanticClickOptions quiet;
  quiet.verify = false;
  auto unverified = semantic_click(tool, {"OK", {}}, quiet, ClickType::LeftSingle);
  ASSERT_TRUE(unverified);
  EXPECT_TRUE(unverified->success);
  EXPECT_FALSE(unverified->ui_changed);
  EXPECT_EQ(d.sleeps, (std::vector<std::chrono::milliseconds>{100ms, 200ms}));

  // Verified: a check 100 ms after the click, then the final comparison; the
  // pointer already rests where the last click left it, so neither sees a
  // change.
  d.sleeps.clear();
  auto verified = semantic_click(tool, {"OK", {}}, SemanticClickOptions{}, ClickType::LeftSingle);
  ASSERT_TRUE(verified);
  EXPECT_FALSE(verified->ui_changed);
  EXPECT_EQ(d.sleeps, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 100ms}));

  auto batch = smart_semantic_click(tool, "OK", std::nullopt);
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->starts_with("✅ 成功点击元素 'OK' (策略: Coordinate, 响应时间: ")) << *batch;
  // The answer names the element clicked.
  EXPECT_TRUE(batch->ends_with(", 位置: (340, 415)) (点击的元素: 'OK')")) << *batch;
  auto missing = smart_semantic_click(tool, "Nowhere", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "❌ 点击元素 'Nowhere' 失败: 无法找到元素 'Nowhere' (尝试了 2 次重试)");

  // The tool's texts for both outcomes.
  auto done = d.run(tool, {{"element", "OK"}, {"verify", false}});
  ASSERT_TRUE(done);
  EXPECT_TRUE(
      done->content.starts_with("✅ 成功点击元素 'OK' 使用 Coordinate 策略\n📍 位置: (340, 415), 响应时间: "));
  EXPECT_TRUE(done->content.ends_with("\n🔄 重试次数: 2, UI变化检测: false\n🎯 点击的元素: 'OK'"))
      << done->content;
  auto failed = d.run(tool, {{"element", "[12]"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(
      failed->display_content,
      "Error: ❌ 点击元素 '[12]' 失败: 元素 [12] 不存在。请先使用 windows-scrape 确认可用元素\n重试次数: 2, "
      "最终位置: (0, 0)");
  EXPECT_TRUE(d.settled());
}

TEST(WindowsClick, Durations) {
  EXPECT_EQ(duration_text(0ns), "0ns");
  EXPECT_EQ(duration_text(1500ns), "1.5µs");
  EXPECT_EQ(duration_text(100ms), "100ms");
  EXPECT_EQ(duration_text(1250ms), "1.25s");
}

}  // namespace
}  // namespace torvik::tools::windows
