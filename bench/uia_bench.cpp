// The UI automation engine.
//
// BM_DesktopScan1500/warm: get_desktop_state with its caches cleared over a
// private X session whose GTK fixture holds about 1,510 accessible objects
// (--widgets 750: 750 buttons and 750 labels in boxes of 100, all within
// the tree's 200 children per node), after one scan has made the toolkit
// build its object cache. Aim: under 300 ms. BM_DesktopScan1500/cold: the first scan of a
// freshly started fixture, dominated by the toolkit building that cache.
// Both skip without Xvfb. Counters: elements (in the fixture's tree) and
// windows.
// BM_MatchScore: the fuzzy matcher's match_score of one query over 10,000
// labels. Aim: under 50 ms.
// BM_InvokeClick: invoke_click of the GTK fixture's button through its
// accessible click action, one round trip each (the action name reads and
// DoAction). Aim: under 10 ms. Skips without Xvfb.
// BM_ClickByName: one click by name through the click tool's element click
// (smart_semantic_click: the position lookup, the element search and the
// accessible action) on the 1,500-object fixture, its button "press_button"
// named without an application (arg 0: the foreground window's elements are
// scored) and with the fixture's window title (arg 1: its tree is searched
// for the exact label). The tool's pauses are left out: the figure is the
// work. Aim: under 300 ms. Skips without Xvfb.
// BM_ClickByNameRefused: the same click of a name no element carries
// ("extra_button_7500"; "extra_button_750" and others are near it): both
// attempts search the foreground window (or the application's windows) and
// the desktop state, their whole trees included, and answer the nearest
// labels; nothing is clicked. Aim: under 1,000 ms. Skips without Xvfb.
// BM_ElementFinderVisual: one visual search of the element finder on a
// 1920 x 1080 X screen against the in-process fake chat service, which
// answers at once: capture, PNG, Base64, request, parse. Aim: under 300 ms.
// Skips without Xvfb.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_desktop.h"
#include "platform/window_system.h"
#include "support/desktop_session.h"
#include "support/fake_chat_server.h"
#include "tools/windows/element_click.h"
#include "tools/windows/windows_click.h"
#include "uia/desktop_manager.h"
#include "uia/element_finder.h"
#include "uia/fuzzy_matcher.h"
#include "uia/ui_engine.h"

namespace {

using namespace std::chrono_literals;
using torvik::testing::DesktopSession;
using torvik::testing::DesktopSessionOptions;
namespace uia = torvik::uia;

// A session with the 1,500-object fixture whose window is listed; nullptr
// with `error` set when it cannot be had.
std::unique_ptr<DesktopSession> start_fixture(std::string& error) {
  auto started = torvik::bench::start_desktop(DesktopSessionOptions::fixture_with({"--widgets", "750"}));
  if (!started) {
    error = started.error().to_string();
    return nullptr;
  }
  if (!torvik::testing::wait_until(
          [] { return torvik::platform::window_system().find_by_title("Juvo Fixture").has_value(); }, 30s)) {
    error = "the fixture's window did not appear";
    return nullptr;
  }
  return std::move(*started);
}

// The number of elements in the fixture window's tree (0: not read).
std::size_t fixture_elements(const uia::DesktopState& state) {
  for (const uia::WindowAnalysis& w : state.windows) {
    if (w.title == "Juvo Fixture") return uia::flatten_tree(w.ui_tree).size();
  }
  return 0;
}

void BM_DesktopScan1500(benchmark::State& state) {
  const bool cold = state.range(0) == 1;
  std::string error;
  std::unique_ptr<DesktopSession> session;
  uia::SmartDesktopManager manager;
  std::size_t elements = 0;
  std::size_t windows = 0;
  if (!cold) {
    session = start_fixture(error);
    if (!session) {
      state.SkipWithError(error.c_str());
      return;
    }
    // Until the toolkit has published its object cache.
    torvik::testing::wait_until(
        [&] {
          manager.clear_all_caches();
          return fixture_elements(manager.get_desktop_state()) > 0;
        },
        30s);
  }
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      session.reset();
      session = start_fixture(error);
      if (!session) {
        state.SkipWithError(error.c_str());
        return;
      }
      state.ResumeTiming();
    }
    manager.clear_all_caches();
    uia::DesktopState scanned = manager.get_desktop_state();
    elements = fixture_elements(scanned);
    windows = scanned.windows.size();
    benchmark::DoNotOptimize(scanned);
  }
  state.counters["elements"] = static_cast<double>(elements);
  state.counters["windows"] = static_cast<double>(windows);
  if (elements == 0) state.SkipWithError("the fixture's accessibility tree was not read");
}
BENCHMARK(BM_DesktopScan1500)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"cold"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_MatchScore(benchmark::State& state) {
  const uia::ChineseFuzzyMatcher matcher = uia::new_chinese_fuzzy_matcher();
  std::vector<std::string> labels;
  const char* stems[] = {"保存",     "打开文件", "设置",      "Cancel",
                         "确定按钮", "新建(N)",  "帮助 Help", "删除选中项"};
  for (int i = 0; i < 10000; ++i) labels.push_back(std::string(stems[i % 8]) + " " + std::to_string(i));
  for (auto _ : state) {
    double best = 0;
    for (const std::string& label : labels) best = std::max(best, matcher.match_score("保存文件", label));
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_MatchScore)->Unit(benchmark::kMillisecond);

void BM_InvokeClick(benchmark::State& state) {
  auto session = torvik::bench::start_desktop(state);
  if (!session) return;
  auto engine = uia::new_ui_engine();
  if (!engine) {
    state.SkipWithError(engine.error().to_string().c_str());
    return;
  }
  std::optional<uia::ElementWrapper> button;
  torvik::testing::wait_until(
      [&] {
        auto found = (*engine)->find_element_by_selector(uia::selector::ByAutomationId{"press_button"});
        if (found && found->element) button = found->element;
        return button.has_value();
      },
      30s);
  if (!button) {
    state.SkipWithError("the fixture's button was not found");
    return;
  }
  std::size_t failures = 0;
  for (auto _ : state) {
    auto clicked = (*engine)->invoke_click(*button);
    if (!clicked || !clicked->starts_with("🎯")) ++failures;
  }
  // Every click reached the fixture's callback.
  for (std::int64_t i = 0; i < state.iterations(); ++i) {
    if (!session->fixture_lines().wait_for_prefix("clicked press_button", 10s)) {
      state.SkipWithError("a click did not reach the fixture");
      return;
    }
  }
  if (failures > 0) state.SkipWithError("an invoke fell back to a coordinate click");
}
BENCHMARK(BM_InvokeClick)->Unit(benchmark::kMillisecond);

// The fixture, a click tool over a new engine and the application named
// (or none), once a click by name on "press_button" has gone through: the
// toolkit has published its objects and the window is in front. Empty when
// the benchmark was skipped.
struct ClickBench {
  std::unique_ptr<DesktopSession> session;
  std::unique_ptr<torvik::tools::windows::WindowsClickTool> tool;
  std::optional<std::string> app;
};

std::optional<ClickBench> start_click_bench(benchmark::State& state) {
  ClickBench bench;
  std::string error;
  bench.session = start_fixture(error);
  if (!bench.session) {
    state.SkipWithError(error.c_str());
    return std::nullopt;
  }
  auto engine = uia::new_ui_engine();
  if (!engine) {
    state.SkipWithError(engine.error().to_string().c_str());
    return std::nullopt;
  }
  torvik::tools::windows::ClickToolOptions options;
  options.debug = false;
  options.sleep = [](std::chrono::milliseconds) {};
  bench.tool = std::make_unique<torvik::tools::windows::WindowsClickTool>(
      *engine, uia::new_element_finder(*engine, nullptr), std::move(options));
  if (state.range(0) == 1) bench.app = "Juvo Fixture";
  std::optional<std::string> failure;
  torvik::testing::wait_until(
      [&] {
        uia::get_desktop_manager()->clear_all_caches();
        auto clicked = torvik::tools::windows::smart_semantic_click(*bench.tool, "press_button", bench.app);
        failure = clicked ? std::nullopt : std::optional<std::string>(clicked.error().message());
        return clicked.has_value();
      },
      30s);
  if (failure) {
    state.SkipWithError(failure->c_str());
    return std::nullopt;
  }
  return bench;
}

void BM_ClickByName(benchmark::State& state) {
  auto bench = start_click_bench(state);
  if (!bench) return;
  const auto& tool = *bench->tool;
  const auto& app = bench->app;
  std::size_t failures = 0;
  for (auto _ : state) {
    auto clicked = torvik::tools::windows::smart_semantic_click(tool, "press_button", app);
    if (!clicked) ++failures;
  }
  if (failures > 0) state.SkipWithError("a click by name failed");
}
BENCHMARK(BM_ClickByName)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"app"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

void BM_ClickByNameRefused(benchmark::State& state) {
  auto bench = start_click_bench(state);
  if (!bench) return;
  const auto& tool = *bench->tool;
  const auto& app = bench->app;
  // "extra_button_7500" is not there; "extra_button_750" ... are near it.
  std::size_t clicked = 0;
  std::size_t without_nearest = 0;
  for (auto _ : state) {
    auto refused = torvik::tools::windows::smart_semantic_click(tool, "extra_button_7500", app);
    if (refused) {
      ++clicked;
    } else if (refused.error().message().find("最接近的标签") == std::string::npos) {
      ++without_nearest;
    }
  }
  if (clicked > 0) state.SkipWithError("a near label was clicked");
  if (without_nearest > 0) state.SkipWithError("a refusal named no nearest label");
}
BENCHMARK(BM_ClickByNameRefused)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"app"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

void BM_ElementFinderVisual(benchmark::State& state) {
  auto session = torvik::bench::start_desktop(state, DesktopSessionOptions::bare());
  if (!session) return;
  torvik::testing::FakeChatServer fake;
  fake.push_chat(torvik::testing::FakeAnswer::chat_reply(
      R"({"found": true, "bbox": [100, 200, 300, 400], "confidence": 0.9, "reason": "bench"})"));
  torvik::llm::RealLLMConfig config;
  config.api_key = "bench-key";
  config.base_url = fake.base_url();
  config.multimodal_model = "qwen3-vl";
  auto client = torvik::llm::RealLLMChatClient::create(config);
  auto engine = std::make_shared<uia::UiEngine>(uia::UiaClient{}, false);
  auto finder =
      uia::new_element_finder(engine, std::make_shared<const torvik::llm::RealLLMChatClient>(*client));
  uia::ElementQuery query;
  query.text = "OK";
  std::size_t found = 0;
  for (auto _ : state) {
    uia::ElementSearchResult result = finder->search_with_strategy(uia::SearchStrategy::AIAssisted, query);
    found += result.element.has_value();
  }
  if (found != static_cast<std::size_t>(state.iterations()))
    state.SkipWithError("a visual search found nothing");
}
BENCHMARK(BM_ElementFinderVisual)->Unit(benchmark::kMillisecond);

}  // namespace
