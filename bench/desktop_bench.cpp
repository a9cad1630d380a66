// The desktop on an Xvfb session started by the benchmark (Xvfb, openbox,
// session D-Bus and the GTK fixture).
//
// BM_CaptureTargetMonitorPng/1920/1080 and /3840/2160: the screenshot of the
// primary monitor as the screenshot tool takes it. The time of an iteration
// is the whole; the counters capture_ms (the screen read with MIT-SHM and
// the conversion to RGBA) and png_ms (the encoding) split it, and png_KB is
// the size of the result. Aim: under 150 ms in all at 1920 x 1080.
// BM_XTestClick: one click through XTest (move, press, release) and the
// round trip that waits until the server has taken it. Aim: under 10 ms.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "bench_desktop.h"
#include "platform/input.h"
#include "platform/screen.h"
#include "support/desktop_session.h"
#include "uia/screen_capture.h"

namespace {

using Clock = std::chrono::steady_clock;
using torvik::testing::DesktopSession;
using torvik::testing::DesktopSessionOptions;

// One session at a time: a session of another size replaces the running
// one, and the facilities reconnect once they have seen the old server go.
DesktopSession* session_of_size(int width, int height, std::string& error) {
  static std::unique_ptr<DesktopSession> session;
  static std::pair<int, int> size;
  if (session && size == std::pair(width, height)) return session.get();
  if (session) {
    session.reset();
    (void)torvik::platform::screen().monitors();  // meets the lost server
  }
  DesktopSessionOptions options;
  options.width = width;
  options.height = height;
  auto started = torvik::bench::start_desktop(options);
  if (!started) {
    error = started.error().to_string();
    return nullptr;
  }
  session = std::move(*started);
  size = {width, height};
  return session.get();
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_CaptureTargetMonitorPng(benchmark::State& state) {
  std::string error;
  if (session_of_size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), error) == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  // The first capture opens the connection and the shared segment.
  (void)torvik::uia::capture_monitor_region(torvik::uia::get_primary_screen_rect());
  double capture_ms = 0;
  double png_ms = 0;
  std::size_t png_bytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto capture = torvik::uia::capture_monitor_region(torvik::uia::get_primary_screen_rect());
    capture_ms += ms_since(start);
    if (!capture) {
      state.SkipWithError(capture.error().to_string().c_str());
      return;
    }
    start = Clock::now();
    auto png = torvik::uia::encode_rgba_png(*capture);
    png_ms += ms_since(start);
    if (!png) {
      state.SkipWithError(png.error().to_string().c_str());
      return;
    }
    png_bytes = png->size();
    benchmark::DoNotOptimize(png->data());
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["capture_ms"] = capture_ms / n;
  state.counters["png_ms"] = png_ms / n;
  state.counters["png_KB"] = static_cast<double>(png_bytes) / 1024.0;
}
BENCHMARK(BM_CaptureTargetMonitorPng)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_XTestClick(benchmark::State& state) {
  std::string error;
  DesktopSession* session = session_of_size(1920, 1080, error);
  if (session == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  auto area = session->fixture_widget("drawing");
  if (!area) {
    state.SkipWithError("the fixture did not report its drawing area");
    return;
  }
  using torvik::platform::InputEvent;
  using torvik::platform::MouseButton;
  const InputEvent click[] = {InputEvent::move(area->centre_x(), area->centre_y()),
                              InputEvent::button_down(MouseButton::Left),
                              InputEvent::button_up(MouseButton::Left)};
  for (auto _ : state) {
    if (!torvik::platform::input_device().send(click)) {
      state.SkipWithError("the click was not sent");
      return;
    }
  }
}
BENCHMARK(BM_XTestClick)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
