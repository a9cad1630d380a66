#include <tuple>

#include <gtest/gtest.h>

#include "platform/input.h"
#include "platform/window_system.h"
#include "support/desktop_session.h"
#include "support/log_capture.h"
#include "uia/desktop_manager.h"
#include "uia/element_finder.h"
#include "uia/element_position.h"
#include "uia/ui_engine.h"

namespace torvik::uia {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

// The element with accessible id `id`, once the toolkit has published it.
std::optional<ElementSearchResult> wait_for_id(UiEngine& engine, const std::string& id) {
  std::optional<ElementSearchResult> found;
  wait_until(
      [&] {
        auto result = engine.find_element_by_selector(selector::ByAutomationId{id});
        if (!result || !result->element) return false;
        found = std::move(*result);
        return true;
      },
      30s);
  return found;
}

// A point belongs to an element when the toolkit places the element (or
// one inside it) there: the button's centre does, the label's does not.
TEST(UiEngineX11Test, APointIsAimedAtAnElementWhenTheToolkitPlacesItThere) {
  JUVO_START_DESKTOP_SESSION(session);
  auto engine = new_ui_engine();
  ASSERT_TRUE(engine) << engine.error().to_string();
  auto button = wait_for_id(**engine, "press_button");
  auto label = wait_for_id(**engine, "label");
  ASSERT_TRUE(button && label);
  const auto runtime_id = button->element->real_element->extras.runtime_id;
  ASSERT_TRUE(runtime_id);
  auto centre = [](const ElementRect& r) { return std::pair{r.x + r.width / 2, r.y + r.height / 2}; };
  const auto [bx, by] = centre(button->element->info.bounding_rect);
  const auto [lx, ly] = centre(label->element->info.bounding_rect);
  const std::string name = button->element->info.name;
  // Once the window manager has placed the window where the toolkit says.
  EXPECT_TRUE(wait_until([&] { return press_check(*runtime_id, name)(bx, by, PressTurn::First).has_value(); }, 30s));
  // Another label, or a point the element does not cover, is another
  // element than the one matched.
  for (auto [label_text, x, y] : {std::tuple{name, lx, ly}, std::tuple{std::string("Other"), bx, by}}) {
    auto elsewhere = press_check(*runtime_id, label_text)(x, y, PressTurn::First);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().code(), ErrorCode::NotFound);
    EXPECT_EQ(elsewhere.error().message(), gone_or_changed_text(label_text));
  }
  // An id that names no object any more is an element gone.
  std::vector<std::int32_t> gone = *runtime_id;
  gone[1] = 0x7ffffff0;
  auto none = press_check(gone, name)(bx, by, PressTurn::First);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), ErrorCode::NotFound);
  // The element as it was matched, at its centre, in a snapshot read now.
  auto app = read_application(static_cast<std::uint32_t>((*runtime_id)[0]));
  ASSERT_TRUE(app);
  const auto index = object_with_runtime_id(**app, *runtime_id);
  ASSERT_TRUE(index);
  EXPECT_TRUE(confirm_press_target(**app, *index, name, bx, by));
}

TEST(UiEngineX11Test, FindByIdAndRuntimeIdThenInvokeAndCentreClicks) {
  JUVO_START_DESKTOP_SESSION(session);
  auto engine = new_ui_engine();
  ASSERT_TRUE(engine) << engine.error().to_string();
  auto button = wait_for_id(**engine, "press_button");
  ASSERT_TRUE(button) << "the fixture's button was not found by its accessible id";
  EXPECT_FLOAT_EQ(button->confidence, 0.98f);
  EXPECT_EQ(button->element->info.control_type, "Button");
  // Where the fixture has its button, once the window manager has placed
  // the window (it may move it after the button was published).
  EXPECT_TRUE(wait_until(
      [&] {
        auto where = session->fixture_widget("press_button");
        auto found = (*engine)->find_element_by_selector(selector::ByAutomationId{"press_button"});
        return where && found && found->element && found->element->info.bounding_rect.x == where->x &&
               found->element->info.bounding_rect.y == where->y;
      },
      30s));

  // The same control by its runtime id.
  ASSERT_TRUE(button->element->real_element);
  const auto runtime_id = button->element->real_element->extras.runtime_id;
  ASSERT_TRUE(runtime_id);
  auto by_runtime = (*engine)->find_element_by_selector(selector::ByRuntimeID{*runtime_id});
  ASSERT_TRUE(by_runtime && by_runtime->element);
  EXPECT_EQ(by_runtime->element->info.automation_id, "press_button");
  EXPECT_FLOAT_EQ(by_runtime->confidence, 1.0f);

  // The button's click action fires its callback.
  testing::LogCapture invoke_log;
  auto invoked = (*engine)->invoke_click(*button->element);
  ASSERT_TRUE(invoked) << invoked.error().to_string();
  EXPECT_TRUE(invoke_log.messages(log::Level::Warn).empty()) << invoke_log.messages(log::Level::Warn).front();
  EXPECT_EQ(*invoked, "🎯 UIAutomation invoke点击成功: press_button");
  EXPECT_TRUE(session->fixture_lines().wait_for_prefix("clicked press_button", 30s))
      << session->fixture_lines().transcript();

  // The label has no click action: one warn line, then a click at its centre.
  auto label = wait_for_id(**engine, "label");
  ASSERT_TRUE(label);
  testing::LogCapture log;
  auto clicked = (*engine)->invoke_click(*label->element);
  ASSERT_TRUE(clicked) << clicked.error().to_string();
  EXPECT_TRUE(clicked->starts_with("UIAutomation invoke失败，回退到坐标点击成功: label @(")) << *clicked;
  auto warns = log.messages(log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], "UIAutomation invoke失败，回退到坐标点击: Element does not support Invoke pattern");
  const ElementRect& r = label->element->info.bounding_rect;
  auto cursor = platform::input_device().cursor_position();
  ASSERT_TRUE(cursor);
  EXPECT_EQ(*cursor, (platform::CursorPosition{r.x + r.width / 2, r.y + r.height / 2}));
}

TEST(UiEngineX11Test, IndexAndLayeredLookupOnTheFixture) {
  JUVO_START_DESKTOP_SESSION(session, testing::DesktopSessionOptions::fixture_with({"--second"}));
  auto engine = new_ui_engine();
  ASSERT_TRUE(engine) << engine.error().to_string();
  ASSERT_TRUE(wait_for_id(**engine, "second_button"));
  ASSERT_TRUE(wait_for_id(**engine, "press_button"));
  platform::WindowSystem& ws = platform::window_system();
  auto main_window = ws.find_by_title("Juvo Fixture");
  auto second_window = ws.find_by_title("Juvo Fixture Second");
  ASSERT_TRUE(main_window && second_window);
  ASSERT_TRUE(wait_until([&] {
    (void)ws.activate(*second_window);
    return ws.foreground_window() == second_window;
  }));

  // The button's index in a fresh scan, counted as the lookup counts.
  auto manager = get_desktop_manager();
  manager->clear_all_caches();
  std::uint64_t index = 0;
  std::uint64_t count = 0;
  for (const WindowAnalysis& window : manager->get_desktop_state().windows) {
    for (const DesktopElement& e : window.interactive_elements) {
      ++count;
      if (e.automation_id == "press_button") index = count;
    }
  }
  ASSERT_NE(index, 0u) << "the scan did not list the fixture's button";

  ClickLookupTool tool{*engine, new_element_finder(*engine, nullptr), true};
  auto where = session->fixture_widget("press_button");
  ASSERT_TRUE(where);
  auto point = find_element_position(tool, "[" + std::to_string(index) + "]", std::nullopt);
  ASSERT_TRUE(point) << point.error().message();
  // The accessible extents' right edge is inclusive: the width is one more.
  EXPECT_EQ(point->x, where->x + (where->width + 1) / 2);
  EXPECT_EQ(point->y, where->y + (where->height + 1) / 2);
  ASSERT_TRUE(point->runtime_id);
  EXPECT_TRUE(wait_until([&] { return ws.foreground_window() == main_window; }, 30s));

  // A label found by exact text in the windows of the named application.
  ASSERT_TRUE(wait_until([&] {
    (void)ws.activate(*second_window);
    return ws.foreground_window() == second_window;
  }));
  auto label = find_element_position(tool, "label", std::string("juvo fixture"));
  ASSERT_TRUE(label) << label.error().message();
  auto by_id = (*engine)->find_element_by_selector(selector::ByAutomationId{"label"});
  ASSERT_TRUE(by_id && by_id->element);
  const ElementRect& r = by_id->element->info.bounding_rect;
  EXPECT_EQ(label->x, r.x + r.width / 2);
  EXPECT_EQ(label->y, r.y + r.height / 2);
  EXPECT_TRUE(wait_until([&] { return ws.foreground_window() == main_window; }, 30s));
}

}  // namespace
}  // namespace torvik::uia
