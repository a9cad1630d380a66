// Voice benchmarks.
//
// BM_FlashRequestBody: the WAV file and the Volcano Engine request body of a
// 9-minute 44.1 kHz stereo clip (95.3 MB of WAV, 127 MB of body, just under
// the service's limit). Goal: under 1 s, and a peak memory above the clip of
// at most 1.1 x (WAV + body): peak_over_budget reports that ratio. Run it
// alone (scripts/bench --benchmark_filter=BM_FlashRequestBody), since a
// process's peak only grows.
//
// BM_CaptureCallback: one 441-frame stereo block through on_audio_data with
// debug lines off, the sending of a 1024-sample chunk included (the consumer
// takes the chunks out as it goes). Goal: under 20 us a block.
//
// BM_VoiceIdleCpu: voice mode with the test devices and real 50 ms ticks,
// no key pressed, for 5 s: the process's CPU time over that span. Goal:
// under 50 ms (1 % of a core).
//
// BM_SpeakFirstSound: a 541-character answer through the real espeak-ng into
// the test output: the time until the first block reaches the output (the
// iteration time; the whole answer is still played), with the synthesizer
// started ahead as voice mode does (/1), and, for comparison, started for
// the answer (/0). Goal: under 100 ms.

#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/fake/audio_fake.h"
#include "platform/fake/key_listener_fake.h"
#include "platform/fake/sound_output_fake.h"
#include "platform/process.h"
#include "utils/log.h"
#include "utils/text.h"
#include "voice/audio_recorder.h"
#include "voice/speaker.h"
#include "voice/voice_loop.h"
#include "voice/volcengine_flash.h"
#include "voice/wav.h"

namespace {

using torvik::voice::RecordedAudio;

double peak_rss_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;  // ru_maxrss is in KiB
}

void BM_FlashRequestBody(benchmark::State& state) {
  torvik::log::disable_output();
  constexpr std::size_t kSamples = 9 * 60 * 44100 * 2;
  RecordedAudio clip{std::vector<float>(kSamples), 44100, 2};
  for (std::size_t i = 0; i < kSamples; ++i) clip.samples[i] = 0.5f * std::sin(static_cast<float>(i) * 0.01f);
  const double before = peak_rss_bytes();
  std::size_t wav_bytes = 0;
  std::size_t body_bytes = 0;
  for (auto _ : state) {
    const std::string wav = torvik::voice::pack_wav(clip);
    const std::string body = torvik::voice::flash_request_body(wav, "benchmark-app-key");
    if (torvik::voice::flash_audio_too_large(wav.size())) state.SkipWithError("clip over the limit");
    wav_bytes = wav.size();
    body_bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  const double above = peak_rss_bytes() - before;
  state.counters["wav_MB"] = static_cast<double>(wav_bytes) / 1e6;
  state.counters["body_MB"] = static_cast<double>(body_bytes) / 1e6;
  state.counters["peak_above_clip_MB"] = above / 1e6;
  state.counters["peak_over_budget"] = above / (1.1 * static_cast<double>(wav_bytes + body_bytes));
}
BENCHMARK(BM_FlashRequestBody)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CaptureCallback(benchmark::State& state) {
  torvik::log::disable_output();
  auto recording = std::make_shared<torvik::voice::SharedRecordingState>();
  recording->set(torvik::voice::RecordingState::Recording);
  auto [sender, receiver] = torvik::utils::make_channel<RecordedAudio>();
  torvik::voice::CaptureContext context(recording, std::move(sender), {44100, 2});
  std::vector<float> block(441 * 2);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::sin(static_cast<float>(i) * 0.05f);
  std::size_t chunks = 0;
  for (auto _ : state) {
    context.on_audio_data(block);
    while (auto chunk = receiver.try_receive()) ++chunks;
  }
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_CaptureCallback)->Unit(benchmark::kMicrosecond);

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void BM_VoiceIdleCpu(benchmark::State& state) {
  torvik::log::disable_output();
  for (auto _ : state) {
    torvik::platform::audio::FakeAudio audio({});
    auto keys = std::make_shared<torvik::platform::FakeKeyListener>();
    torvik::voice::VoiceDevices devices;
    devices.audio = [&audio] { return audio.system(); };
    devices.key_listener = keys;
    devices.sound = std::make_shared<torvik::platform::audio::FakeSoundOutput>();
    devices.speak = [](const std::string&, torvik::platform::audio::SoundOutput&) {};
    const torvik::voice::AsrEngine engine(torvik::voice::VolcengineFlashClient(
        "app", "access", "http://127.0.0.1:9/flash", std::chrono::seconds(1)));
    const torvik::voice::VoiceTaskRunner runner = [](std::string) -> torvik::Result<std::string> {
      return std::string();
    };
    std::jthread loop([&] { (void)torvik::voice::run_mixed_input_loop(engine, runner, devices); });
    keys->wait_listening();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the start
    const double before = process_cpu_ms();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    state.counters["cpu_ms_in_5s"] = process_cpu_ms() - before;
    keys->press(torvik::platform::ListenedKey::Escape);
  }
}
BENCHMARK(BM_VoiceIdleCpu)->Unit(benchmark::kSecond)->Iterations(1);

void BM_SpeakFirstSound(benchmark::State& state) {
  torvik::log::disable_output();
  if (!torvik::platform::find_program("espeak-ng")) {
    state.SkipWithError("espeak-ng is not installed");
    return;
  }
  std::string answer;
  const std::u32string sentence = U"今天北京天气晴朗，最高气温二十五度，最低气温十五度，适合外出散步。";
  std::u32string text;
  while (text.size() < 541) text += sentence;
  text.resize(541);
  for (char32_t c : text) torvik::text::append_utf8(c, answer);
  const bool ahead = state.range(0) == 1;
  torvik::voice::Speaker speaker;
  if (ahead) speaker.prepare();
  for (auto _ : state) {
    torvik::platform::audio::FakeSoundOutput sound;
    std::atomic<bool> first{true};
    std::chrono::steady_clock::time_point heard;
    sound.on_write = [&](std::span<const float>) {
      if (first.exchange(false)) heard = std::chrono::steady_clock::now();
    };
    // Between two answers the user speaks and the task runs: the spare has
    // had its start-up by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto started = std::chrono::steady_clock::now();
    speaker.speak(answer, sound);
    if (first) {
      state.SkipWithError("nothing was played");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(heard - started).count());
  }
}
BENCHMARK(BM_SpeakFirstSound)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
