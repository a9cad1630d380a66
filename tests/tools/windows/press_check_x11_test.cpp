// The check before every press, on a real X session with the GTK fixture:
// an element found (by a fresh search, from the desktop cache, by its
// runtime id, by its index in the last reading) and then changed in the
// program (removed, replaced at its place, renamed, moved, disabled) is not
// pressed, whatever the click type and strategy (the accessible action,
// the click at its centre, a synthesized click of each type). The verdict is
// the fixture's own log: no button of the window saw a press or a click.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/window_system.h"
#include "support/desktop_session.h"
#include "tools/windows/windows_click.h"
#include "uia/desktop_manager.h"
#include "uia/element_position.h"
#include "uia/ui_engine.h"

namespace torvik::tools::windows {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

constexpr const char* kTitle = "Juvo Table";

enum class Source { Fresh, Cache, RuntimeId, Index };
enum class Change { Removed, Replaced, Renamed, Moved, Disabled };
enum class Press { Action, Centre, Left, Double, Right, Middle };

const char* name_of(Source s) {
  switch (s) {
    case Source::Fresh:
      return "fresh";
    case Source::Cache:
      return "cache";
    case Source::RuntimeId:
      return "runtimeid";
    case Source::Index:
      return "index";
  }
  return "?";
}
const char* name_of(Change c) {
  switch (c) {
    case Change::Removed:
      return "removed";
    case Change::Replaced:
      return "replaced";
    case Change::Renamed:
      return "renamed";
    case Change::Moved:
      return "moved";
    case Change::Disabled:
      return "disabled";
  }
  return "?";
}
const char* name_of(Press p) {
  switch (p) {
    case Press::Action:
      return "action";
    case Press::Centre:
      return "centre";
    case Press::Left:
      return "left";
    case Press::Double:
      return "double";
    case Press::Right:
      return "right";
    case Press::Middle:
      return "middle";
  }
  return "?";
}

constexpr Source kSources[] = {Source::Fresh, Source::Cache, Source::RuntimeId, Source::Index};
constexpr Press kPresses[] = {Press::Action, Press::Centre, Press::Left,
                              Press::Double, Press::Right,  Press::Middle};

// The label of the button of one case.
std::string label_of(Source s, Press p) { return fmt::format("T {} {}", name_of(s), name_of(p)); }

// The element as its source gives it: runtime id, label, point, and its
// live element (read by its id) for the strategies that take one.
struct Aim {
  std::vector<std::int32_t> runtime_id;
  std::string label;
  std::int32_t x = 0;
  std::int32_t y = 0;
  uia::ElementWrapper element;
};

std::optional<Aim> aim_from(Source source, const std::string& label, uia::UiEngine& engine,
                            const uia::ClickLookupTool& lookup) {
  std::optional<uia::ElementPosition> position;
  auto manager = uia::get_desktop_manager();
  if (source == Source::Fresh || source == Source::RuntimeId) {
    auto found = uia::find_element_position(lookup, label, std::string(kTitle));
    if (!found) return std::nullopt;
    position = *found;
  } else {
    // The desktop state, read fresh once: the cache the lookup keeps, and
    // the element list the index counts.
    manager->clear_all_caches();
    const uia::DesktopState state = manager->get_desktop_state();
    std::uint64_t n = 0;
    for (const uia::WindowAnalysis& window : state.windows) {
      for (const uia::DesktopElement& e : window.interactive_elements) {
        ++n;
        if (e.name != label || !e.runtime_id || position) continue;
        position = uia::ElementPosition{e.left + e.width / 2, e.top + e.height / 2, e.runtime_id, {}};
        position->label = e.name;
        if (source == Source::Index) {
          // The index counts a reading of its own: when the list changed
          // in between (a button laid out late), it names another element,
          // and the reading is taken again.
          auto by_index = uia::find_element_position(lookup, fmt::format("[{}]", n), std::nullopt);
          if (!by_index || by_index->label != label) return std::nullopt;
          position = *by_index;
        }
      }
    }
    if (!position) return std::nullopt;
  }
  if (!position->runtime_id) return std::nullopt;
  auto read = engine.find_element_by_selector(uia::selector::ByRuntimeID{*position->runtime_id});
  if (!read || !read->element) return std::nullopt;
  Aim aim{*position->runtime_id, position->label, position->x, position->y, *read->element};
  if (source == Source::RuntimeId) {
    // The label and place read by the id.
    const auto& r = read->element->info.bounding_rect;
    aim.label = read->element->info.name;
    aim.x = r.x + r.width / 2;
    aim.y = r.y + r.height / 2;
  }
  return aim;
}

// What one press gives: an error (nothing pressed) or a click result.
Status press(Press kind, const Aim& aim, uia::UiEngine& engine, const WindowsClickTool& tool) {
  auto as_status = [](const auto& result) -> Status {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  switch (kind) {
    case Press::Action:
      return as_status(engine.invoke_click(aim.element, aim.label));
    case Press::Centre:
      return as_status(engine.click_element_center(aim.element, aim.label));
    default:
      break;
  }
  const ClickType type = kind == Press::Left     ? ClickType::LeftSingle
                         : kind == Press::Double ? ClickType::LeftDouble
                         : kind == Press::Right  ? ClickType::RightSingle
                                                 : ClickType::MiddleSingle;
  auto clicked = tool.click_at_point(type, aim.x, aim.y, uia::press_check(aim.runtime_id, aim.label));
  if (!clicked) return std::unexpected(clicked.error());
  if (!clicked->success) return fail(ErrorCode::Refused, clicked->message.value_or("?"));
  return {};
}

class PressCheckX11 : public ::testing::TestWithParam<Change> {};

TEST_P(PressCheckX11, AnElementChangedSinceItWasFoundIsNeverPressed) {
  const Change change = GetParam();
  std::string labels;
  for (Source s : kSources) {
    for (Press p : kPresses) labels += (labels.empty() ? "" : ";") + label_of(s, p);
  }
  JUVO_START_DESKTOP_SESSION(session, testing::DesktopSessionOptions::fixture_with(
                                          {"--window", fmt::format("{}={}", kTitle, labels)}));
  auto& lines = session->fixture_lines();
  std::optional<WindowHandle> window;
  ASSERT_TRUE(
      wait_until([&] { return (window = platform::window_system().find_by_title(kTitle)).has_value(); }));
  auto pid = platform::window_system().window_pid(*window);
  ASSERT_TRUE(pid);
  auto process = platform::get_process_name(*pid);
  ASSERT_TRUE(process);
  WindowPolicy policy;
  policy.whitelist.enabled = true;
  policy.whitelist.processes = {*process};
  auto tool = create_windows_click_tool(policy);
  ASSERT_TRUE(tool) << tool.error().to_string();
  auto engine = uia::get_ui_engine();
  ASSERT_TRUE(engine);
  const uia::ClickLookupTool lookup{*engine, (*tool)->finder(), false};

  for (Source source : kSources) {
    for (Press kind : kPresses) {
      const std::string label = label_of(source, kind);
      SCOPED_TRACE(fmt::format("{} / {} / {}", name_of(source), name_of(kind), name_of(change)));
      std::optional<Aim> aim;
      ASSERT_TRUE(
          wait_until([&] { return (aim = aim_from(source, label, **engine, lookup)).has_value(); }, 60s));
      const auto before = aim->element.info.bounding_rect;
      switch (change) {
        case Change::Removed:
          ASSERT_TRUE(session->send_to_fixture("remove " + label));
          break;
        case Change::Replaced:
          ASSERT_TRUE(session->send_to_fixture(fmt::format("replace {}=Other {}", label, label)));
          break;
        case Change::Renamed:
          ASSERT_TRUE(session->send_to_fixture(fmt::format("rename {}={} now", label, label)));
          break;
        case Change::Moved:
          ASSERT_TRUE(session->send_to_fixture("move " + label));
          break;
        case Change::Disabled:
          ASSERT_TRUE(session->send_to_fixture("disable " + label));
          break;
      }
      ASSERT_TRUE(lines.wait_for_prefix("changed " + label, 30s)) << lines.transcript();
      if (change == Change::Moved) {
        // Laid out at its new place, as the toolkit reports it.
        ASSERT_TRUE(wait_until([&] {
          auto now = (*engine)->find_element_by_selector(uia::selector::ByRuntimeID{aim->runtime_id});
          return now && now->element && !(now->element->info.bounding_rect == before);
        }));
      }
      const Status pressed = press(kind, *aim, **engine, **tool);
      EXPECT_FALSE(pressed);
      if (!pressed && change == Change::Disabled) {
        // A disabled element is refused as such.
        EXPECT_EQ(pressed.error().code(), ErrorCode::Refused) << pressed.error().message();
        EXPECT_EQ(pressed.error().message(), fmt::format("元素 '{}' 已禁用，无法点击", aim->label));
      } else if (!pressed) {
        EXPECT_EQ(pressed.error().code(), ErrorCode::NotFound) << pressed.error().message();
        EXPECT_EQ(pressed.error().message(), uia::gone_or_changed_text(aim->label));
      }
      // Nothing of the window saw a press.
      ASSERT_TRUE(session->send_to_fixture("ping"));
      const auto next = lines.wait_for(
          [](std::string_view l) {
            return l == "pong" || l.starts_with("pressed ") || l.starts_with("clicked ");
          },
          30s);
      EXPECT_EQ(next, "pong") << lines.transcript();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, PressCheckX11,
                         ::testing::Values(Change::Removed, Change::Replaced, Change::Renamed, Change::Moved,
                                           Change::Disabled),
                         [](const ::testing::TestParamInfo<Change>& info) {
                           return std::string(name_of(info.param));
                         });

// The element as it was found, unchanged: each strategy presses it, once.
TEST(PressCheckX11Unchanged, AnElementAsItWasFoundIsPressedOnce) {
  std::string labels;
  for (Press p : kPresses) labels += (labels.empty() ? "" : ";") + label_of(Source::Fresh, p);
  JUVO_START_DESKTOP_SESSION(session, testing::DesktopSessionOptions::fixture_with(
                                          {"--window", fmt::format("{}={}", kTitle, labels)}));
  auto& lines = session->fixture_lines();
  std::optional<WindowHandle> window;
  ASSERT_TRUE(
      wait_until([&] { return (window = platform::window_system().find_by_title(kTitle)).has_value(); }));
  auto pid = platform::window_system().window_pid(*window);
  ASSERT_TRUE(pid);
  auto process = platform::get_process_name(*pid);
  ASSERT_TRUE(process);
  WindowPolicy policy;
  policy.whitelist.enabled = true;
  policy.whitelist.processes = {*process};
  auto tool = create_windows_click_tool(policy);
  ASSERT_TRUE(tool) << tool.error().to_string();
  auto engine = uia::get_ui_engine();
  ASSERT_TRUE(engine);
  const uia::ClickLookupTool lookup{*engine, (*tool)->finder(), false};
  for (Press kind : kPresses) {
    const std::string label = label_of(Source::Fresh, kind);
    SCOPED_TRACE(label);
    std::optional<Aim> aim;
    ASSERT_TRUE(wait_until(
        [&] { return (aim = aim_from(Source::Fresh, label, **engine, lookup)).has_value(); }, 60s));
    const Status pressed = press(kind, *aim, **engine, **tool);
    EXPECT_TRUE(pressed) << pressed.error().message();
    // The action clicks without a press of the mouse; the others press it
    // (a double click twice), and that button only.
    const std::string expected = (kind == Press::Action ? "clicked " : "pressed ") + label;
    const int times = kind == Press::Double ? 2 : 1;
    for (int i = 0; i < times; ++i) {
      const auto next = lines.wait_for(
          [](std::string_view l) { return l.starts_with("pressed ") || l.starts_with("clicked "); }, 30s);
      EXPECT_TRUE(next && next->starts_with(expected)) << lines.transcript();
      // The click that follows a left press.
      if (next && next->starts_with("pressed ") && next->ends_with(" 1")) {
        EXPECT_EQ(lines.wait_for_prefix("clicked ", 30s), "clicked " + label) << lines.transcript();
      }
    }
    ASSERT_TRUE(session->send_to_fixture("ping"));
    const auto after = lines.wait_for(
        [](std::string_view l) {
          return l == "pong" || l.starts_with("pressed ") || l.starts_with("clicked ");
        },
        30s);
    EXPECT_EQ(after, "pong") << lines.transcript();
  }
}

}  // namespace
}  // namespace torvik::tools::windows
