// The clipboard round trip of every paste, on an Xvfb session started by the
// benchmark (skipped without Xvfb).
//
// BM_ClipboardSetGet: set_clipboard_text of 10,000 characters with its
// read-back, then get_clipboard_text, this process's owner thread serving
// the selection. The read-back's fixed 50 ms pause is not waited here (the
// pause function only counts it): the time is the work. Aim: under 50 ms.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench_desktop.h"
#include "support/desktop_session.h"
#include "tools/windows/windows_clipboard.h"

namespace {

using torvik::testing::DesktopSession;
using torvik::testing::DesktopSessionOptions;

void BM_ClipboardSetGet(benchmark::State& state) {
  auto session = torvik::bench::start_desktop(state, DesktopSessionOptions::bare());
  if (!session) return;
  std::string text;
  for (int i = 0; i < 10'000; ++i) text += static_cast<char>('a' + i % 26);
  std::chrono::milliseconds paused{0};
  torvik::tools::windows::Sleeper count_pause = [&](std::chrono::milliseconds d) { paused += d; };
  for (auto _ : state) {
    if (auto set = torvik::tools::windows::set_clipboard_text(text, count_pause); !set) {
      state.SkipWithError(set.error().message().c_str());
      return;
    }
    auto got = torvik::tools::windows::get_clipboard_text();
    if (!got || got->size() != text.size()) {
      state.SkipWithError("the clipboard did not give the text back");
      return;
    }
    benchmark::DoNotOptimize(got);
  }
  state.counters["pause_ms_not_waited"] =
      benchmark::Counter(static_cast<double>(paused.count()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ClipboardSetGet)->Unit(benchmark::kMillisecond);

}  // namespace
