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

#include <sys/resource.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "utils/log.h"
#include "voice/audio_recorder.h"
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

}  // namespace
