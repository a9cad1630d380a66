#include "tools/windows/windows_scrape.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake/accessibility_fake.h"
#include "platform/fake/screen_fake.h"
#include "platform/fake/window_system_fake.h"
#include "support/recording_renderer.h"
#include "support/temp_home.h"
#include "tools/file/file_tool.h"
#include "tools/security/path_validator.h"
#include "uia/png_decode.h"

namespace torvik::tools::windows {
namespace {

using platform::FakeScreen;
using platform::MonitorInfo;
using platform::WindowHandle;
using uia::DesktopElement;
using uia::DesktopState;
using uia::UiControlKind;
using uia::WindowAnalysis;

DesktopElement element(std::string name, UiControlKind kind, uia::ScreenRect rect, bool enabled = true) {
  DesktopElement e;
  e.name = std::move(name);
  e.kind = kind;
  e.left = rect.left;
  e.top = rect.top;
  e.right = rect.right;
  e.bottom = rect.bottom;
  e.width = rect.right - rect.left;
  e.height = rect.bottom - rect.top;
  e.is_enabled = enabled;
  e.is_visible = true;
  return e;
}

WindowAnalysis window(std::string title, std::vector<DesktopElement> interactive, WindowHandle hwnd,
                      uia::WindowState state = uia::WindowState::Normal) {
  WindowAnalysis w;
  w.title = std::move(title);
  w.hwnd = hwnd;
  w.state = state;
  w.interactive_elements = std::move(interactive);
  return w;
}

// Two editors and a player: 2 + 1 + 0 interactive elements.
DesktopState sample_state() {
  DesktopState state;
  DesktopElement save = element("保存", UiControlKind::Button, {10, 10, 60, 30});
  save.document_text = "line \"one\"";
  DesktopElement unnamed = element("  ", UiControlKind::Button, {70, 10, 120, 30}, false);
  WindowAnalysis editor = window("Editor - notes.txt", {save, unnamed}, 11, uia::WindowState::Maximized);
  DesktopElement title = element("Hello", UiControlKind::Text, {0, 0, 10, 10});
  DesktopElement blank = element(" ", UiControlKind::Text, {0, 0, 10, 10});
  DesktopElement unknown = element("Unknown", UiControlKind::Text, {0, 0, 10, 10});
  editor.text_elements = {title, blank, unknown};
  editor.ui_tree.push_back(uia::UiTreeNode{save, {}, 0});
  WindowAnalysis second =
      window("Editor - todo.txt", {element("Open", UiControlKind::MenuItem, {5, 5, 50, 25})}, 12);
  second.ui_tree.push_back(uia::UiTreeNode{second.interactive_elements[0], {}, 0});
  state.windows = {editor, second, window("Player", {}, 13)};
  state.active_window = state.windows[1];
  return state;
}

TEST(WindowsScrape, ElementListsWithAndWithoutATarget) {
  const DesktopState state = sample_state();
  auto all = format_element_list(state, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all,
            "\nEditor - notes.txt\n"
            "  [1]  保存 - Button enabled\n"
            "  [2]  Button - Button disabled\n"
            "\nEditor - todo.txt\n"
            "  [3]  Open - MenuItem enabled\n"
            "\nPlayer\n");

  auto one = format_element_list(state, std::string("EDITOR"));  // the first match only
  ASSERT_TRUE(one);
  EXPECT_EQ(*one,
            "Window: Editor - notes.txt\n"
            "  [1] 保存 - Button (enabled) docuemnt_text:\"line \\\"one\\\"\"\n"
            "  [2] Button - Button (disabled) docuemnt_text:\"\"\n"
            "  Hello\n");
  auto second = format_element_list(state, std::string("todo"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->starts_with("Window: Editor - todo.txt\n  [1] Open - MenuItem"));

  auto none = format_element_list(state, std::string("Paint"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "未找到目标窗口: Paint");
}

TEST(WindowsScrape, MethodNames) {
  EXPECT_EQ(parse_scrape_method(std::nullopt), ScrapeMethod::Smart);
  EXPECT_EQ(parse_scrape_method("SMART"), ScrapeMethod::Smart);
  EXPECT_EQ(parse_scrape_method("Text"), ScrapeMethod::Text);
  EXPECT_EQ(parse_scrape_method("annotated"), ScrapeMethod::Annotated);
  EXPECT_EQ(parse_scrape_method("screenshot"), ScrapeMethod::Screenshot);
  EXPECT_EQ(parse_scrape_method("png"), ScrapeMethod::Both);
}

// A tool over a given desktop state (or its error) and a fake screen.
struct Scrape {
  testing::TempHome home;
  FakeScreen screen{800, 600, {MonitorInfo{"A", {0, 0, 800, 600}, true}}, {40, 40, 40}};
  Result<DesktopState> state = sample_state();

  WindowsScrapeTool tool(bool coordinate_mode) {
    return WindowsScrapeTool(home.work().string(), coordinate_mode, [this] { return state; });
  }
  ToolResult run(const WindowsScrapeTool& t, json::Json params) {
    auto result = t.execute(params, {});
    EXPECT_TRUE(result) << result.error().to_string();
    return result ? *result : ToolResult{};
  }
};

TEST(WindowsScrape, SmartFaces) {
  Scrape s;
  // A visual model reads the screenshot itself.
  ToolResult visual = s.run(s.tool(true), json::Json::object());
  EXPECT_TRUE(visual.success);
  EXPECT_EQ(visual.content,
            "智能标注截图完成 target:None\n请根据截图定位需要操作的区域，使用 x,y 控制click scroll的位置");
  ASSERT_TRUE(visual.media_content);
  EXPECT_EQ(visual.media_content->mime_type, "image/png");
  EXPECT_EQ(visual.media_content->description, "以下是桌面截图");
  auto decoded = uia::decode_png(visual.media_content->data);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 800u);

  ToolResult targeted = s.run(s.tool(true), {{"target", "todo"}});
  EXPECT_TRUE(targeted.content.starts_with("智能标注截图完成 target:Some(\"todo\")\n"));

  // Without one: the tree of the first normal window, the active window named.
  WindowsScrapeTool tree_tool = s.tool(false);
  ToolResult tree = s.run(tree_tool, {{"method", "smart"}});
  EXPECT_TRUE(tree.success);
  EXPECT_EQ(
      tree.content,
      "智能标注截图完成 target:None\n元素列表:\n"
      "当前Active窗口为:Editor - todo.txt\n\n"
      "🦙 **Editor - todo.txt** (active)\n"
      "界面UIAutomation树:\n格式: ControlType - name - runtime_id(int array) - document_text\n"
      "MenuItem - Open -  - \n"
      "\n💡 **使用提示**: 在元素存在runtimeid的情况下，使用runtimeid点击可以避免同名元素点击不准确 例如: "
      "windows-click runtimeid:[x,x,x,x]\n使用元素名称点击特定功能，例如: 'click element \"新建\"' 或 'click "
      "element \"空白文档\"'。避免点击系统UI元素（如最小化、最大化、关闭按钮）");
  EXPECT_TRUE(tree.media_content);

  ToolResult notes = s.run(tree_tool, {{"target", "NOTES"}});
  EXPECT_NE(notes.content.find("🦙 **Editor - notes.txt** \n"), std::string::npos);
  EXPECT_NE(notes.content.find("Button - 保存 -  - \"line \\\"one\\\"\""), std::string::npos);

  ToolResult missing = s.run(tree_tool, {{"target", "Nothing"}});
  EXPECT_NE(missing.content.find("⚠️ **注意**: 未检测到可交互元素"), std::string::npos);

  s.state = fail(ErrorCode::Unavailable, "no accessibility bus");
  ToolResult failed = s.run(tree_tool, json::Json::object());
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.display_content, "Error: 智能标注截图失败: no accessibility bus");
}

TEST(WindowsScrape, TextScreenshotAndBoth) {
  Scrape s;
  WindowsScrapeTool tool = s.tool(false);
  ToolResult text = s.run(tool, {{"method", "text"}});
  EXPECT_TRUE(text.success);
  EXPECT_TRUE(text.content.starts_with("\nEditor - notes.txt\n  [1]  保存"));
  EXPECT_FALSE(text.media_content);

  ToolResult shot = s.run(tool, {{"method", "screenshot"}});
  EXPECT_TRUE(shot.content.starts_with("📸 截图完成\n📊 截图大小: "));
  EXPECT_FALSE(shot.media_content);

  ToolResult both = s.run(tool, {{"method", "png"}, {"target", "todo"}});
  EXPECT_TRUE(both.success);
  EXPECT_NE(both.content.find(" bytes)\n\n文本提取完成:\n\nWindow: Editor - todo.txt\n"), std::string::npos);

  // Only the capture fails: still a success, the failure a part of it.
  s.screen.fail_captures(Error(ErrorCode::Unavailable, "display gone"));
  ToolResult half = s.run(tool, {{"method", "both"}});
  EXPECT_TRUE(half.success);
  EXPECT_TRUE(half.content.starts_with("截图失败: "));

  // Nothing could be read at all: a tool error with both parts.
  s.state = fail(ErrorCode::Unavailable, "no accessibility bus");
  ToolResult nothing = s.run(tool, {{"method", "both"}});
  EXPECT_FALSE(nothing.success);
  EXPECT_TRUE(nothing.display_content.starts_with("Error: 截图失败: ")) << nothing.display_content;
  EXPECT_TRUE(nothing.display_content.ends_with("\n\n文本提取失败: no accessibility bus"));

  ToolResult no_text = s.run(tool, {{"method", "text"}});
  EXPECT_EQ(no_text.display_content, "Error: 文本提取失败: no accessibility bus");
  ToolResult no_shot = s.run(tool, {{"method", "screenshot"}});
  EXPECT_TRUE(no_shot.display_content.starts_with("Error: 截图失败: "));
}

TEST(WindowsScrape, LabelGeometry) {
  uia::ScreenCapture image;
  image.width = 200;
  image.height = 120;
  image.data.assign(200u * 120u * 4u, 0);
  const AnnotationItem item{"12", 60, 50, 160, 100, {255, 0, 0}};
  draw_annotation(image, item, AnnotationStyle{});
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    auto p = uia::pixel_at(image, x, y);
    return std::array<std::uint8_t, 3>{p[0], p[1], p[2]};
  };
  using Rgb = std::array<std::uint8_t, 3>;
  const Rgb red{255, 0, 0}, yellow{255, 255, 0}, black{0, 0, 0};
  // The box: two-pixel bands, ranges ending before right and bottom.
  EXPECT_EQ(at(60, 50), red);
  EXPECT_EQ(at(159, 51), red);
  EXPECT_EQ(at(100, 52), black);  // inside the box, untouched
  EXPECT_EQ(at(100, 98), red);
  EXPECT_EQ(at(100, 100), black);
  EXPECT_EQ(at(61, 75), red);
  EXPECT_EQ(at(158, 75), red);
  // The background: 24 wide (8 per character and 4 each side), rows 26..45.
  EXPECT_EQ(at(136, 26), yellow);
  EXPECT_EQ(at(135, 26), black);
  EXPECT_EQ(at(159, 45), yellow);
  EXPECT_EQ(at(159, 46), black);
  EXPECT_EQ(at(136, 25), black);
  // Two glyph blocks of 5 x 8: columns 140-144 and 146-150 of rows 30..37.
  for (std::uint32_t x = 140; x <= 150; ++x) {
    const Rgb expected = x == 145 ? yellow : black;
    EXPECT_EQ(at(x, 30), expected) << x;
    EXPECT_EQ(at(x, 37), expected) << x;
  }
  EXPECT_EQ(at(151, 30), yellow);
  EXPECT_EQ(at(140, 29), yellow);
  EXPECT_EQ(at(140, 38), yellow);

  // A box at the image's corner is clipped, never written outside.
  draw_annotation(image, AnnotationItem{"7", -10, -10, 5, 5, {0, 255, 0}}, AnnotationStyle{});
  EXPECT_EQ(at(4, 0), (Rgb{0, 255, 0}));
  EXPECT_EQ(at(0, 3), (Rgb{0, 255, 0}));
}

TEST(WindowsScrape, AnnotationItemsSkipWhatCannotBeSeen) {
  std::vector<DesktopElement> elements = {
      element("First", UiControlKind::Button, {100, 100, 150, 120}),
      element("", UiControlKind::Button, {100, 100, 150, 120}),  // no name
      element("Disabled", UiControlKind::Button, {100, 100, 150, 120}, false),
      element("Tiny", UiControlKind::Button, {100, 100, 102, 105}),  // area 10
      element("Flat", UiControlKind::Button, {100, 100, 150, 100}),  // height 0
      element("Last", UiControlKind::Button, {300, 200, 340, 230}),
  };
  elements[5].is_visible = true;
  auto items = build_annotation_items(elements, 100, 50);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].label, "0");  // [1] of the list carries 0
  EXPECT_EQ(items[1].label, "5");  // skipped elements use up their positions
  EXPECT_EQ(items[1].left, 200);
  EXPECT_EQ(items[1].top, 150);
  EXPECT_EQ(items[1].right, 240);
}

// A save that waits for another writer of its folder says so and ends at
// the user's stop, nothing written; once the other writer is done it saves.
TEST(WindowsScrape, ASaveWaitingForAnotherWriterEndsAtTheStop) {
  testing::TempHome home;
  std::filesystem::create_directories(home.work() / "shots");
  WindowsScrapeTool tool(home.work().string(), false,
                         []() -> Result<DesktopState> { return DesktopState{}; });
  const std::vector<std::uint8_t> png = {1, 2, 3};
  auto checked = security::check_path(home.work(), "shots/a.png");
  ASSERT_TRUE(checked) << checked.error().message();
  testing::DisplayCapture shown;
  {
    // Another writer of this process holds the folder.
    auto held = file::CheckedTarget(*checked).lock_writers("");
    ASSERT_TRUE(held && *held);
    std::stop_source stop;
    std::jthread stopper([&](std::stop_token done) {
      while (!done.stop_requested() && shown->lines().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      stop.request_stop();
    });
    auto saved = tool.save_screenshot(png, "shots/a.png", stop.get_token());
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().is(ErrorCode::Aborted)) << saved.error().message();
    ASSERT_FALSE(shown->lines().empty());
    EXPECT_NE(shown->lines().front().find("另一个 juvo 正在写入"), std::string::npos)
        << shown->lines().front();
    EXPECT_FALSE(std::filesystem::exists(home.work() / "shots/a.png"));
  }
  auto saved = tool.save_screenshot(png, "shots/a.png", {});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, "📸 截图已保存到: shots/a.png");
  EXPECT_EQ(testing::read_file(home.work() / "shots/a.png"), std::string("\x01\x02\x03"));
}

TEST(WindowsScrape, AnnotatedScreenshotOfAPrimaryMonitorAwayFromTheOrigin) {
  testing::TempHome home;
  platform::FakeWindowSystem ws;
  platform::FakeAccessibility a11y;
  FakeScreen screen(
      1000, 700,
      {MonitorInfo{"left", {0, 0, 200, 700}, false}, MonitorInfo{"main", {200, 100, 1000, 700}, true}},
      {40, 40, 40});
  DesktopState state;
  state.windows = {window("Dialog", {element("OK", UiControlKind::Button, {300, 300, 400, 350})}, 21)};
  WindowsScrapeTool tool(home.work().string(), false, [&]() -> Result<DesktopState> { return state; });

  auto run = [&](json::Json params) {
    auto result = tool.execute(params, {});
    EXPECT_TRUE(result) << result.error().to_string();
    return result ? *result : ToolResult{};
  };
  ToolResult saved = run({{"method", "annotated"}, {"save_path", "shots/new/a.png"}});
  ASSERT_TRUE(saved.success) << saved.display_content;
  EXPECT_FALSE(saved.media_content);
  EXPECT_TRUE(saved.content.starts_with("🎯 标注截图完成 ("));
  EXPECT_TRUE(saved.content.ends_with(" bytes)\n📸 截图已保存到: shots/new/a.png")) << saved.content;
  EXPECT_EQ(screen.calls().back(), "capture 200 100 800 600");

  auto image = uia::decode_png(
      std::vector<std::uint8_t>(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(
                                    home.work() / "shots/new/a.png", std::ios::binary)),
                                {}));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 800u);
  EXPECT_EQ(image->height, 600u);
  // The element at (300, 300) of the screen is boxed at (100, 200) of the capture.
  auto rgb = [&](std::uint32_t x, std::uint32_t y) {
    auto p = uia::pixel_at(*image, x, y);
    return std::array<std::uint8_t, 3>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(rgb(101, 210), rgb(198, 240));  // the box's edges share one colour
  EXPECT_EQ(rgb(150, 225), (std::array<std::uint8_t, 3>{40, 40, 40}));
  EXPECT_EQ(rgb(185, 180), (std::array<std::uint8_t, 3>{255, 255, 0}));  // label "0" background
  EXPECT_EQ(rgb(190, 183), (std::array<std::uint8_t, 3>{0, 0, 0}));      // its glyph

  // Saving again replaces the file; a path outside the working directory is
  // refused before any folder is made, and the call still succeeds.
  EXPECT_TRUE(run({{"method", "annotated"}, {"save_path", "shots/new/a.png"}}).success);
  ToolResult refused = run({{"method", "screenshot"}, {"save_path", "../elsewhere/b.png"}});
  EXPECT_TRUE(refused.success);
  EXPECT_NE(refused.content.find("\n⚠️ 保存失败: Path '"), std::string::npos) << refused.content;
  EXPECT_NE(refused.content.find("outside the working directory"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home.root() / "elsewhere"));

  ToolResult tree = run({{"method", "smart"}, {"save_path", "shots/../../escape.png"}});
  EXPECT_NE(tree.content.find("\n⚠️ 保存失败: "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home.root() / "escape.png"));
}

}  // namespace
}  // namespace torvik::tools::windows
