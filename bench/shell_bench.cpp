// The shell tool on a command with a large output.
//
// BM_ShellCapture/0 and /1: 1 GiB of ASCII without a line feed
// (`head -c 1073741824 /dev/zero | tr '\0' x`) run in the captured (/0) and
// the streamed (/1) mode, the display discarding what it is shown; reports
// bytes/s and the process's peak resident memory (peak_rss_MiB). The peak
// only grows, so run one of them alone:
//   juvo_bench --benchmark_filter='BM_ShellCapture/0/'
// BM_ShellCaptureShown: the same line in the captured mode with the screen
// shown its first lines (truncate_output on, the default), written by the
// console renderer to the null device: what the screen's copy of the line
// adds to the peak. Run it alone too.
// BM_ShellCaptureLines: `seq 1 2000000` (about 15 MB) run in the captured
// mode; the output is read whole, decoded and put into the result (bytes/s).
// BM_BackgroundFlood: the same command as a background session, read with
// bash_output while it runs until it has ended and every line was counted.
// The session keeps at most 10,000 lines whatever the command writes:
// max_buffered_lines (the most lines one read returned) stays at or below
// 10,000 however long the command runs.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "display/console_renderer.h"
#include "display/registry.h"
#include "tools/system/bash_output_tool.h"
#include "tools/system/shell_tool.h"

namespace {

using torvik::json::Json;

constexpr const char* kCommand = "seq 1 2000000";
constexpr std::uint64_t kLines = 2'000'000;

// The process's peak resident memory so far, in MiB.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// A display that drops everything it is shown.
class DiscardingRenderer : public torvik::display::DisplayRenderer {
 public:
  void render_line(std::string_view) override {}
  void render_text(std::string_view) override {}
  void render_message(const std::optional<torvik::display::DisplayMessage>&, bool) override {}
};

// Runs the shell tool on a 1 GiB line with `params` (the command added) and
// `renderer` as the process's display; reports bytes/s and the peak.
void run_huge_line(benchmark::State& state, Json params, torvik::display::DisplayRendererHandle renderer) {
  constexpr std::size_t kBytes = std::size_t{1} << 30;
  auto previous = torvik::display::current_display_renderer();
  torvik::display::set_display_renderer(std::move(renderer));
  torvik::tools::system::ShellTool tool(std::filesystem::temp_directory_path());
  params["command"] = "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' x";
  const double rss_before = peak_rss_mib();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto result = tool.execute(params, {});
    if (!result || !result->success) {
      state.SkipWithError("the command failed");
      break;
    }
    bytes += kBytes;
    benchmark::DoNotOptimize(result->content.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["peak_rss_before_MiB"] = rss_before;
  torvik::display::set_display_renderer(previous);
}

void BM_ShellCapture(benchmark::State& state) {
  const bool streamed = state.range(0) != 0;
  run_huge_line(state, Json{{"truncate_output", false}, {"stream_output", streamed}},
                std::make_shared<DiscardingRenderer>());
}
BENCHMARK(BM_ShellCapture)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ShellCaptureShown(benchmark::State& state) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> null_out(std::fopen("/dev/null", "w"), &std::fclose);
  if (!null_out) {
    state.SkipWithError("cannot open the null device");
    return;
  }
  run_huge_line(state, Json::object(),
                std::make_shared<torvik::display::ConsoleRenderer>(stdin, null_out.get()));
}
BENCHMARK(BM_ShellCaptureShown)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ShellCaptureLines(benchmark::State& state) {
  torvik::tools::system::ShellTool tool(std::filesystem::temp_directory_path());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto result = tool.execute(Json{{"command", kCommand}, {"truncate_output", false}}, {});
    if (!result || !result->success) {
      state.SkipWithError("the command failed");
      return;
    }
    bytes += result->display_content.size();
    benchmark::DoNotOptimize(result->content.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ShellCaptureLines)->Unit(benchmark::kMillisecond);

void BM_BackgroundFlood(benchmark::State& state) {
  torvik::tools::system::ShellTool shell(std::filesystem::temp_directory_path());
  torvik::tools::system::BashOutputTool bash_output;
  torvik::tools::system::KillBashTool kill_bash;
  std::uint64_t max_buffered = 0;
  std::uint64_t reads = 0;
  for (auto _ : state) {
    auto started = shell.execute(Json{{"command", kCommand}, {"run_in_background", true}}, {});
    if (!started || !started->success) {
      state.SkipWithError("the background start failed");
      return;
    }
    std::string id = (*started->metadata)["session_id"];
    while (true) {
      auto read = bash_output.execute(Json{{"bash_id", id}}, {});
      if (!read) {
        state.SkipWithError("bash_output failed");
        return;
      }
      ++reads;
      const Json& report = *read->metadata;
      max_buffered = std::max(max_buffered, report["lines_returned"].get<std::uint64_t>());
      if (report["status"] != "Running" && report["total_lines_produced"].get<std::uint64_t>() >= kLines)
        break;
    }
    (void)kill_bash.execute(Json{{"shell_id", id}}, {});  // forget the session
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLines));
  state.counters["max_buffered_lines"] = static_cast<double>(max_buffered);
  state.counters["reads_per_run"] = static_cast<double>(reads) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BackgroundFlood)->Unit(benchmark::kMillisecond);

}  // namespace
