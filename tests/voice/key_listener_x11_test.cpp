// The desktop key listener on a private Xvfb, driven by XTest keys, with
// push-to-talk on a real clock.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/fake/sound_output_fake.h"
#include "platform/input.h"
#include "platform/key_listener.h"
#include "support/desktop_session.h"
#include "support/recording_renderer.h"
#include "voice/push_to_talk.h"

namespace torvik::voice {
namespace {

using namespace std::chrono_literals;
using torvik::testing::DesktopSession;
using torvik::testing::DesktopSessionOptions;
using torvik::testing::wait_until;

constexpr std::uint16_t kVkSpace = 0x20;
constexpr std::uint16_t kVkEscape = 0x1B;

Status key(std::uint16_t vk, bool down) {
  const platform::InputEvent event =
      down ? platform::InputEvent::key_down(vk) : platform::InputEvent::key_up(vk);
  return platform::input_device().send(std::span<const platform::InputEvent>(&event, 1));
}

// Push-to-talk over the real listener and a monitor on the real clock.
class ListenerRun {
 public:
  ListenerRun()
      : listener_(platform::desktop_key_listener()),
        ptt_(
            state_, [] { return std::chrono::steady_clock::now(); }, sound_, sleep_for, chimes_) {
    listening_ = std::jthread([this](std::stop_token stop) {
      result_ = listener_->listen(stop, [this](const platform::KeyEvent& e) { ptt_.on_key_event(e); });
      ended_ = true;
    });
    monitor_ = std::jthread([this](std::stop_token stop) { ptt_.run_monitor(stop); });
  }

  std::size_t line_count() const { return display_->lines().size(); }
  // Waits for a line starting with `prefix` among the lines shown from line
  // `from` on.
  bool shown_starting(std::string_view prefix, std::size_t from,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return wait_until(
        [&] {
          auto lines = display_->lines();
          return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())),
                             lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
        },
        timeout);
  }
  // Taps Space until a tap is taken as a short press: the listener is then
  // ready, and a tap is shown as one. On a busy machine the test can be held
  // up between the two keys for longer than 0.3 s; that tap is a hold, and
  // the next one tries again.
  bool tap_until_short_press() {
    return wait_until([&] {
      const std::size_t from = line_count();
      (void)key(kVkSpace, true);
      (void)key(kVkSpace, false);
      return shown_starting("⚡ 空格键按住时间不足0.3秒 (", from, 500ms) &&
             wait_until([&] { return !state_.recording; });
    });
  }
  void stop() {
    listening_.request_stop();
    monitor_.request_stop();
    listening_.join();
    monitor_.join();
    chimes_.join_all();
  }

  torvik::testing::DisplayCapture display_;
  platform::audio::FakeSoundOutput sound_;
  PushToTalkState state_;
  ChimeThreads chimes_;
  std::unique_ptr<platform::KeyListener> listener_;
  PushToTalk ptt_;
  Status result_;
  std::atomic<bool> ended_{false};
  std::jthread listening_;
  std::jthread monitor_;
};

TEST(KeyListenerX11Test, HoldTapAndEscapeFromTheDesktop) {
  JUVO_START_DESKTOP_SESSION(session, DesktopSessionOptions::bare());
  ListenerRun run;
  ASSERT_TRUE(run.tap_until_short_press()) << "the listener never took a Space tap as a short press";

  // A hold: the start lines appear while the key is down, the release stops.
  std::size_t from = run.line_count();
  ASSERT_TRUE(key(kVkSpace, true));
  ASSERT_TRUE(run.shown_starting("\n🔔 *** 叮！开始录音... *** 🎤", from));
  EXPECT_TRUE(run.state_.start_requested);
  ASSERT_TRUE(key(kVkSpace, false));
  EXPECT_TRUE(run.shown_starting("\n🔔 *** 咚！停止录音 (", from));
  EXPECT_TRUE(wait_until([&] { return !run.state_.recording; }));

  from = run.line_count();
  ASSERT_TRUE(key(kVkEscape, true));
  ASSERT_TRUE(key(kVkEscape, false));
  EXPECT_TRUE(run.shown_starting("\n🔙 退出语音模式，返回文字输入...", from));
  EXPECT_TRUE(run.state_.exit_requested);

  // A stop request ends the listener's thread.
  EXPECT_FALSE(run.ended_);
  run.stop();
  EXPECT_TRUE(run.ended_);
  EXPECT_TRUE(run.result_) << run.result_.error().message();
}

TEST(KeyListenerX11Test, ADisplayWithoutAServerIsAnError) {
  const auto saved = platform::env::snapshot();
  platform::env::set("DISPLAY", ":987");
  auto listener = platform::desktop_key_listener();
  std::stop_source never;
  Status result = listener->listen(never.get_token(), [](const platform::KeyEvent&) {});
  platform::env::replace_all(saved);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "cannot open X display \":987\"");
}

}  // namespace
}  // namespace torvik::voice
