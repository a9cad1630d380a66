// The reading side of windows-scrape, without a display.
//
// BM_FormatElementList: the element list of a desktop of 20 windows with 500
// interactive elements each, numbered across windows. Aim: under 20 ms.
// BM_AnnotatedScreenshot: 500 labelled boxes drawn into a 3840 x 2160
// capture (a desktop-like picture of flat areas, text-like stripes and
// gradients) and the PNG encoding of the result; png_KB is its size,
// draw_ms and png_ms split the time. Aim: under 250 ms.
// BM_DragGesture (on an Xvfb session with the GTK fixture; skipped without
// Xvfb): one windows-drag with the defaults (21 path points) across the
// fixture's drawing area, real pauses; input_ms is the time besides the
// 1,450 ms of pauses. Aim: under 1,500 ms.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "bench_desktop.h"
#include "platform/window_helpers.h"
#include "platform/window_system.h"
#include "support/desktop_session.h"
#include "tools/windows/windows_drag.h"
#include "tools/windows/windows_scrape.h"
#include "uia/screen_capture.h"

namespace {

using torvik::tools::windows::AnnotationItem;
using torvik::tools::windows::AnnotationStyle;
using torvik::uia::DesktopElement;
using torvik::uia::DesktopState;
using torvik::uia::UiControlKind;
using torvik::uia::WindowAnalysis;

DesktopState desktop(int windows, int elements) {
  DesktopState state;
  for (int w = 0; w < windows; ++w) {
    WindowAnalysis window;
    window.title = "Window " + std::to_string(w) + " - Document";
    window.hwnd = static_cast<std::uint64_t>(100 + w);
    for (int e = 0; e < elements; ++e) {
      DesktopElement element;
      element.name = e % 7 == 0 ? "" : "Element " + std::to_string(e) + " 保存";
      element.kind = e % 3 == 0 ? UiControlKind::Button : UiControlKind::Edit;
      element.is_enabled = e % 11 != 0;
      element.is_visible = true;
      window.interactive_elements.push_back(std::move(element));
    }
    state.windows.push_back(std::move(window));
  }
  return state;
}

void BM_FormatElementList(benchmark::State& state) {
  const DesktopState desk = desktop(20, 500);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = torvik::tools::windows::format_element_list(desk, std::nullopt);
    bytes = text ? text->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["text_KB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_FormatElementList)->Unit(benchmark::kMillisecond);

// A 3840 x 2160 picture that compresses like a desktop: window areas of
// flat colour, stripes of "text" and a gradient background.
torvik::uia::ScreenCapture desktop_picture() {
  torvik::uia::ScreenCapture image;
  image.width = 3840;
  image.height = 2160;
  image.data.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      std::uint8_t* p = &image.data[(static_cast<std::size_t>(y) * image.width + x) * 4];
      const bool window = (x / 960 + y / 540) % 2 == 0;
      const bool text = window && (y % 24) < 12 && (x % 9) < 5;
      seed = seed * 1103515245u + 12345u;
      if (text) {
        p[0] = p[1] = p[2] = static_cast<std::uint8_t>(20 + (seed >> 28));
      } else if (window) {
        p[0] = 240;
        p[1] = 240;
        p[2] = 236;
      } else {
        p[0] = static_cast<std::uint8_t>(x * 255 / image.width);
        p[1] = static_cast<std::uint8_t>(y * 255 / image.height);
        p[2] = 160;
      }
      p[3] = 255;
    }
  }
  return image;
}

void BM_AnnotatedScreenshot(benchmark::State& state) {
  const torvik::uia::ScreenCapture picture = desktop_picture();
  std::vector<AnnotationItem> items;
  for (int i = 0; i < 500; ++i) {
    const std::int32_t left = (i % 25) * 150 + 20;
    const std::int32_t top = (i / 25) * 105 + 40;
    items.push_back(
        AnnotationItem{std::to_string(i),
                       left,
                       top,
                       left + 120,
                       top + 40,
                       {static_cast<std::uint8_t>(i * 37), static_cast<std::uint8_t>(i * 91), 200}});
  }
  const AnnotationStyle style;
  std::size_t size = 0;
  double draw_ms = 0;
  double png_ms = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    state.PauseTiming();
    torvik::uia::ScreenCapture image = picture;
    state.ResumeTiming();
    const auto start = Clock::now();
    for (const AnnotationItem& item : items) torvik::tools::windows::draw_annotation(image, item, style);
    const auto drawn = Clock::now();
    auto png = torvik::uia::encode_rgba_png(image);
    png_ms += std::chrono::duration<double, std::milli>(Clock::now() - drawn).count();
    draw_ms += std::chrono::duration<double, std::milli>(drawn - start).count();
    size = png ? png->size() : 0;
    benchmark::DoNotOptimize(size);
  }
  state.counters["png_KB"] = static_cast<double>(size) / 1024.0;
  state.counters["draw_ms"] = benchmark::Counter(draw_ms, benchmark::Counter::kAvgIterations);
  state.counters["png_ms"] = benchmark::Counter(png_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AnnotatedScreenshot)->Unit(benchmark::kMillisecond);

void BM_DragGesture(benchmark::State& state) {
  using torvik::testing::DesktopSession;
  namespace windows = torvik::tools::windows;
  auto session = torvik::bench::start_desktop(state);
  if (!session) return;
  auto area = session->fixture_widget("drawing");
  if (!area) {
    state.SkipWithError("the fixture did not report its drawing area");
    return;
  }
  windows::DragToolOptions options;
  options.coordinate_mode = true;
  std::chrono::nanoseconds paused{0};
  options.sleep = [&paused](std::chrono::milliseconds d) {
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(d);
    paused += std::chrono::steady_clock::now() - start;
  };
  const windows::WindowsDragTool drag(options);
  const torvik::json::Json from = {(area->x + 20) * 1000 / 1920 + 1, area->centre_y() * 1000 / 1080 + 1};
  const torvik::json::Json to = {(area->x + area->width - 40) * 1000 / 1920,
                                 area->centre_y() * 1000 / 1080 + 1};
  std::chrono::nanoseconds total{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = drag.execute({{"from_coordinate", from}, {"to_coordinate", to}}, {});
    total += std::chrono::steady_clock::now() - start;
    if (!result || !result->success) {
      state.SkipWithError(result ? result->display_content.c_str() : result.error().message().c_str());
      return;
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["input_ms"] = std::chrono::duration<double, std::milli>(total - paused).count() / iterations;
}
BENCHMARK(BM_DragGesture)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
