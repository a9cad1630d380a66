#include "tools/windows/windows_scroll.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/fake/input_fake.h"
#include "platform/fake/screen_fake.h"

namespace torvik::tools::windows {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

std::vector<std::int32_t> deltas(const std::vector<WheelStep>& schedule) {
  std::vector<std::int32_t> out;
  for (const auto& s : schedule) out.push_back(s.delta);
  return out;
}
std::vector<std::uint32_t> waits(const std::vector<WheelStep>& schedule) {
  std::vector<std::uint32_t> out;
  for (const auto& s : schedule) out.push_back(s.wait_ms);
  return out;
}

ScrollParams params_of(ScrollMode mode, std::uint32_t steps) {
  ScrollParams p;
  p.mode = mode;
  p.steps = steps;
  return p;
}

TEST(WindowsScroll, Schedules) {
  using V = std::vector<std::int32_t>;
  using W = std::vector<std::uint32_t>;
  const auto smooth = scroll_schedule(ScrollParams{});
  EXPECT_EQ(deltas(smooth), (V{23, 72, 120}));
  EXPECT_EQ(waits(smooth), (W{45, 35, 0}));
  EXPECT_EQ(deltas(scroll_schedule(params_of(ScrollMode::Smooth, 5))), (V{23, 35, 72, 108, 120}));
  EXPECT_EQ(deltas(scroll_schedule(params_of(ScrollMode::Smooth, 1))), (V{120}));
  EXPECT_EQ(deltas(scroll_schedule(params_of(ScrollMode::Page, 0))), (V{600}));
  const auto line = scroll_schedule(params_of(ScrollMode::Line, 2));
  EXPECT_EQ(deltas(line), (V(6, 40)));
  EXPECT_EQ(waits(line), (W{25, 25, 25, 25, 25, 0}));
  EXPECT_EQ(deltas(scroll_schedule(params_of(ScrollMode::Momentum, 3))), (V{120, 114, 108, 102, 97, 92}));
  EXPECT_EQ(scroll_schedule(params_of(ScrollMode::Momentum, 50)).size(), 94u);
  const auto elastic = scroll_schedule(params_of(ScrollMode::Elastic, 3));
  EXPECT_EQ(deltas(elastic), (V{120, 140, 140, -36, 24, -12}));
  EXPECT_EQ(waits(elastic), (W{50, 50, 50, 100, 100, 100}));
  const auto accelerated = scroll_schedule(params_of(ScrollMode::Accelerated, 3));
  EXPECT_EQ(deltas(accelerated), (V{13, 53, 120}));
  EXPECT_EQ(waits(accelerated), (W{83, 66, 0}));
  EXPECT_EQ(waits(scroll_schedule(params_of(ScrollMode::Adaptive, 2))), (W{50, 50}));
  EXPECT_EQ(waits(scroll_schedule(params_of(ScrollMode::Discrete, 2))), (W{50, 0}));

  // Eased steps are whole notches each, however small their delta.
  EXPECT_EQ(wheel_notches(smooth, ScrollDirection::Down, ScrollMode::Smooth), (V{-120, -120, -120}));
  EXPECT_EQ(wheel_notches(smooth, ScrollDirection::Up, ScrollMode::Smooth), (V{120, 120, 120}));
  EXPECT_EQ(wheel_notches(accelerated, ScrollDirection::Left, ScrollMode::Accelerated),
            (V{-120, -120, -120}));
  EXPECT_EQ(wheel_notches(scroll_schedule(params_of(ScrollMode::Accelerated, 12)), ScrollDirection::Down,
                          ScrollMode::Accelerated),
            V(12, -120));
  // Other modes: whole notches, the rest carried within the call.
  EXPECT_EQ(wheel_notches(line, ScrollDirection::Right, ScrollMode::Line), (V{0, 0, 120, 0, 0, 120}));
  EXPECT_EQ(wheel_notches(elastic, ScrollDirection::Up, ScrollMode::Elastic), (V{120, 120, 120, 0, 0, 0}));
  EXPECT_EQ(
      wheel_notches(scroll_schedule(params_of(ScrollMode::Page, 1)), ScrollDirection::Down, ScrollMode::Page),
      (V{-600}));
}

struct ScrollDesk {
  platform::FakeScreen screen{1920, 1080, {platform::MonitorInfo{"A", {0, 0, 1920, 1080}, true}}};
  platform::FakeInputDevice input;
  std::vector<std::chrono::milliseconds> sleeps;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::optional<uia::ElementRect> element;  // what the element search finds
  std::optional<uia::ElementRect> area;     // what the area search finds (left, top, right, bottom)

  WindowsScrollTool tool(bool coordinate_mode = false) {
    ScrollToolOptions options;
    options.coordinate_mode = coordinate_mode;
    options.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      now += d;
    };
    options.clock = [this] { return now; };
    auto found = [](const std::optional<uia::ElementRect>& rect) {
      uia::ElementSearchResult result;
      if (rect) {
        result.element.emplace();
        result.element->info.bounding_rect = *rect;
      }
      return result;
    };
    options.element_search = [this, found](const uia::ElementQuery& q) -> Result<uia::ElementSearchResult> {
      EXPECT_EQ(q.timeout, 2s);
      return found(element);
    };
    options.area_search = [this, found](const uia::ElementQuery&) -> Result<uia::ElementSearchResult> {
      return found(area);
    };
    return WindowsScrollTool(nullptr, std::move(options));
  }
};

TEST(WindowsScroll, PointScrolls) {
  ScrollDesk d;
  struct Case {
    json::Json params;
    const char* text;
    Calls sent;
  };
  const Case cases[] = {
      {json::Json::object(),
       "✅ 滚动操作完成: Down 3 步骤 [80ms]",
       {"wheel -120", "wheel -120", "wheel -120"}},
      {{{"x", 500}, {"y", 500}, {"mode", "discrete"}, {"steps", 1}},
       "✅ 滚动操作完成: Down 1 步骤 at (960, 540) [50ms]",
       {"move 960 540", "wheel -120"}},
      {{{"x", 500}, {"mode", "discrete"}, {"steps", 1}}, "✅ 滚动操作完成: Down 1 步骤 [0ms]", {"wheel -120"}},
      {{{"direction", "left"}, {"mode", "discrete"}, {"steps", 2}, {"delay_ms", -1}},
       "✅ 滚动操作完成: Left 2 步骤 [50ms]",
       {"hwheel -120", "hwheel -120"}},
      {{{"direction", "right"}, {"mode", "page"}, {"steps", 0}},
       "✅ 滚动操作完成: Right 1 步骤 [0ms]",
       {"hwheel 600"}},
      {{{"direction", "UP"}, {"mode", "Page"}},
       "✅ 滚动操作完成: Down 3 步骤 [80ms]",
       {"wheel -120", "wheel -120", "wheel -120"}},
  };
  for (const Case& c : cases) {
    const std::size_t before = d.input.calls().size();
    auto result = d.tool().execute(c.params, {});
    ASSERT_TRUE(result) << c.text;
    EXPECT_EQ(result->content, c.text);
    const Calls all = d.input.calls();
    EXPECT_EQ(Calls(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.sent) << c.text;
  }

  // An area located by the visual model: the middle of its box.
  auto missing = d.tool(true).execute({{"area_desc", "the list"}}, {});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->display_content, "Error: 滚动失败: 找不到区域 'the list'");
  d.area = uia::ElementRect{100, 200, 300, 400};
  auto area = d.tool(true).execute({{"area_desc", "the list"}, {"x", 1}, {"y", 1}, {"steps", 1}}, {});
  ASSERT_TRUE(area);
  EXPECT_EQ(area->content, "✅ 滚动操作完成: Down 1 步骤 at (200, 300) [50ms]");
}

TEST(WindowsScroll, ScrollingToAnElement) {
  ScrollDesk d;
  auto none = d.tool().execute({{"element", "Footer"}, {"max_attempts", 0}}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->display_content, "Error: 智能滚动失败: 无法滚动到元素 'Footer'，尝试了 0 次");
  EXPECT_TRUE(d.input.calls().empty());

  struct Case {
    std::optional<uia::ElementRect> rect;
    Calls sent;
  };
  const Case cases[] = {
      // Each of the two attempts: not found, 3 steps down; below, 2 steps
      // down; above, 2 steps up.
      {std::nullopt, Calls(6, "wheel -120")},
      {uia::ElementRect{10, 2000, 50, 20}, Calls(4, "wheel -120")},
      {uia::ElementRect{10, -500, 50, 20}, Calls(4, "wheel 120")},
  };
  for (const Case& c : cases) {
    d.element = c.rect;
    const std::size_t before = d.input.calls().size();
    auto result = d.tool().execute({{"element", "Footer"}, {"max_attempts", 2}}, {});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->display_content, "Error: 智能滚动失败: 无法滚动到元素 'Footer'，尝试了 2 次");
    const Calls all = d.input.calls();
    EXPECT_EQ(Calls(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.sent);
  }

  d.element = uia::ElementRect{100, 400, 200, 40};
  d.sleeps.clear();
  auto found = d.tool().execute({{"element", "Footer"}}, {});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->content, "✅ 智能滚动完成: 找到元素 'Footer' - 元素位置: (200, 420) [用时 0ms, 滚动 0 步]");
}

}  // namespace
}  // namespace torvik::tools::windows
