#include "voice/push_to_talk.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fake/sound_output_fake.h"
#include "support/recording_renderer.h"

namespace torvik::voice {
namespace {

using namespace std::chrono_literals;
using platform::KeyEvent;
using platform::ListenedKey;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr const char* kHint = "\n⏱️ 检测到空格键按下，持续按住0.3秒开始录音...";
constexpr const char* kStart1 = "🔴 开始真正录音... (按住空格键，松开停止)";
constexpr const char* kStart2 = "\n🔔 *** 叮！开始录音... *** 🎤";
constexpr const char* kExit = "\n🔙 退出语音模式，返回文字输入...";

std::string stop_line(const char* seconds) {
  return std::string("\n🔔 *** 咚！停止录音 (") + seconds + "秒) *** 🎵\n🧠 正在处理语音识别...";
}

class FakeClock {
 public:
  MonotonicClock function() {
    return [this] { return std::chrono::steady_clock::time_point(now_.load()); };
  }
  void set(std::chrono::milliseconds at) { now_ = std::chrono::steady_clock::duration(at + 1000s); }

 private:
  std::atomic<std::chrono::steady_clock::duration> now_{1000s};
};

struct Sleeps {
  std::vector<std::chrono::milliseconds> waits;
  std::mutex mutex;
  Sleeper function() {
    return [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex);
      waits.push_back(d);
    };
  }
};

class PushToTalkTest : public ::testing::Test {
 protected:
  enum class Do { Press, Release, Escape, Tick };
  struct Step {
    int at_ms;
    Do what;
  };

  void run(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      clock_.set(std::chrono::milliseconds(step.at_ms));
      switch (step.what) {
        case Do::Press:
          ptt_.on_key_event({ListenedKey::Space, true});
          break;
        case Do::Release:
          ptt_.on_key_event({ListenedKey::Space, false});
          break;
        case Do::Escape:
          ptt_.on_key_event({ListenedKey::Escape, true});
          break;
        case Do::Tick:
          ptt_.monitor_step();
          break;
      }
    }
    chimes_.join_all();
  }
  // Monitor ticks every 50 ms from `from` to `to`.
  static void ticks(std::vector<Step>& steps, int from, int to) {
    for (int t = from; t <= to; t += 50) steps.push_back({t, Do::Tick});
  }

  testing::DisplayCapture display_;
  FakeClock clock_;
  Sleeps sleeps_;
  platform::audio::FakeSoundOutput sound_;
  PushToTalkState state_;
  ChimeThreads chimes_;
  PushToTalk ptt_{state_, clock_.function(), sound_, sleeps_.function(), chimes_};
};

TEST_F(PushToTalkTest, HoldsTapsAndKeysAsATable) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;
    bool recording;
    bool start_requested;
    bool exit_requested;
    std::vector<std::string> chimes;
  };
  std::vector<Step> hold{{0, Do::Press}};
  ticks(hold, 0, 1950);
  hold.push_back({2000, Do::Release});
  std::vector<Step> repeats{
      {0, Do::Press}, {30, Do::Press}, {60, Do::Press}, {100, Do::Tick}, {200, Do::Tick}};
  std::vector<Step> missed_release{{0, Do::Press}, {300, Do::Tick}, {500, Do::Press}, {900, Do::Release}};
  const std::vector<Case> cases = {
      {"tap of 120 ms",
       {{0, Do::Press}, {50, Do::Tick}, {100, Do::Tick}, {120, Do::Release}},
       {kHint, "⚡ 空格键按住时间不足0.3秒 (120ms)，已取消录音"},
       false,
       false,
       false,
       {}},
      {"hold of 2 s: the recording counts from the monitor's start",
       hold,
       {kHint, kStart1, kStart2, stop_line("1.7")},
       false,
       true,
       false,
       {"alert", "tone 400Hz 300ms"}},
      {"repeated presses of a held key count once", repeats, {kHint}, false, false, false, {}},
      {"release at 320 ms before the monitor looked: nothing",
       {{0, Do::Press}, {250, Do::Tick}, {320, Do::Release}, {350, Do::Tick}},
       {kHint},
       false,
       false,
       false,
       {}},
      {"Escape", {{0, Do::Escape}}, {kExit}, false, false, true, {}},
      {"a press while recording is ignored; the next release stops",
       missed_release,
       {kHint, kStart1, kStart2, stop_line("0.6")},
       false,
       true,
       false,
       {"alert", "tone 400Hz 300ms"}},
      {"Escape during a recording",
       {{0, Do::Press}, {300, Do::Tick}, {400, Do::Escape}},
       {kHint, kStart1, kStart2, kExit},
       true,
       true,
       true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DisplayCapture display;
    platform::audio::FakeSoundOutput sound;
    PushToTalkState state;
    ChimeThreads chimes;
    PushToTalk ptt(state, clock_.function(), sound, sleeps_.function(), chimes);
    for (const Step& step : c.steps) {
      clock_.set(std::chrono::milliseconds(step.at_ms));
      if (step.what == Do::Tick) {
        ptt.monitor_step();
      } else {
        const ListenedKey key = step.what == Do::Escape ? ListenedKey::Escape : ListenedKey::Space;
        ptt.on_key_event({key, step.what != Do::Release});
      }
    }
    chimes.join_all();
    EXPECT_THAT(display->lines(), ElementsAreArray(c.lines));
    EXPECT_EQ(state.recording.load(), c.recording);
    EXPECT_EQ(state.start_requested.load(), c.start_requested);
    EXPECT_EQ(state.exit_requested.load(), c.exit_requested);
    EXPECT_THAT(sound.calls(), ElementsAreArray(c.chimes));
    // The loop takes the recording's start; the release leaves it in place.
    EXPECT_EQ(state.record_start.has_value(), c.start_requested);
  }
}

TEST_F(PushToTalkTest, APressWaitsForABusyLockWhileTheMonitorSkipsItsUpdate) {
  {
    // The press finds its time's lock busy: it waits, then notes its time
    // and shows the hint.
    std::unique_lock busy(state_.press_instant_mutex);
    std::thread press([&] { run({{0, Do::Press}}); });
    busy.unlock();
    press.join();
  }
  EXPECT_TRUE(state_.space_down);
  EXPECT_EQ(state_.press_instant, std::chrono::steady_clock::time_point(1000s));
  EXPECT_THAT(display_->lines(), ElementsAre(kHint));

  state_.space_down = false;
  run({{1000, Do::Press}});
  {
    std::lock_guard busy(state_.press_instant_mutex);
    run({{1400, Do::Tick}});  // the monitor cannot look
  }
  EXPECT_FALSE(state_.recording);
  {
    std::lock_guard busy(state_.record_start_mutex);
    run({{1450, Do::Tick}});  // starts, but cannot note the start time
  }
  EXPECT_TRUE(state_.recording);
  EXPECT_TRUE(state_.start_requested);
  EXPECT_FALSE(state_.record_start);
  run({{3000, Do::Release}});  // without a start time the duration is 1.0
  EXPECT_EQ(display_->lines().back(), stop_line("1.0"));
}

// The monitor on its own thread, woken by every press as in voice mode and
// looking while the key is down: no press goes unnoted, even one made the
// moment the key before was let go.
TEST_F(PushToTalkTest, AWokenMonitorNeverCostsAPressItsTime) {
  PushToTalk ptt{state_, clock_.function(), sound_,
                 [](std::chrono::milliseconds) { std::this_thread::yield(); }, chimes_};
  std::jthread monitor([&](std::stop_token stop) { ptt.run_monitor(stop); });
  int unnoted = 0;
  for (int i = 0; i < 20000; ++i) {
    clock_.set(std::chrono::milliseconds(i));
    ptt.on_key_event({ListenedKey::Space, true});
    {
      std::lock_guard lock(state_.press_instant_mutex);
      if (state_.press_instant != std::chrono::steady_clock::time_point(1000s + std::chrono::milliseconds(i)))
        ++unnoted;
    }
    ptt.on_key_event({ListenedKey::Space, false});
  }
  monitor.request_stop();
  monitor.join();
  EXPECT_EQ(unnoted, 0);
  EXPECT_FALSE(state_.recording);
}

TEST_F(PushToTalkTest, TheChimesPlayAlertPauseAndTone) {
  play_start_beep(sound_, sleeps_.function());
  play_beep(sound_, sleeps_.function(), 400, 300ms);
  EXPECT_THAT(sound_.calls(), ElementsAre("alert", "tone 1000Hz 300ms", "alert", "tone 400Hz 300ms"));
  EXPECT_THAT(sleeps_.waits, ElementsAre(150ms, 50ms));
}

TEST(HeldMillisTest, WholeMillisecondsNeverNegative) {
  const auto t0 = std::chrono::steady_clock::time_point(5s);
  EXPECT_EQ(held_millis(t0, t0 + 299999us), 299);
  EXPECT_EQ(held_millis(t0, t0 + 300ms), 300);
  EXPECT_EQ(held_millis(t0 + 1ms, t0), 0);
}

}  // namespace
}  // namespace torvik::voice
