#pragma once

// Push-to-talk: holding Space for 300 ms starts a recording (a high chime),
// letting go ends it (a low chime), a shorter tap is ignored, and Escape
// leaves voice mode. The key listener's callback (on_key_event) and the hold
// monitor (monitor_step, every 50 ms) only set the shared PushToTalkState
// that the voice-mode loop reads. Times come from an injectable monotonic
// clock; the two times are behind mutexes that the monitor and the release
// only try, skipping their update when one is busy, so neither ever waits;
// a press waits for the monitor's short compare, so that it is never lost.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/audio.h"
#include "platform/key_listener.h"

namespace torvik::voice {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
// The waits of voice mode (50 ms ticks, the chime pauses); tests shorten them.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

void sleep_for(std::chrono::milliseconds duration);

inline constexpr std::chrono::milliseconds kHoldToRecord{300};
inline constexpr std::chrono::milliseconds kTick{50};

struct PushToTalkState {
  using TimePoint = std::chrono::steady_clock::time_point;

  std::atomic<bool> space_down{false};
  std::atomic<bool> recording{false};
  std::atomic<bool> start_requested{false};
  std::atomic<bool> exit_requested{false};
  // Bumped (and waited-on threads woken) on every Space press and Escape,
  // so that the monitor can sleep while no key is down.
  std::atomic<std::uint32_t> key_changes{0};

  std::mutex press_instant_mutex;
  std::optional<TimePoint> press_instant;  // guarded by press_instant_mutex
  std::mutex record_start_mutex;
  std::optional<TimePoint> record_start;  // guarded by record_start_mutex
};

// Whole milliseconds from `since` to `now` (0 when `now` is earlier).
std::int64_t held_millis(PushToTalkState::TimePoint since, PushToTalkState::TimePoint now);

// The chimes: the alert sound, a pause, then a tone.
// Start: alert, 150 ms, 1000 Hz for 300 ms.
void play_start_beep(platform::audio::SoundOutput& sound, const Sleeper& sleep);
// Stop form: alert, 50 ms, `frequency_hz` for `duration`.
void play_beep(platform::audio::SoundOutput& sound, const Sleeper& sleep, std::uint32_t frequency_hz,
               std::chrono::milliseconds duration);

// Threads that play chimes nobody waits for; joined by join_all (and on
// destruction). Starting one joins those already finished, which returns at
// once, so that a long voice session does not pile up ended threads.
// Thread-safe.
class ChimeThreads {
 public:
  ~ChimeThreads() { join_all(); }
  void start(std::function<void()> body);
  void join_all();

 private:
  struct Chime {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mutex_;
  std::vector<Chime> chimes_;
};

// The listener callback and the hold monitor over one shared state.
class PushToTalk {
 public:
  PushToTalk(PushToTalkState& state, MonotonicClock clock, platform::audio::SoundOutput& sound, Sleeper sleep,
             ChimeThreads& chimes);

  // One key event from the listener: Escape press, Space press and Space
  // release are looked at; everything else is ignored. Never waits.
  void on_key_event(const platform::KeyEvent& event);
  // One look of the hold monitor: a Space held 300 ms or more without a
  // recording starts one.
  void monitor_step();
  // The monitor's body: monitor_step every 50 ms while Space is down, until
  // exit is requested or `stop` is. While no key is down it sleeps until
  // one is pressed (the step would do nothing), so an idle voice mode does
  // not wake it.
  void run_monitor(std::stop_token stop);

 private:
  void wake_monitor();

  PushToTalkState& state_;
  MonotonicClock clock_;
  platform::audio::SoundOutput& sound_;
  Sleeper sleep_;
  ChimeThreads& chimes_;
};

}  // namespace torvik::voice
