#include "voice/push_to_talk.h"

#include <utility>

#include <fmt/format.h>

#include "display/registry.h"

namespace torvik::voice {

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::int64_t held_millis(PushToTalkState::TimePoint since, PushToTalkState::TimePoint now) {
  if (now <= since) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

void play_start_beep(platform::audio::SoundOutput& sound, const Sleeper& sleep) {
  sound.alert();
  sleep(std::chrono::milliseconds(150));
  sound.tone(1000, std::chrono::milliseconds(300));
}

void play_beep(platform::audio::SoundOutput& sound, const Sleeper& sleep, std::uint32_t frequency_hz,
               std::chrono::milliseconds duration) {
  sound.alert();
  sleep(std::chrono::milliseconds(50));
  sound.tone(frequency_hz, duration);
}

void ChimeThreads::start(std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  std::erase_if(chimes_, [](const Chime& chime) { return chime.done->load(); });  // joins ended ones
  chimes_.push_back({done, std::jthread([body = std::move(body), done] {
                       body();
                       *done = true;
                     })});
}

void ChimeThreads::join_all() {
  std::vector<Chime> chimes;
  {
    std::lock_guard lock(mutex_);
    chimes.swap(chimes_);
  }
  chimes.clear();  // each jthread joins as it goes
}

PushToTalk::PushToTalk(PushToTalkState& state, MonotonicClock clock, platform::audio::SoundOutput& sound,
                       Sleeper sleep, ChimeThreads& chimes)
    : state_(state), clock_(std::move(clock)), sound_(sound), sleep_(std::move(sleep)), chimes_(chimes) {}

void PushToTalk::on_key_event(const platform::KeyEvent& event) {
  using platform::ListenedKey;
  if (event.key == ListenedKey::Escape) {
    if (!event.pressed) return;
    display::display_print_line("\n🔙 退出语音模式，返回文字输入...");
    state_.exit_requested = true;
    wake_monitor();
    return;
  }

  if (event.pressed) {
    // A held key repeats its press: only the first one counts.
    if (state_.space_down || state_.recording) return;
    // The press time is always noted: the monitor holds its lock only to
    // compare, and a press skipped while it does would start no recording
    // however long the key is held. The monitor counts the key as down, and
    // is woken, once the time is there.
    {
      std::lock_guard lock(state_.press_instant_mutex);
      state_.press_instant = clock_();
    }
    display::display_print_line("\n⏱️ 检测到空格键按下，持续按住0.3秒开始录音...");
    state_.space_down = true;
    wake_monitor();
    return;
  }

  state_.space_down = false;
  if (state_.recording) {
    float duration = 1.0f;
    {
      std::unique_lock lock(state_.record_start_mutex, std::try_to_lock);
      if (lock.owns_lock() && state_.record_start) {
        duration = std::chrono::duration<float>(clock_() - *state_.record_start).count();
      }
    }
    chimes_.start([this] { play_beep(sound_, sleep_, 400, std::chrono::milliseconds(300)); });
    display::display_print_line(fmt::format(
        "\n🔔 *** 咚！停止录音 ({:.1f}秒) *** 🎵\n🧠 正在处理语音识别...", duration));
    state_.recording = false;
    return;
  }

  std::optional<PushToTalkState::TimePoint> pressed;
  {
    std::unique_lock lock(state_.press_instant_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    pressed = std::exchange(state_.press_instant, std::nullopt);
  }
  if (!pressed) return;
  const std::int64_t held = held_millis(*pressed, clock_());
  if (held < kHoldToRecord.count()) {
    display::display_print_line(fmt::format("⚡ 空格键按住时间不足0.3秒 ({}ms)，已取消录音", held));
  }
}

void PushToTalk::monitor_step() {
  if (state_.recording || !state_.space_down) return;
  {
    std::unique_lock lock(state_.press_instant_mutex, std::try_to_lock);
    if (!lock.owns_lock() || !state_.press_instant) return;
    if (held_millis(*state_.press_instant, clock_()) < kHoldToRecord.count()) return;
  }
  display::display_print_line("🔴 开始真正录音... (按住空格键，松开停止)");
  display::display_print_line("\n🔔 *** 叮！开始录音... *** 🎤");
  state_.recording = true;
  {
    std::unique_lock lock(state_.record_start_mutex, std::try_to_lock);
    if (lock.owns_lock()) state_.record_start = clock_();
  }
  state_.start_requested = true;
}

void PushToTalk::wake_monitor() {
  ++state_.key_changes;
  state_.key_changes.notify_all();
}

void PushToTalk::run_monitor(std::stop_token stop) {
  std::stop_callback on_stop(stop, [this] { wake_monitor(); });
  while (!stop.stop_requested() && !state_.exit_requested) {
    // Read before looking at the key: a press after this read changes it,
    // so the wait below cannot miss it.
    const std::uint32_t seen = state_.key_changes.load();
    if (!state_.space_down) {
      if (!stop.stop_requested() && !state_.exit_requested) state_.key_changes.wait(seen);
      continue;
    }
    monitor_step();
    sleep_(kTick);
  }
}

}  // namespace torvik::voice
