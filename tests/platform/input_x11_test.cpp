#include "platform/input.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

// After gtest, whose names Xlib's macros (None) would hide.
#include <X11/Xlib.h>
// Xlib names its int return type Status, which would hide ours.
#undef Status

#include "platform/clipboard.h"
#include "platform/environment.h"
#include "platform/key_state.h"
#include "platform/window_system.h"
#include "support/desktop_session.h"

namespace torvik::platform {
namespace {

using namespace std::chrono_literals;
using testing::DesktopSession;
using testing::wait_until;

Status send(std::initializer_list<InputEvent> events) {
  return input_device().send(std::span<const InputEvent>(events.begin(), events.size()));
}

Status click_at(int x, int y) {
  return send({InputEvent::move(x, y), InputEvent::button_down(MouseButton::Left),
               InputEvent::button_up(MouseButton::Left)});
}

// Brings the fixture's window to the front and waits until it has the focus.
void activate_fixture() {
  std::optional<WindowHandle> window;
  ASSERT_TRUE(
      wait_until([&] { return (window = window_system().find_by_title("Juvo Fixture")).has_value(); }));
  ASSERT_TRUE(window_system().activate(*window));
  ASSERT_TRUE(wait_until([&] { return window_system().foreground_window() == window; }));
}

// The fixture's next `count` lines starting with `prefix`.
std::vector<std::string> next_lines(DesktopSession& session, std::string_view prefix, std::size_t count) {
  std::vector<std::string> out;
  while (out.size() < count) {
    auto line = session.fixture_lines().wait_for_prefix(prefix, 30s);
    if (!line) break;
    out.push_back(*line);
  }
  return out;
}

TEST(InputX11Test, AClickAtTheButtonCentreIsSeenByTheFixture) {
  JUVO_START_DESKTOP_SESSION(session);
  activate_fixture();
  auto button = session->fixture_widget("press_button");
  ASSERT_TRUE(button);
  ASSERT_TRUE(click_at(button->centre_x(), button->centre_y()));
  EXPECT_TRUE(session->fixture_lines().wait_for_prefix("clicked press_button", 30s))
      << session->fixture_lines().transcript();
  auto cursor = input_device().cursor_position();
  ASSERT_TRUE(cursor);
  EXPECT_EQ(*cursor, (CursorPosition{button->centre_x(), button->centre_y()}));
}

TEST(InputX11Test, ADragPressesMovesAndReleasesAtItsCoordinates) {
  JUVO_START_DESKTOP_SESSION(session);
  activate_fixture();
  auto area = session->fixture_widget("drawing");
  ASSERT_TRUE(area);
  int x0 = area->x + 10;
  int y0 = area->y + 10;
  auto& lines = session->fixture_lines();
  ASSERT_TRUE(send({InputEvent::move(x0, y0), InputEvent::button_down(MouseButton::Left)}));
  EXPECT_TRUE(lines.wait_for_prefix(fmt::format("press 1 {} {}", x0, y0), 30s)) << lines.transcript();
  ASSERT_TRUE(send({InputEvent::move(x0 + 40, y0 + 20)}));
  EXPECT_TRUE(lines.wait_for_prefix(fmt::format("motion {} {}", x0 + 40, y0 + 20), 30s))
      << lines.transcript();
  ASSERT_TRUE(send({InputEvent::move(x0 + 80, y0 + 40), InputEvent::button_up(MouseButton::Left)}));
  EXPECT_TRUE(lines.wait_for_prefix(fmt::format("motion {} {}", x0 + 80, y0 + 40), 30s))
      << lines.transcript();
  EXPECT_TRUE(lines.wait_for_prefix(fmt::format("release 1 {} {}", x0 + 80, y0 + 40), 30s))
      << lines.transcript();
}

TEST(InputX11Test, WheelMovesInWholeNotchesAndCarriesFractions) {
  JUVO_START_DESKTOP_SESSION(session);
  activate_fixture();
  auto area = session->fixture_widget("scroll");
  ASSERT_TRUE(area);
  ASSERT_TRUE(send({InputEvent::move(area->centre_x(), area->centre_y())}));
  // 60 + 60: one notch up. -250: two down, -10 carried. -230: with the
  // carried -10, two more down.
  ASSERT_TRUE(send({InputEvent::wheel(60)}));
  ASSERT_TRUE(send({InputEvent::wheel(60)}));
  ASSERT_TRUE(send({InputEvent::wheel(-250)}));
  ASSERT_TRUE(send({InputEvent::wheel(-230)}));
  ASSERT_TRUE(send({InputEvent::wheel(120, true)}));
  std::vector<std::string> expected = {"wheel up",   "wheel down", "wheel down",
                                       "wheel down", "wheel down", "wheel right"};
  EXPECT_EQ(next_lines(*session, "wheel ", expected.size()), expected)
      << session->fixture_lines().transcript();
}

TEST(InputX11Test, TypedCharactersReachTheEntryIncludingOnesWithoutAKey) {
  JUVO_START_DESKTOP_SESSION(session);
  activate_fixture();
  auto entry = session->fixture_widget("entry");
  ASSERT_TRUE(entry);
  ASSERT_TRUE(click_at(entry->centre_x(), entry->centre_y()));
  // "é" and "中" have no key in the "us" map: each is bound to a spare
  // keycode for its press.
  std::vector<InputEvent> events;
  for (char32_t c : std::u32string(U"Hi 5!é中")) events.push_back(InputEvent::type(c));
  ASSERT_TRUE(input_device().send(events));
  EXPECT_TRUE(session->fixture_lines().wait_for_prefix("entry Hi 5!é中", 30s))
      << session->fixture_lines().transcript();

  ASSERT_TRUE(send({InputEvent::key_down(0x0D), InputEvent::key_up(0x0D)}));
  EXPECT_TRUE(session->fixture_lines().wait_for_prefix("key Return", 30s));
  EXPECT_FALSE(send({InputEvent::key_down(0xFF)}));
}

TEST(InputX11Test, KeyScanAndLayoutOfTheUsMap) {
  JUVO_START_DESKTOP_SESSION(session, testing::DesktopSessionOptions::bare());
  auto lower = input_device().key_scan(U'a');
  auto upper = input_device().key_scan(U'A');
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(lower->keycode, upper->keycode);
  EXPECT_EQ(lower->level, 0);
  EXPECT_EQ(upper->level, 1);
  EXPECT_EQ(input_device().key_scan(U'中'), std::nullopt);
  EXPECT_EQ(input_device().keyboard_layout(), 0x0409u);
}

TEST(InputX11Test, EscapePressedThroughXTestIsSeenByTheKeyStateSource) {
  JUVO_START_DESKTOP_SESSION(session, testing::DesktopSessionOptions::bare());
  EXPECT_FALSE(is_escape_key_down());
  ASSERT_TRUE(send({InputEvent::key_down(0x1B)}));
  EXPECT_TRUE(wait_until([] { return is_escape_key_down(); }));
  ASSERT_TRUE(send({InputEvent::key_up(0x1B)}));
  EXPECT_TRUE(wait_until([] { return !is_escape_key_down(); }));
}

// Two windows of another program at one point, the upper one mapped and
// unmapped without pause by a connection of its own (as another program
// would) while presses are sent onto the lower one: a press goes only where
// the lower window is topmost at the moment it is made, and the upper one
// never gets any.
TEST(InputX11Test, APressSentOntoAWindowNeverReachesAWindowThatComesOverIt) {
  JUVO_START_DESKTOP_SESSION(session, testing::DesktopSessionOptions::bare());
  const std::optional<std::string> name = env::get("DISPLAY");
  ASSERT_TRUE(name);
  Display* seen = XOpenDisplay(name->c_str());
  Display* other = XOpenDisplay(name->c_str());
  ASSERT_NE(seen, nullptr);
  ASSERT_NE(other, nullptr);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = ButtonPressMask | ButtonReleaseMask;
  auto make = [&] {
    return XCreateWindow(seen, DefaultRootWindow(seen), 100, 100, 200, 200, 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  };
  const Window aimed = make();
  const Window over = make();  // above the first: created later
  XMapWindow(seen, aimed);
  XSync(seen, False);

  std::atomic<bool> done{false};
  std::thread toggler([&] {
    std::minstd_rand random(7);
    while (!done.load()) {
      XMapWindow(other, over);
      XFlush(other);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 1500));
      XUnmapWindow(other, over);
      XFlush(other);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 1500));
    }
    XSync(other, False);
  });
  const std::array<InputEvent, 2> click = {InputEvent::button_down(MouseButton::Left),
                                           InputEvent::button_up(MouseButton::Left)};
  int sent = 0;
  int refused = 0;
  int on_aimed = 0;
  int on_over = 0;
  for (int round = 0; round < 400; ++round) {
    auto pressed = input_device().send_onto_window(aimed, 200, 200, click);
    ASSERT_TRUE(pressed) << pressed.error().message();
    (*pressed == Delivery::Delivered ? sent : refused) += 1;
    XSync(seen, False);
    while (XPending(seen) > 0) {
      XEvent event;
      XNextEvent(seen, &event);
      if (event.type != ButtonPress) continue;
      (event.xbutton.window == aimed ? on_aimed : on_over) += 1;
    }
  }
  done = true;
  toggler.join();
  EXPECT_EQ(on_over, 0) << sent << " sent, " << refused << " refused";
  EXPECT_EQ(on_aimed, sent) << refused << " refused";
  EXPECT_GT(sent, 0);
  XCloseDisplay(other);
  XCloseDisplay(seen);
}

TEST(ClipboardX11Test, TextRoundTripsWithTheFixture) {
  JUVO_START_DESKTOP_SESSION(session);
  // Ours, pasted into the fixture's entry.
  ASSERT_TRUE(clipboard().set_text("来自 juvo"));
  auto own = clipboard().get_text();
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, std::optional<std::string>("来自 juvo"));
  activate_fixture();
  auto entry = session->fixture_widget("entry");
  ASSERT_TRUE(entry);
  ASSERT_TRUE(click_at(entry->centre_x(), entry->centre_y()));
  ASSERT_TRUE(send({InputEvent::key_down(0x11), InputEvent::key_down(0x56), InputEvent::key_up(0x56),
                    InputEvent::key_up(0x11)}));
  EXPECT_TRUE(session->fixture_lines().wait_for_prefix("entry 来自 juvo", 30s))
      << session->fixture_lines().transcript();

  // The fixture's, read by us.
  ASSERT_TRUE(session->send_to_fixture("copy text of the fixture ü"));
  ASSERT_TRUE(session->fixture_lines().wait_for_prefix("copied ", 30s));
  auto theirs = clipboard().get_text();
  ASSERT_TRUE(theirs) << theirs.error().to_string();
  EXPECT_EQ(*theirs, std::optional<std::string>("text of the fixture ü"));

  ASSERT_TRUE(clipboard().clear());
  auto cleared = clipboard().get_text();
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, std::nullopt);
}

TEST(ClipboardX11Test, ALargeTextComesInPieces) {
  JUVO_START_DESKTOP_SESSION(session);
  // Beyond what one property holds: the owner sends it incrementally.
  std::string text(400'000, 'x');
  text += "end";
  ASSERT_TRUE(session->send_to_fixture("copy " + text));
  ASSERT_TRUE(session->fixture_lines().wait_for_prefix("copied ", 30s));
  auto got = clipboard().get_text();
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->size(), text.size());
  EXPECT_TRUE(**got == text);
}

}  // namespace
}  // namespace torvik::platform
