#include "tools/windows/windows_window_manager.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "element_desk.h"
#include "tools/windows/window_arrangement.h"

namespace torvik::tools::windows {
namespace {

using platform::FakeWindow;
using Calls = std::vector<std::string>;

// The fake desktop with windows of the permitted "editor" (pid 77) and the
// refused "player" (pid 88) under a whitelist of the editor.
struct ManagerDesk : testing::ElementDesk {
  ArrangementContext context(WindowRect screen = {0, 0, 1920, 1080}, bool whitelist = true) {
    ArrangementContext c;
    c.screen = screen;
    c.policy.whitelist.enabled = whitelist;
    c.policy.whitelist.processes = {"editor"};
    c.policy.process_name = [](std::uint32_t pid) -> Result<std::string> {
      return std::string(pid == 77 ? "editor" : "player");
    };
    return c;
  }
  WindowHandle add(const std::string& title, std::uint32_t pid = 77, bool visible = true) {
    return ws.add(FakeWindow{title, "App", pid, {10, 10, 410, 310}, visible});
  }
  // The window-system calls made by `body`.
  template <class F>
  Calls calls_of(F body) {
    const std::size_t before = ws.calls().size();
    body();
    const Calls all = ws.calls();
    return Calls(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  std::string move(WindowHandle w, int x, int y, int width, int height) {
    return fmt::format("move {} {} {} {} {}", w, x, y, x + width, y + height);
  }
};

TEST(WindowArrangement, TileAndArrangeGeometry) {
  ManagerDesk d;
  std::vector<WindowHandle> w;
  std::vector<std::string> titles;
  for (int i = 0; i < 6; ++i) {
    titles.push_back(fmt::format("W{}", i));
    w.push_back(d.add(titles.back()));
  }
  const ArrangementContext c = d.context();
  auto first = [&](std::size_t n) { return std::vector<std::string>(titles.begin(), titles.begin() + n); };

  Calls calls = d.calls_of([&] { EXPECT_TRUE(tile_windows(first(5), c).success); });
  EXPECT_EQ(calls, (Calls{d.move(w[0], 0, 0, 640, 540), d.move(w[1], 640, 0, 640, 540),
                          d.move(w[2], 1280, 0, 640, 540), d.move(w[3], 0, 540, 640, 540),
                          d.move(w[4], 640, 540, 640, 540)}));
  calls = d.calls_of([&] { tile_windows(first(1), c); });
  EXPECT_EQ(calls, (Calls{d.move(w[0], 0, 0, 1920, 1080)}));
  // A title without a window leaves its cell empty.
  calls = d.calls_of([&] { EXPECT_EQ(tile_windows({"W0", "Nowhere", "W2"}, c).windows.size(), 2u); });
  EXPECT_EQ(calls, (Calls{d.move(w[0], 0, 0, 960, 540), d.move(w[2], 0, 540, 960, 540)}));

  using K = WindowLayout::Kind;
  calls = d.calls_of([&] { arrange_windows(first(1), {K::SideBySide}, c); });
  EXPECT_EQ(calls, (Calls{d.move(w[0], 0, 0, 1920, 1040)}));
  calls = d.calls_of([&] { arrange_windows(first(6), {K::Grid, 2, 2}, c); });
  EXPECT_EQ(calls[4], d.move(w[4], 0, 1040, 960, 520));
  EXPECT_EQ(calls[5], d.move(w[5], 960, 1040, 960, 520));
  calls = d.calls_of([&] { arrange_windows(first(3), {K::Focus}, c); });
  EXPECT_EQ(calls, (Calls{d.move(w[0], 0, 0, 1344, 1040), d.move(w[1], 1344, 0, 576, 520),
                          d.move(w[2], 1344, 520, 576, 520)}));
  calls = d.calls_of([&] { arrange_windows(first(1), {K::Focus}, c); });
  EXPECT_EQ(calls, (Calls{d.move(w[0], 0, 0, 1344, 1040)}));
  calls = d.calls_of([&] { arrange_windows(first(3), {K::Cascade}, c); });
  EXPECT_EQ(calls, (Calls{d.move(w[0], 0, 0, 1440, 780), d.move(w[1], 30, 30, 1440, 780),
                          d.move(w[2], 60, 60, 1440, 780)}));
  calls = d.calls_of([&] { arrange_windows(first(2), {K::Vertical}, c); });
  EXPECT_EQ(calls, (Calls{d.move(w[0], 0, 0, 1920, 520), d.move(w[1], 0, 520, 1920, 520)}));
  calls = d.calls_of([&] { arrange_windows(first(2), {K::Grid, 0, 0}, c); });
  EXPECT_EQ(calls, (Calls{d.move(w[0], 0, 0, 1920, 1040), d.move(w[1], 0, 1040, 1920, 1040)}));
  // The primary monitor away from the origin.
  calls = d.calls_of([&] { arrange_windows(first(2), {K::Horizontal}, d.context({1920, 100, 3840, 1180})); });
  EXPECT_EQ(calls, (Calls{d.move(w[0], 1920, 100, 960, 1040), d.move(w[1], 2880, 100, 960, 1040)}));

  for (K kind : {K::SideBySide, K::Grid, K::Cascade, K::Vertical, K::Horizontal, K::Focus}) {
    const WindowOperationResult empty = arrange_windows({}, {kind, 0, 0}, c);
    EXPECT_FALSE(empty.success);
    EXPECT_EQ(empty.message, "没有窗口可排列");
  }
  const WindowOperationResult none = arrange_windows({"Nowhere"}, {K::SideBySide}, c);
  EXPECT_EQ(none.message, "所有窗口排列操作都失败");
  EXPECT_EQ(tile_windows({}, c).message, "没有提供窗口名称");
}

TEST(WindowArrangement, PolicyFilterAndTheFallbackList) {
  ManagerDesk d;
  const WindowHandle editor2 = d.add("Notes");
  const WindowHandle player = d.add("Music", 88);
  d.add("Gone away", 77, false);
  d.ws.add(FakeWindow{"Program Manager", "Shell", 77, {0, 0, 1920, 1080}});
  d.ws.add(FakeWindow{"System Settings", "App", 77, {0, 0, 100, 100}});
  d.ws.add(FakeWindow{"Panel", "Dock", 5, {0, 0, 1920, 30}, true, false, false, true});
  d.ws.add(FakeWindow{"Tiny", "App", 77, {0, 0, 100, 100}, true, true});
  d.ws.add(FakeWindow{"   ", "App", 77, {0, 0, 100, 100}});
  const ArrangementContext c = d.context();
  EXPECT_EQ(filter_titles_by_policy({"Notes", "Music", "Nowhere"}, c, "tile_windows"),
            (std::vector<std::string>{"Notes", "Nowhere"}));
  EXPECT_EQ(filter_titles_by_policy({"Music"}, d.context({0, 0, 1920, 1080}, false), "tile_windows"),
            (std::vector<std::string>{"Music"}));
  EXPECT_EQ(arrangeable_window_titles(c), (std::vector<std::string>{"Editor", "Notes", "Music"}));
  (void)editor2;
  (void)player;
}

TEST(WindowsWindowManager, Actions) {
  ManagerDesk d;
  const WindowHandle notes = d.add("Notes");
  const WindowHandle music = d.add("Music", 88);
  const WindowHandle hidden = d.add("Hidden", 77, false);
  ASSERT_TRUE(d.ws.show(notes, platform::ShowCommand::Maximize));
  const WindowsWindowManagerTool tool(d.context());
  struct Case {
    json::Json params;
    bool success;
    std::string text;
    Calls calls;
  };
  const Case cases[] = {
      {{{"action", "find"}, {"window", "Nope"}}, true, "未找到窗口: ''", {}},
      {{{"action", "find"}, {"window_handle", 0}}, true, "未找到窗口: 'handle:0'", {}},
      {{{"action", "find_smart"}, {"window_handle", 0}}, true, "🔍 未找到句柄对应的窗口: 0", {}},
      {{{"action", "find_smart"}, {"window_handle", "5"}, {"window", "Nope"}},
       true,
       "🔍 未找到匹配的窗口: 'Nope'",
       {}},
      {{{"action", "find_smart"}, {"window_handle", music}},
       true,
       fmt::format("🎯 通过句柄找到窗口: 'Music'\n句柄: {}\n位置: (10, 10, 410, 310)\n状态: Normal", music),
       {}},
      {{{"action", "activate"}, {"window_handle", hidden}}, false, "❌ 激活窗口失败: 禁止激活隐藏窗口", {}},
      {{{"action", "activate"}, {"window_handle", music}}, false, "窗口进程不在白名单中，禁止激活", {}},
      {{{"action", "activate"}, {"window_handle", notes}},
       true,
       fmt::format("✅ 成功激活窗口: 'handle:{}'", notes),
       {fmt::format("restore {}", notes), fmt::format("activate {}", notes)}},
      {{{"action", "change_state"}, {"window_name", "Music"}, {"state", "minimize"}},
       false,
       "窗口进程不在白名单中，禁止还原/最大化/显示",
       {}},
      {{{"action", "change_state"}, {"window_name", "Music"}, {"state", "hidden"}},
       false,
       "窗口进程不在白名单中，禁止隐藏",
       {}},
      {{{"action", "change_state"}, {"window_name", "Music"}, {"state", "Min"}},
       true,
       "✅ 成功改变窗口状态: 'Music' -> Min",
       {fmt::format("minimize {}", music)}},
      {{{"action", "change_state"}, {"window_name", "Hidden"}},
       true,
       "✅ 成功改变窗口状态: 'Hidden' -> normal",
       {fmt::format("show {}", hidden)}},
      {{{"action", "change_state"}, {"window_name", "Nope"}, {"state", "max"}},
       false,
       "未找到窗口: 'Nope'",
       {}},
      {{{"action", "move_to_position"}, {"window_name", "Notes"}, {"position", "Center"}},
       true,
       "✅ 成功移动窗口: 'Notes' -> Center",
       {d.move(notes, 560, 240, 800, 600)}},
      {{{"action", "move_to_position"}, {"window_name", "Notes"}, {"position", "left_half"}},
       true,
       "✅ 成功移动窗口: 'Notes' -> left_half",
       {d.move(notes, 0, 0, 960, 1080)}},
      {{{"action", "move_to_position"}, {"window_name", "Music"}},
       false,
       "窗口进程不在白名单中，禁止移动",
       {}},
      {{{"action", "resize"}, {"window_name", "Notes"}},
       true,
       "✅ 成功调整窗口: 'Notes' -> (0, 0, 800x600)",
       {d.move(notes, 0, 0, 800, 600)}},
      {{{"action", "resize"}, {"window_name", "Music"}}, false, "窗口进程不在白名单中，禁止调整", {}},
      {{{"action", "close"}, {"window_name", "Music"}}, false, "窗口进程不在白名单中，禁止关闭", {}},
      {{{"action", "minimize"}}, false, "未知操作: minimize", {}},
      {{{"action", "tile"}, {"window_handles", {music, 0, -3}}}, false, "窗口平铺失败: 没有提供窗口名称", {}},
      {{{"action", "arrange"}, {"window_names", {"Notes"}}, {"layout", "Side-By Side"}},
       true,
       "✅ 窗口排列成功\n布局: Side-By Side\n影响窗口数: 1",
       {d.move(notes, 0, 0, 1920, 1040)}},
      {{{"action", "close"}, {"window", "Notes"}},
       true,
       "✅ 成功关闭窗口: 'Notes'",
       {fmt::format("close {}", notes)}},
  };
  for (const Case& c : cases) {
    Result<ToolResult> result;
    const Calls calls = d.calls_of([&] { result = tool.execute(c.params, {}); });
    ASSERT_TRUE(result) << c.params.dump();
    EXPECT_EQ(result->success, c.success) << c.params.dump();
    EXPECT_EQ(c.success ? result->content : result->display_content, c.success ? c.text : "Error: " + c.text)
        << c.params.dump();
    EXPECT_EQ(calls, c.calls) << c.params.dump();
  }
}

TEST(WindowsWindowManager, HiddenWindowsComeBackAndArrangeNeedsWindows) {
  ManagerDesk d;
  const WindowHandle notes = d.add("Notes");
  const WindowsWindowManagerTool tool(d.context());
  ASSERT_TRUE(tool.execute({{"action", "change_state"}, {"window_name", "Notes"}, {"state", "hide"}}, {}));
  EXPECT_FALSE(d.ws.window(notes).visible);
  auto shown =
      tool.execute({{"action", "change_state"}, {"window_name", "Notes"}, {"state", "restored"}}, {});
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->success);
  EXPECT_TRUE(d.ws.window(notes).visible);

  platform::FakeWindowSystem shell_only;
  shell_only.add(FakeWindow{"Desktop", "Shell", 5, {0, 0, 1920, 1080}, true, false, false, true});
  auto arranged = tool.execute({{"action", "arrange"}}, {});
  ASSERT_TRUE(arranged);
  EXPECT_EQ(arranged->display_content, "Error: 没有找到可排列的窗口");
}

}  // namespace
}  // namespace torvik::tools::windows
