// Event delivery of the window shell: agent threads emit stream events into
// a page that counts them. Runs the probe program in a private X session.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "bench_desktop.h"
#include "platform/process.h"
#include "support/desktop_session.h"
#include "support/temp_home.h"
#include "support/window_shell_probe_client.h"

namespace {

using torvik::testing::DesktopSession;
using torvik::testing::ShellProbe;

// 5,000 agent:message_stream emits from 4 threads, until the page has
// counted the last; each thread's order is checked by the page.
void BM_GuiEventDelivery(benchmark::State& state) {
  torvik::testing::DesktopSessionOptions options;
  options.fixture = false;
  auto session = torvik::bench::start_desktop(state, options);
  if (!session) return;
  torvik::testing::TempHome home;
  auto probe = ShellProbe::start(*session, home.root(), WINDOW_SHELL_PROBE);
  if (!probe || !(*probe)->wait_value("main", "typeof window.probe", "object")) {
    state.SkipWithError("the shell probe did not start");
    return;
  }
  ShellProbe& p = **probe;
  long total = 0;
  for (auto _ : state) {
    // Each iteration's senders continue their sequences where the last
    // burst ended, as the page checks each sender's order across bursts.
    const long from = total / 4;
    total += 5000;
    auto answer = p.run(
        "main", fmt::format("window.probe.invoke('burst', {{event: 'agent:message_stream', threads: 4, "
                            "each: 1250, from: {}}}).then(() => new Promise(r => {{ const check = () => "
                            "window.streamed >= {} ? r(window.streamOrderKept) : setTimeout(check, 1); "
                            "check(); }}))",
                            from, total));
    if (answer.value("value", false) != true) {
      state.SkipWithError(("delivery failed: " + answer.dump()).c_str());
      return;
    }
  }
  state.SetItemsProcessed(total);
}
BENCHMARK(BM_GuiEventDelivery)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// juvo --gui from process start until the main page has called
// notify_frontend_ready (its log line on standard output). Each iteration
// starts a fresh process (juvo, which execs juvo-desktop) in the same
// session and ends it afterwards.
void BM_GuiStartToReady(benchmark::State& state) {
  torvik::testing::DesktopSessionOptions options;
  options.fixture = false;
  auto session = torvik::bench::start_desktop(state, options);
  if (!session) return;
  torvik::testing::TempHome home;
  torvik::testing::write_file(
      home.home() / "AppData" / "Local" / "juvo" / "config.toml",
      "api_key = \"sk-bench\"\nbase_url = \"http://127.0.0.1:9/v1\"\nmodel_name = \"m\"\n");
  for (auto _ : state) {
    auto child = session->spawn(JUVO_BINARY_PATH, {"--gui", "--log-target", "console"});
    if (!child) {
      state.SkipWithError(child.error().to_string().c_str());
      return;
    }
    torvik::testing::LineQueue lines(*child->take_stdout());
    auto ready = lines.wait_for([](std::string_view l) { return l.find("✅ 前端已就绪") != l.npos; },
                                std::chrono::seconds(60));
    state.PauseTiming();
    (void)child->kill_tree();
    if (!ready) {
      state.SkipWithError(("the main page did not report ready: " + lines.transcript()).c_str());
      return;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GuiStartToReady)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
