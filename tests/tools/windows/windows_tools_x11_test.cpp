// The click and scrape tools on a real X session with the GTK fixture: the
// fixture reports every press it receives, so the tests see where a click
// landed and that a refused one never arrived.

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/input.h"
#include "platform/window_system.h"
#include "support/desktop_session.h"
#include "support/temp_home.h"
#include "tools/windows/windows_click.h"
#include "tools/windows/windows_scrape.h"
#include "tools/windows/windows_scroll.h"
#include "tools/windows/windows_type.h"
#include "uia/desktop_manager.h"
#include "uia/element_finder.h"
#include "uia/png_decode.h"

namespace torvik::tools::windows {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

// The fixture's window and the name of its process.
struct FixtureWindow {
  WindowHandle window = 0;
  std::string process;
};

std::optional<FixtureWindow> fixture_window() {
  std::optional<WindowHandle> hwnd;
  if (!wait_until(
          [&] { return (hwnd = platform::window_system().find_by_title("Juvo Fixture")).has_value(); })) {
    return std::nullopt;
  }
  auto pid = platform::window_system().window_pid(*hwnd);
  if (!pid) return std::nullopt;
  auto name = platform::get_process_name(*pid);
  if (!name) return std::nullopt;
  return FixtureWindow{*hwnd, *name};
}

// A click tool that may act only in the fixture's windows.
std::shared_ptr<WindowsClickTool> fixture_click_tool(const std::string& process) {
  WindowPolicy policy;
  policy.whitelist.enabled = true;
  policy.whitelist.processes = {process};
  auto tool = create_windows_click_tool(policy);
  EXPECT_TRUE(tool) << tool.error().to_string();
  return tool ? *tool : nullptr;
}

// Thousandths of the 1920 x 1080 screen that map onto (x, y).
json::Json thousandths(std::int32_t x, std::int32_t y) {
  return {(x * 1000 + 1919) / 1920, (y * 1000 + 1079) / 1080};
}

TEST(WindowsToolsX11, CoordinateClicksLandAtTheMappedPixelOrNowhere) {
  JUVO_START_DESKTOP_SESSION(session);
  auto fixture = fixture_window();
  ASSERT_TRUE(fixture);
  auto drawing = session->fixture_widget("drawing");
  ASSERT_TRUE(drawing);
  auto tool = fixture_click_tool(fixture->process);
  ASSERT_TRUE(tool);

  const json::Json point = thousandths(drawing->centre_x(), drawing->centre_y());
  const PixelPoint pixel =
      normalized_to_monitor_pixel(point[0].get<std::int64_t>(), point[1].get<std::int64_t>());
  const std::string at = fmt::format(" {} {}", pixel.x, pixel.y);
  struct Case {
    const char* click_type;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"left", {"press 1" + at, "release 1" + at}},
      {"right", {"press 3" + at, "release 3" + at}},
      {"double", {"press 1" + at, "release 1" + at, "press 1" + at, "release 1" + at}},
  };
  for (const Case& c : cases) {
    auto result = tool->execute({{"coordinate", point}, {"click_type", c.click_type}}, {});
    ASSERT_TRUE(result) << result.error().to_string();
    ASSERT_TRUE(result->success) << result->display_content;
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(session->fixture_lines().wait_for([&](std::string_view l) { return l == line; }, 30s))
          << c.click_type << ": " << line << "\n"
          << session->fixture_lines().transcript();
    }
  }

  // An unpermitted window at the right edge of the screen.
  auto plain = session->create_plain_window("Unpermitted", {});
  ASSERT_TRUE(plain) << plain.error().to_string();
  ASSERT_TRUE(platform::window_system().move_resize(plain->window, {1600, 300, 1920, 800}));
  ASSERT_TRUE(
      wait_until([&] { return platform::window_system().window_from_point(1919, 540) == plain->window; }));

  auto before = platform::input_device().cursor_position();
  ASSERT_TRUE(before);
  const char* refusal =
      "Error: 坐标点击失败: 点击坐标不在应用中，请尝试其他位置或重新使用 windows-scrape 确认目标元素";
  // The far edge (1000) is the edge's last pixel, in the unpermitted window.
  for (json::Json refused : {json::Json{1000, 500}, json::Json{900, 300}, json::Json{10, 990}}) {
    auto result = tool->execute({{"coordinate", refused}}, {});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->display_content, refusal) << refused.dump();
  }
  // Beyond the edge is no place on the screen.
  auto beyond = tool->execute({{"coordinate", {1500, 500}}}, {});
  ASSERT_TRUE(beyond);
  EXPECT_EQ(
      beyond->display_content,
      "Error: 坐标点击失败: 坐标 (2880, 540) 不在任何屏幕上，请使用 windows-scrape 确认屏幕范围后重新选择位置");
  // Nothing was sent: the pointer stayed where the last click left it.
  auto after = platform::input_device().cursor_position();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
  EXPECT_FALSE(
      session->fixture_lines().wait_for([](std::string_view l) { return l.starts_with("press"); }, 300ms));
}

// The fixture's element with accessible id `id` as the desktop scan sees
// it, once its accessible name is the one the fixture gives it (its id; the
// toolkit first reports a button's label).
std::optional<uia::DesktopElement> scanned_element(std::string_view id) {
  std::optional<uia::DesktopElement> out;
  wait_until(
      [&] {
        auto manager = uia::get_desktop_manager();
        manager->clear_all_caches();
        uia::DesktopState state = manager->get_desktop_state();
        for (const uia::WindowAnalysis& w : state.windows) {
          for (const uia::DesktopElement& e : uia::flatten_tree(w.ui_tree)) {
            if (e.automation_id == id && e.name == id && e.runtime_id) {
              out = e;
              return true;
            }
          }
        }
        return false;
      },
      30s);
  return out;
}

std::optional<uia::DesktopElement> scanned_button() { return scanned_element("press_button"); }

TEST(WindowsToolsX11, RuntimeIdAndElementClicksInvokeTheButton) {
  JUVO_START_DESKTOP_SESSION(session);
  auto fixture = fixture_window();
  ASSERT_TRUE(fixture);
  auto button = scanned_button();
  ASSERT_TRUE(button) << "the fixture's accessibility tree was not read";
  auto tool = fixture_click_tool(fixture->process);
  ASSERT_TRUE(tool);

  auto by_id = tool->execute({{"runtimeid", *button->runtime_id}}, {});
  ASSERT_TRUE(by_id) << by_id.error().to_string();
  EXPECT_TRUE(by_id->content.starts_with("invoke点击成功, (Button)")) << by_id->content;
  EXPECT_TRUE(session->fixture_lines().wait_for_prefix("clicked press_button", 30s))
      << session->fixture_lines().transcript();

  // The fixture names its widgets by their accessible ids.
  auto by_text = tool->execute({{"element", button->name}}, {});
  ASSERT_TRUE(by_text) << by_text.error().to_string();
  EXPECT_TRUE(by_text->success) << by_text->display_content << "\nbutton: " << button->name;
  EXPECT_TRUE(by_text->content.starts_with("✅ 成功点击元素 'press_button' 使用 ")) << by_text->content;
  EXPECT_TRUE(session->fixture_lines().wait_for_prefix("clicked press_button", 30s))
      << session->fixture_lines().transcript();
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(WindowsToolsX11, ScrapeListsTheFixtureAndSavesBelowTheWorkingDirectory) {
  JUVO_START_DESKTOP_SESSION(session);
  testing::TempHome home;
  auto fixture = fixture_window();
  ASSERT_TRUE(fixture);
  auto button = scanned_button();
  ASSERT_TRUE(button);
  WindowsScrapeTool tool(home.work().string(), false);

  const std::string line =
      fmt::format("Button - {} - [{}, {}]", button->name, (*button->runtime_id)[0], (*button->runtime_id)[1]);
  std::optional<ToolResult> smart;
  std::string last;
  ASSERT_TRUE(wait_until(
      [&] {
        uia::get_desktop_manager()->clear_all_caches();
        auto result = tool.execute({{"target", "Juvo Fixture"}}, {});
        if (result) last = result->content;
        if (!result || result->content.find(line) == std::string::npos) return false;
        smart = *result;
        return true;
      },
      30s))
      << line << "\n"
      << last;
  EXPECT_TRUE(smart->success);
  EXPECT_NE(smart->content.find("🦙 **Juvo Fixture**"), std::string::npos) << smart->content;
  ASSERT_TRUE(smart->media_content);
  auto png = uia::decode_png(smart->media_content->data);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 1920u);
  EXPECT_EQ(png->height, 1080u);

  auto annotated = tool.execute(
      {{"method", "annotated"}, {"target", "Juvo Fixture"}, {"save_path", "shots/fixture.png"}}, {});
  ASSERT_TRUE(annotated);
  EXPECT_TRUE(annotated->success) << annotated->display_content;
  EXPECT_NE(annotated->content.find("📸 截图已保存到: shots/fixture.png"), std::string::npos)
      << annotated->content;
  auto saved = uia::decode_png(read_bytes(home.work() / "shots" / "fixture.png"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->width, 1920u);
  // The button's label background sits above its box.
  auto label = uia::pixel_at(*saved, static_cast<std::uint32_t>(button->right - 2),
                             static_cast<std::uint32_t>(button->top - 10));
  EXPECT_EQ(label[0], 255);
  EXPECT_EQ(label[1], 255);
  EXPECT_EQ(label[2], 0);

  auto refused = tool.execute({{"method", "annotated"}, {"save_path", "../outside.png"}}, {});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->success);
  EXPECT_NE(refused->content.find("⚠️ 保存失败: Path '../outside.png'"), std::string::npos)
      << refused->content;
  EXPECT_FALSE(std::filesystem::exists(home.root() / "outside.png"));
}

TEST(WindowsToolsX11, AnEntryClickedByNameTakesTheTypedText) {
  JUVO_START_DESKTOP_SESSION(session);
  auto fixture = fixture_window();
  ASSERT_TRUE(fixture);
  auto& ws = platform::window_system();
  ASSERT_TRUE(ws.activate(fixture->window));
  ASSERT_TRUE(wait_until([&] { return ws.foreground_window() == fixture->window; }));
  // The button holds the keyboard focus when the entry is clicked.
  ASSERT_TRUE(session->send_to_fixture("focus press_button"));
  ASSERT_TRUE(session->fixture_lines().wait_for_prefix("focused press_button", 10s))
      << session->fixture_lines().transcript();
  ASSERT_TRUE(scanned_element("entry")) << "the fixture's accessibility tree was not read";
  auto click = fixture_click_tool(fixture->process);
  ASSERT_TRUE(click);

  auto clicked = click->execute({{"element", "entry"}}, {});
  ASSERT_TRUE(clicked) << clicked.error().to_string();
  EXPECT_TRUE(clicked->success) << clicked->display_content;
  EXPECT_TRUE(session->fixture_lines().wait_for_prefix("focused entry", 10s))
      << session->fixture_lines().transcript();

  auto type = create_windows_type_tool();
  auto typed = type->execute({{"text", "typed after a click"}}, {});
  ASSERT_TRUE(typed) << typed.error().to_string();
  EXPECT_TRUE(typed->success) << typed->display_content;
  // What the entry holds, whatever the tool answered.
  EXPECT_TRUE(session->fixture_lines().wait_for_prefix("entry typed after a click", 10s))
      << session->fixture_lines().transcript();
  EXPECT_EQ(session->fixture_lines().transcript().find("clicked press_button"), std::string::npos)
      << session->fixture_lines().transcript();
}

TEST(WindowsToolsX11, AListRowIsClickedByName) {
  JUVO_START_DESKTOP_SESSION(session, testing::DesktopSessionOptions::fixture_with({"--rows", "300"}));
  auto fixture = fixture_window();
  ASSERT_TRUE(fixture);
  // A row of the list box, which the toolkit's object cache leaves out.
  auto row = scanned_element("rows");
  ASSERT_TRUE(row);
  auto click = fixture_click_tool(fixture->process);
  ASSERT_TRUE(click);
  // The row goes by its label's text. (The click's fuzzy search takes the
  // first row that matches well enough: "Row 1" would match "Row 12".)
  auto clicked = click->execute({{"element", "Row 9"}}, {});
  ASSERT_TRUE(clicked) << clicked.error().to_string();
  EXPECT_TRUE(clicked->success) << clicked->display_content;
  EXPECT_TRUE(clicked->content.starts_with("✅ 成功点击元素 'Row 9' 使用 ")) << clicked->content;
  EXPECT_TRUE(session->fixture_lines().wait_for_prefix("row Row 9", 10s))
      << session->fixture_lines().transcript();
}

// The next scroll position the list window reports that differs from
// `from` (nullopt: none in 10 s).
std::optional<std::string> next_offset(testing::DesktopSession& session, const std::string& from) {
  auto line = session.fixture_lines().wait_for(
      [&](std::string_view l) { return l.starts_with("offset ") && l.substr(7) != from; }, 10s);
  if (!line) return std::nullopt;
  return line->substr(7);
}

TEST(WindowsToolsX11, ThreeWheelStepsMoveTheListAsThreeNotchesOfAMouse) {
  JUVO_START_DESKTOP_SESSION(session, testing::DesktopSessionOptions::fixture_with({"--rows", "300"}));
  auto rows = session->fixture_widget("rows");
  ASSERT_TRUE(rows);
  const platform::InputEvent over_list = platform::InputEvent::move(rows->centre_x(), rows->centre_y());
  ASSERT_TRUE(platform::input_device().send({&over_list, 1}));
  ASSERT_TRUE(session->send_to_fixture("offset"));
  ASSERT_TRUE(session->fixture_lines().wait_for([](std::string_view l) { return l == "offset 0.000"; }, 10s));

  // Three notches of a mouse wheel, each taken before the next.
  std::string mouse = "0.000";
  for (int notch = 0; notch < 3; ++notch) {
    ASSERT_TRUE(session->turn_wheel_notch(true));
    auto moved = next_offset(*session, mouse);
    ASSERT_TRUE(moved) << "notch " << notch << "\n" << session->fixture_lines().transcript();
    mouse = *moved;
  }
  ASSERT_TRUE(session->send_to_fixture("scrollto 0"));
  ASSERT_TRUE(session->fixture_lines().wait_for([](std::string_view l) { return l == "offset 0.000"; }, 10s));

  // The tool's three steps, at the pointer, in its default mode.
  auto scroll = create_windows_scroll_tool();
  ASSERT_TRUE(scroll) << scroll.error().to_string();
  auto scrolled = (*scroll)->execute({{"direction", "down"}, {"amount", 3}}, {});
  ASSERT_TRUE(scrolled) << scrolled.error().to_string();
  EXPECT_TRUE(scrolled->content.starts_with("✅ 滚动操作完成: Down 3 步骤 [")) << scrolled->content;
  EXPECT_TRUE(
      session->fixture_lines().wait_for([&](std::string_view l) { return l == "offset " + mouse; }, 10s))
      << "a mouse's three notches: " << mouse << "\n"
      << session->fixture_lines().transcript();
  // And no further.
  ASSERT_TRUE(session->send_to_fixture("offset"));
  auto settled = session->fixture_lines().wait_for_prefix("offset ", 10s);
  ASSERT_TRUE(settled);
  EXPECT_EQ(*settled, "offset " + mouse);
}

}  // namespace
}  // namespace torvik::tools::windows
