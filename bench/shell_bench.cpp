// The shell tool on a command with a large output.
//
// BM_ShellCapture: `seq 1 2000000` (about 15 MB) run in the captured mode;
// the output is read whole, decoded and put into the result (bytes/s).
// BM_BackgroundFlood: the same command as a background session, read with
// bash_output while it runs until it has ended and every line was counted.
// The session keeps at most 10,000 lines whatever the command writes:
// max_buffered_lines (the most lines one read returned) stays at or below
// 10,000 however long the command runs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tools/system/bash_output_tool.h"
#include "tools/system/shell_tool.h"

namespace {

using torvik::json::Json;

constexpr const char* kCommand = "seq 1 2000000";
constexpr std::uint64_t kLines = 2'000'000;

void BM_ShellCapture(benchmark::State& state) {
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
BENCHMARK(BM_ShellCapture)->Unit(benchmark::kMillisecond);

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
