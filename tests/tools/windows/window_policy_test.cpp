#include "tools/windows/window_policy.h"

#include <map>

#include <gtest/gtest.h>

#include "platform/fake/accessibility_fake.h"
#include "platform/fake/screen_fake.h"
#include "platform/fake/window_system_fake.h"
#include "uia/desktop_manager.h"

namespace torvik::tools::windows {
namespace {

using platform::FakeWindow;
using platform::FakeWindowSystem;

FakeWindow window(std::string title, WindowRect rect, std::uint32_t pid = 0) {
  FakeWindow w;
  w.title = std::move(title);
  w.class_name = "Cls";
  w.pid = pid;
  w.rect = rect;
  return w;
}

TEST(WindowPolicy, StateOfAWindowRecord) {
  FakeWindowSystem ws;
  struct Case {
    const char* name;
    WindowRect rect;
    bool visible;
    bool minimized;
    WindowShowState expected;
  };
  const Case cases[] = {
      {"hidden", {0, 0, 1920, 1080}, false, false, WindowShowState::Hidden},
      {"iconic", {100, 100, 900, 700}, true, true, WindowShowState::Minimized},
      {"full", {0, 0, 1870, 980}, true, false, WindowShowState::Maximized},  // width - 50, height - 100
      {"60 px narrower", {0, 0, 1860, 1080}, true, false, WindowShowState::Normal},
      {"wide but short", {0, 0, 1920, 979}, true, false, WindowShowState::Normal},
  };
  for (const Case& c : cases) {
    FakeWindow w = window(c.name, c.rect);
    w.visible = c.visible;
    w.minimized = c.minimized;
    WindowHandle h = ws.add(w);
    WindowInfo info = build_window_info(h, 1920, 1080);
    EXPECT_EQ(info.state, c.expected) << c.name;
    EXPECT_EQ(info.title, c.name);
    EXPECT_EQ(info.class_name, "Cls");
    EXPECT_EQ(info.rect, c.rect);
  }

  EXPECT_FALSE(get_window_info(0, 1920, 1080));
  auto stale = get_window_info(9999, 1920, 1080);
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, (WindowInfo{9999, "", "", false, {0, 0, 0, 0}, WindowShowState::Hidden}));
  EXPECT_EQ(debug_string(*stale),
            "WindowInfo { handle: 9999, title: \"\", class_name: \"\", visible: false, rect: (0, 0, 0, 0), "
            "state: Hidden }");
}

TEST(WindowPolicy, WhitelistAndBlacklist) {
  FakeWindowSystem ws;
  const std::map<std::uint32_t, std::string> names = {{10, "explorer"}, {11, "Notepad.EXE"}};
  ProcessNameLookup lookup = [&](std::uint32_t pid) -> Result<std::string> {
    auto it = names.find(pid);
    if (it == names.end()) return fail(ErrorCode::NotFound, "OpenProcess failed");
    return it->second;
  };
  WindowHandle explorer = ws.add(window("Explorer", {0, 0, 10, 10}, 10));
  WindowHandle notepad = ws.add(window("Notepad", {0, 0, 10, 10}, 11));
  WindowHandle no_pid = ws.add(window("no pid", {0, 0, 10, 10}, 0));
  WindowHandle unreadable = ws.add(window("unreadable", {0, 0, 10, 10}, 12));
  const WindowHandle desktop = FakeWindowSystem::kDesktop;

  auto policy = [&](bool white, std::vector<std::string> white_list, bool black,
                    std::vector<std::string> black_list) {
    WindowPolicy p;
    p.whitelist.enabled = white;
    p.whitelist.processes = std::move(white_list);
    p.blacklist.enabled = black;
    p.blacklist.processes = std::move(black_list);
    p.process_name = lookup;
    return p;
  };
  struct Case {
    const char* name;
    WindowPolicy policy;
    std::vector<bool> allowed;  // explorer, notepad, no pid, unreadable, desktop
  };
  const Case cases[] = {
      {"whitelist of explorer",
       policy(true, {"EXPLORER.exe"}, false, {}),
       {true, false, false, false, false}},
      {"empty whitelist: blacklist decides",
       policy(true, {}, true, {"notepad"}),
       {true, false, false, false, false}},
      {"blacklist only",
       policy(false, {"explorer"}, true, {"notepad.exe"}),
       {true, false, false, false, false}},
      {"both disabled", policy(false, {"explorer"}, false, {"notepad"}), {true, true, true, true, true}},
      {"both empty", policy(true, {}, true, {}), {true, true, true, true, true}},
  };
  const WindowHandle handles[] = {explorer, notepad, no_pid, unreadable, desktop};
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < std::size(handles); ++i) {
      EXPECT_EQ(is_window_operation_allowed(c.policy, handles[i]), c.allowed[i]) << c.name << " window " << i;
    }
  }
  EXPECT_EQ(window_process_in_list(notepad, {"notepad"}, lookup), true);
  EXPECT_EQ(window_process_in_list(explorer, {"notepad"}, lookup), false);
  EXPECT_EQ(window_process_in_list(unreadable, {"notepad"}, lookup), std::nullopt);
}

TEST(WindowPolicy, InvisibleCharactersAndErrorTexts) {
  EXPECT_EQ(strip_invisible_chars("a\u200Bb\u00AD\u200C\u200D\u2060\uFEFFc"), "abc");
  EXPECT_EQ(strip_invisible_chars("记事本 \xff"), "记事本 \xff");
  EXPECT_EQ(win32_error_text(100000), "未知错误 (无法获取错误描述)");
  EXPECT_EQ(win32_error_text(2), "No such file or directory");
  EXPECT_EQ(win32_error_text(Error(ErrorCode::Io, "BadWindow (invalid Window parameter)")),
            "BadWindow (invalid Window parameter)");
}

TEST(WindowPolicy, ResizeReportsTheWindowAfterTheMoveOrTheFailure) {
  FakeWindowSystem ws;
  WindowHandle h = ws.add(window("Editor", {0, 0, 300, 200}));
  WindowOperationResult moved = resize_window(build_window_info(h, 1920, 1080), 10, 20, 800, 600, 1920, 1080);
  EXPECT_TRUE(moved.success);
  EXPECT_EQ(moved.operation, "resize");
  ASSERT_EQ(moved.windows.size(), 1u);
  EXPECT_EQ(moved.windows[0].rect, (WindowRect{10, 20, 810, 620}));
  EXPECT_EQ(ws.calls().back(), fmt::format("move {} 10 20 810 620", h));

  WindowInfo gone{4242, "Gone", "", true, {1, 2, 3, 4}, WindowShowState::Normal};
  WindowOperationResult failed = resize_window(gone, 0, 0, 10, 10, 1920, 1080);
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.windows, std::vector<WindowInfo>{gone});
  EXPECT_EQ(failed.message, "调整窗口大小失败 (错误代码: 0): BadWindow (invalid Window parameter)");
}

// The snapshot lookups over the process-wide desktop manager.
struct Desktop {
  FakeWindowSystem ws;
  platform::FakeAccessibility a11y;
  platform::FakeScreen screen{1920, 1080, {platform::MonitorInfo{"A", {0, 0, 1920, 1080}, true}}};
  Desktop() {
    uia::get_desktop_manager()->set_process_name_lookup(
        [](std::uint32_t) -> Result<std::string> { return std::string("app"); });
    uia::get_desktop_manager()->clear_all_caches();
  }
  ~Desktop() {
    uia::get_desktop_manager()->set_process_name_lookup(nullptr);
    uia::get_desktop_manager()->clear_all_caches();
  }
};

TEST(WindowPolicy, EnhancedNameLookup) {
  Desktop d;
  d.ws.add(window("Report\u200B", {0, 0, 400, 300}, 5));
  d.ws.add(window("News - Mozilla Firefox", {0, 0, 400, 300}, 5));
  d.ws.add(window("Mozilla", {0, 0, 400, 300}, 5));
  FakeWindow hidden = window("Hidden tool", {0, 0, 400, 300}, 5);
  hidden.visible = false;
  d.ws.add(hidden);

  auto all = get_all_windows(1920, 1080);
  ASSERT_TRUE(all);
  ASSERT_GE(all->size(), 3u);

  struct Case {
    const char* name;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"Report\u200B", "Report\u200B"},               // byte for byte
      {"Report", "Report\u200B"},                     // invisible characters stripped
      {"mozilla FIREFOX", "News - Mozilla Firefox"},  // browser name in any case
      {"Mozilla", "Mozilla"},                         // a shorter word: exact title only
      {"Hidden tool", "Hidden tool"},                 // left out of the snapshot, found by title
      {"Nothing like it", std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = find_window_by_enhance_name(c.name);
    ASSERT_TRUE(found) << c.name;
    if (!c.found) {
      EXPECT_FALSE(*found) << c.name;
      continue;
    }
    ASSERT_TRUE(*found) << c.name;
    EXPECT_EQ((*found)->title, *c.found) << c.name;
  }
}

}  // namespace
}  // namespace torvik::tools::windows
