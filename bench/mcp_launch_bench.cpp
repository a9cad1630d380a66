// What an MCP server's start runs, read from a configuration that a worker
// could have written: the cost of reading one long word.
//
// BM_McpLaunchFilesLongWord/<shape>/<bytes>: one mcp_launch_files call on a
// configuration whose one server is given a word of about <bytes> bytes, the
// whole working folder standing for a writable grant. Shapes: 0, an argument
// "$v0:$v1:…" of a program juvo does not know; 1, the same as the text of
// "sh -c"; 2, a list of patterns "lib/x0*:lib/x1*:…" in a "flock L -c" text.
// Each call runs in a child process of its own, so that peak_MiB is the
// highest resident memory of that call alone (with what the benchmark
// program itself holds); the time is the call's own.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "sandbox/grant_history.h"
#include "sandbox/mcp_launch_files.h"
#include "utils/json.h"

namespace {

namespace fs = std::filesystem;

std::string long_word(int shape, std::size_t bytes) {
  std::string word;
  for (std::size_t i = 0; word.size() < bytes; ++i) {
    if (!word.empty()) word += ':';
    word += shape == 2 ? "lib/x" + std::to_string(i) + "*" : "$v" + std::to_string(i);
  }
  return word;
}

std::string configuration(int shape, std::size_t bytes) {
  const std::string word = long_word(shape, bytes);
  torvik::json::Json server;
  if (shape == 0) server = {{"command", "tool"}, {"args", {word}}};
  if (shape == 1) server = {{"command", "sh"}, {"args", {"-c", "exec tool " + word}}};
  if (shape == 2) server = {{"command", "flock"}, {"args", {"L", "-c", "exec tool " + word}}};
  return torvik::json::Json{{"mcpServers", {{"srv", server}}}}.dump();
}

struct Measured {
  double seconds = 0;
  double peak_mib = 0;
  std::size_t said = 0;  // lines the question would show
};

// Runs one call in a child process and reads back what it measured.
std::optional<Measured> measure(const std::string& text, const fs::path& folder) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(pipe_fds[0]);
    const auto start = std::chrono::steady_clock::now();
    const torvik::sandbox::LaunchFiles files = torvik::sandbox::mcp_launch_files(
        text, folder, {{"PATH", "/usr/bin:/bin"}, {"HOME", folder.string()}},
        [&](const fs::path& path) -> std::optional<std::string> {
          if (torvik::sandbox::at_or_beneath(path, folder)) return "in the grant";
          return std::nullopt;
        });
    Measured out;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    out.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    out.said = files.pinned.size() + files.unpinned.size() + files.unpinnable.size() + files.missing.size();
    (void)!::write(pipe_fds[1], &out, sizeof out);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  Measured out;
  const bool read_whole = ::read(pipe_fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!read_whole) return std::nullopt;
  return out;
}

void BM_McpLaunchFilesLongWord(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const auto bytes = static_cast<std::size_t>(state.range(1));
  std::error_code ec;
  const fs::path folder = fs::temp_directory_path() / ("juvo-mcp-launch-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder / "lib", ec);
  const std::string text = configuration(shape, bytes);
  Measured last;
  for (auto _ : state) {
    auto measured = measure(text, folder);
    if (!measured) {
      state.SkipWithError("the measuring child failed");
      break;
    }
    state.SetIterationTime(measured->seconds);
    last = *measured;
  }
  state.counters["peak_MiB"] = last.peak_mib;
  state.counters["config_bytes"] = static_cast<double>(text.size());
  state.counters["lines"] = static_cast<double>(last.said);
  fs::remove_all(folder, ec);
}

}  // namespace

BENCHMARK(BM_McpLaunchFilesLongWord)
    ->ArgsProduct({{0, 1, 2}, {9400, 20000, 40000}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
