#include "tools/windows/windows_drag.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "platform/fake/input_fake.h"
#include "platform/fake/screen_fake.h"
#include "platform/fake/window_system_fake.h"
#include "tools/windows/windows_click.h"

namespace torvik::tools::windows {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;
using platform::FakeWindow;

// A recording input device whose `fail_move`-th pointer move (counted from
// 1) fails.
class FlakyInput final : public platform::InputDevice {
 public:
  explicit FlakyInput(int fail_move) : fail_move_(fail_move) { platform::set_input_device(this); }
  ~FlakyInput() override { platform::set_input_device(nullptr); }
  Status send(std::span<const platform::InputEvent> events) override {
    for (const auto& e : events) {
      if (e.kind == platform::InputEvent::Kind::Move && ++moves_ == fail_move_) {
        return fail(ErrorCode::Io, "the pointer is stuck");
      }
      if (e.kind == platform::InputEvent::Kind::ButtonDown) calls.push_back("down");
      if (e.kind == platform::InputEvent::Kind::ButtonUp) calls.push_back("up");
    }
    return {};
  }
  Result<platform::CursorPosition> cursor_position() override { return platform::CursorPosition{}; }
  std::optional<platform::KeyScan> key_scan(char32_t) override { return std::nullopt; }
  std::uint32_t keyboard_layout() override { return 0x0409; }
  Calls calls;

 private:
  int fail_move_;
  int moves_ = 0;
};

// A 1920 x 1080 desktop: the permitted Editor (pid 77) and, at the right
// edge, the Player (pid 88), whose process the whitelist leaves out.
struct DragDesk {
  platform::FakeScreen screen;
  platform::FakeWindowSystem ws;
  std::vector<std::chrono::milliseconds> sleeps;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::map<std::string, uia::ElementWrapper> elements;
  std::vector<uia::ElementQuery> queries;

  explicit DragDesk(std::vector<platform::MonitorInfo> monitors = {{"A", {0, 0, 1920, 1080}, true}},
                    std::uint32_t width = 1920)
      : screen(width, 1080, std::move(monitors)) {
    ws.add(FakeWindow{"Editor", "Editor.App", 77, {0, 0, 1500, 1080}});
    ws.add(FakeWindow{"Player", "Player.App", 88, {1500, 0, 1920, 1080}});
  }
  void add_element(const std::string& text, uia::ElementRect rect) {
    uia::ElementWrapper w;
    w.info.name = text;
    w.info.bounding_rect = rect;
    elements[text] = w;
  }
  WindowsDragTool tool(bool coordinate_mode) {
    DragToolOptions options;
    options.policy.whitelist.enabled = true;
    options.policy.whitelist.processes = {"editor"};
    options.policy.process_name = [](std::uint32_t pid) -> Result<std::string> {
      return std::string(pid == 77 ? "editor" : "player");
    };
    options.coordinate_mode = coordinate_mode;
    options.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      now += d;
    };
    options.clock = [this] { return now; };
    options.element_search = [this](const uia::ElementQuery& query) -> Result<uia::ElementSearchResult> {
      queries.push_back(query);
      if (query.text == "broken") return fail(ErrorCode::Unavailable, "no finder");
      uia::ElementSearchResult result;
      if (auto it = elements.find(query.text); it != elements.end()) result.element = it->second;
      return result;
    };
    return WindowsDragTool(std::move(options));
  }
};

std::vector<std::int32_t> xs(const std::vector<PixelPoint>& path) {
  std::vector<std::int32_t> out;
  for (const auto& p : path) out.push_back(p.x);
  return out;
}

TEST(WindowsDrag, PathShapes) {
  EXPECT_EQ(xs(drag_path({0, 0}, {100, 0}, 4, DragAnimation::Linear)),
            (std::vector<std::int32_t>{0, 25, 50, 75, 100}));
  EXPECT_EQ(xs(drag_path({0, 0}, {100, 0}, 4, DragAnimation::EaseInOut)),
            (std::vector<std::int32_t>{0, 12, 50, 87, 100}));
  EXPECT_EQ(xs(drag_path({100, 0}, {0, 0}, 4, DragAnimation::EaseInOut)),
            (std::vector<std::int32_t>{100, 88, 50, 13, 0}));
  EXPECT_EQ(drag_path({100, 300}, {300, 300}, 2, DragAnimation::Bezier),
            (std::vector<PixelPoint>{{100, 300}, {200, 275}, {300, 300}}));
  const auto spring = drag_path({0, 0}, {400, 200}, 20, DragAnimation::Spring);
  EXPECT_EQ(spring.size(), 21u);
  EXPECT_EQ(spring.back(), (PixelPoint{400, 200}));
  for (const auto& p : spring) {
    EXPECT_GE(p.x, 0);
    EXPECT_LE(p.x, 400);
  }
  EXPECT_EQ(drag_path({5, 5}, {9, 9}, 0, DragAnimation::Linear).size(), 2u);

  EXPECT_EQ(parse_drag_animation("Spring"), DragAnimation::EaseInOut);
  EXPECT_EQ(parse_drag_animation("spring"), DragAnimation::Spring);
  EXPECT_EQ(parse_drag_button("LEFT"), DragButton::Left);
  EXPECT_EQ(parse_drag_button("middle"), DragButton::Middle);
}

TEST(WindowsDrag, CoordinateModeGestureAndErrors) {
  DragDesk d;
  platform::FakeInputDevice input;
  const WindowsDragTool tool = d.tool(true);
  auto done = tool.execute({{"from_coordinate", {500, 500}}, {"to_coordinate", {0.6, 0.5}}}, {});
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->content, "✅ 拖拽完成\n位置: (960,540) → (1152,540)\n用时: 1450ms, 步骤: 21");
  const Calls calls = input.calls();
  ASSERT_EQ(calls.size(), 24u);
  EXPECT_EQ(calls[0], "move 960 540");
  EXPECT_EQ(calls[1], "down left");
  EXPECT_EQ(calls[2], "move 960 540");
  EXPECT_EQ(calls[22], "move 1152 540");
  EXPECT_EQ(calls[23], "up left");
  std::vector<std::chrono::milliseconds> expected = {50ms, 100ms};
  expected.insert(expected.end(), 21, 50ms);
  expected.insert(expected.end(), {200ms, 50ms});
  EXPECT_EQ(d.sleeps, expected);

  auto missing = tool.execute({{"from_coordinate", "500,500"}, {"to_coordinate", {1, 1}}}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Missing required parameter: from_coordinate (expected [x, y])");
  auto short_pair = tool.execute({{"from_coordinate", {500}}, {"to_coordinate", {1, 1}}}, {});
  ASSERT_TRUE(short_pair);
  EXPECT_EQ(short_pair->display_content,
            "Error: 无效的拖拽坐标：from_coordinate/to_coordinate 必须为 [x, y]，包含两个整数");

  // An end beyond the right edge clamps into the Player, which the policy
  // refuses: nothing is sent.
  const std::size_t before = input.calls().size();
  auto refused = tool.execute({{"from_coordinate", {100, 100}}, {"to_coordinate", {1500, 100}}}, {});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success);
  EXPECT_EQ(refused->display_content, "Error: 拖拽操作失败: " + std::string(kPointNotInAppText));
  EXPECT_EQ(input.calls().size(), before);
}

TEST(WindowsDrag, TheButtonIsReleasedWhenAMoveFailsOrTheCallStops) {
  DragDesk d;
  const WindowsDragTool tool = d.tool(true);
  {
    FlakyInput input(4);  // the start, then path points 0 and 1; point 2 fails
    auto result = tool.execute({{"from_coordinate", {100, 100}}, {"to_coordinate", {200, 200}}}, {});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->display_content, "Error: 拖拽操作失败: SendInput failed for mouse move");
    EXPECT_EQ(input.calls, (Calls{"down", "up"}));
  }
  {
    platform::FakeInputDevice input;
    std::stop_source source;
    DragToolOptions options;
    options.sleep = [&, n = 0](std::chrono::milliseconds) mutable {
      if (++n == 4) source.request_stop();
    };
    auto stopped = WindowsDragTool(options).send_input_drag({{10, 10}, {90, 90}, {}}, source.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code(), ErrorCode::Aborted);
    EXPECT_EQ(input.calls().back(), "up left");
  }
}

TEST(WindowsDrag, ElementModeCoordinatesAndSettings) {
  // The primary monitor is the second one, right of the first.
  DragDesk d({{"A", {0, 0, 1920, 1080}, false}, {"B", {1920, 0, 3840, 1080}, true}}, 3840);
  d.ws.add(FakeWindow{"Right", "Editor.App", 77, {1920, 0, 3840, 1080}});
  platform::FakeInputDevice input;
  const WindowsDragTool tool = d.tool(false);

  auto mapped = tool.execute({{"from_x", 0},
                              {"from_y", 0},
                              {"to_x", 5000},
                              {"to_y", 1000},
                              {"steps", 3},
                              {"animation", "linear"},
                              {"mode", "right"}},
                             {});
  ASSERT_TRUE(mapped) << mapped.error().to_string();
  EXPECT_EQ(mapped->content, "✅ 🌐 坐标拖拽 完成\n位置: (1920,0) → (3839,1079)\n用时: 1732ms, 步骤: 4");
  EXPECT_EQ(std::count(d.sleeps.begin(), d.sleeps.end(), 333ms), 4);
  EXPECT_EQ(input.calls()[1], "down right");

  // The {"from": …, "to": …} form; steps out of range are bounded.
  d.sleeps.clear();
  auto nested = tool.execute(
      {{"from", {{"x", 0}, {"y", 0}}}, {"to", {{"x", 10}, {"y", 0}}}, {"steps", -4}, {"duration_ms", 999999}},
      {});
  ASSERT_TRUE(nested);
  EXPECT_TRUE(nested->content.ends_with("步骤: 21")) << nested->content;
  EXPECT_EQ(std::count(d.sleeps.begin(), d.sleeps.end(), 3000ms), 21);

  auto half = tool.execute({{"from_x", 10}, {"to_x", 20}}, {});
  ASSERT_TRUE(half);
  EXPECT_EQ(
      half->display_content,
      "Error: 参数格式错误: 支持 {'from': {'x': 100, 'y': 100}, 'to': {'x': 200, 'y': 200}} 或 {'from_x': 100, "
      "'from_y': 100, 'to_x': 200, 'to_y': 200}");
}

TEST(WindowsDrag, ElementEnds) {
  DragDesk d;
  platform::FakeInputDevice input;
  d.add_element("file", {100, 100, 40, 20});
  d.add_element("folder", {300, 300, 60, 60});
  const WindowsDragTool tool = d.tool(false);

  auto both = tool.execute({{"from_element", "file"}, {"to_element", "folder"}, {"steps", 1}}, {});
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->content.starts_with("✅ 🎯 智能拖拽: 'file' → 'folder' 完成\n位置: (120,110) → (330,330)"))
      << both->content;
  ASSERT_EQ(d.queries.size(), 2u);
  EXPECT_TRUE(d.queries[0].enabled_only);
  EXPECT_FALSE(d.queries[1].enabled_only);
  EXPECT_TRUE(d.queries[1].visible_only);
  EXPECT_EQ(d.queries[1].timeout, 3s);

  auto to_point = tool.execute(
      {{"from_element", "file"}, {"from_x", 1}, {"from_y", 1}, {"to_x", 50}, {"to_y", 50}, {"steps", 1}}, {});
  ASSERT_TRUE(to_point);
  EXPECT_TRUE(to_point->content.starts_with("✅ 🎯 智能拖拽: 'file' → 位置 完成\n位置: (120,110) → (96,54)"))
      << to_point->content;

  struct Case {
    json::Json params;
    const char* text;
  };
  const Case cases[] = {
      {{{"from_element", "ghost"}, {"to_element", "folder"}}, "Error: 拖拽操作失败: 无法找到源元素: ghost"},
      {{{"from_element", "file"}, {"to_element", "ghost"}}, "Error: 拖拽操作失败: 无法找到目标元素: ghost"},
      {{{"from_element", "ghost"}, {"to_x", 5}, {"to_y", 5}}, "Error: 拖拽操作失败: 无法找到元素: ghost"},
      {{{"from_element", "broken"}, {"to_element", "folder"}}, "Error: 拖拽操作失败: no finder"},
      {{{"from_x", 5}, {"from_y", 5}, {"to_element", "ghost"}}, "Error: 无法找到目标元素: ghost"},
  };
  const std::size_t before = input.calls().size();
  for (const Case& c : cases) {
    auto result = tool.execute(c.params, {});
    ASSERT_TRUE(result) << c.text;
    EXPECT_EQ(result->display_content, c.text);
  }
  EXPECT_EQ(input.calls().size(), before);
  auto broken = tool.execute({{"from_x", 5}, {"from_y", 5}, {"to_element", "broken"}}, {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "no finder");
}

}  // namespace
}  // namespace torvik::tools::windows
