// The sandbox worker: starting one and calling a tool in it.
//
// BM_SandboxWorkerStart: a confined worker (the juvo program) is started for
// a policy granting one temporary folder, answers one list_files call and is
// stopped; one iteration is the whole round.
// BM_SandboxWorkerCall/0: one list_files call on an almost empty folder in a
// running worker (the cost of the exchange itself).
// BM_SandboxWorkerCall/1: one shell call of `true` in a running worker (the
// exchange and one started command).
// BM_SandboxWorkerCall/2: one shell call of a Python program that maps a
// file of the grant shared and writable 500 times; /3: the same with a
// second thread running; /4: one shell call of a Python program that opens
// a file of the grant for writing 500 times (each open is made outside the
// worker, which hands the descriptor over).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "display/registry.h"
#include "sandbox/manager.h"
#include "utils/json.h"

namespace {

namespace fs = std::filesystem;
using torvik::json::Json;
using torvik::sandbox::SandboxManager;
using torvik::sandbox::SandboxPolicy;

class DiscardingRenderer : public torvik::display::DisplayRenderer {
 public:
  void render_line(std::string_view) override {}
  void render_text(std::string_view) override {}
  void render_message(const std::optional<torvik::display::DisplayMessage>&, bool) override {}
};

// A temporary folder granted to the benchmark's policy, removed at the end.
struct BenchFolder {
  fs::path root;
  BenchFolder() {
    std::error_code ec;
    root = fs::temp_directory_path() / ("juvo-sandbox-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "grant", ec);
  }
  ~BenchFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

SandboxPolicy bench_policy(const fs::path& grant) {
  SandboxPolicy policy;
  policy.name = "bench";
  policy.sandboxed_tools = {"shell", "list_files"};
  policy.fs_allow = {{grant.string(), "rw", true}};
  return policy;
}

void BM_SandboxWorkerStart(benchmark::State& state) {
  auto previous = torvik::display::current_display_renderer();
  torvik::display::set_display_renderer(std::make_shared<DiscardingRenderer>());
  BenchFolder folder;
  SandboxManager manager(folder.root / "grant", JUVO_BINARY_PATH);
  const SandboxPolicy policy = bench_policy(folder.root / "grant");
  const Json list{{"path", (folder.root / "grant").string()}};
  for (auto _ : state) {
    auto worker = torvik::sandbox::start_sandbox_worker(manager, policy);
    if (!worker) {
      state.SkipWithError(worker.error().message().c_str());
      break;
    }
    auto answered = torvik::sandbox::call_sandbox_worker(manager, *worker, "list_files", list, std::nullopt);
    if (!answered) {
      state.SkipWithError(answered.error().message().c_str());
      break;
    }
  }
  torvik::display::set_display_renderer(previous);
}
BENCHMARK(BM_SandboxWorkerStart)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SandboxWorkerCall(benchmark::State& state) {
  auto previous = torvik::display::current_display_renderer();
  torvik::display::set_display_renderer(std::make_shared<DiscardingRenderer>());
  BenchFolder folder;
  SandboxManager manager(folder.root / "grant", JUVO_BINARY_PATH);
  auto worker = torvik::sandbox::start_sandbox_worker(manager, bench_policy(folder.root / "grant"));
  if (!worker) {
    state.SkipWithError(worker.error().message().c_str());
    return;
  }
  const bool shell = state.range(0) != 0;
  const std::string tool = shell ? "shell" : "list_files";
  Json params = shell ? Json{{"command", "true"}} : Json{{"path", (folder.root / "grant").string()}};
  if (state.range(0) == 4) {
    params = Json{
        {"command", fmt::format("python3 -c \"import os\n"
                                "for _ in range(500): os.close(os.open('{}', os.O_WRONLY | os.O_CREAT))\"",
                                (folder.root / "grant" / "written").string())}};
  } else if (state.range(0) >= 2) {
    const fs::path mapped = folder.root / "grant" / "mapped";
    if (FILE* file = std::fopen(mapped.c_str(), "w")) {
      std::fputs("mapped file\n", file);
      std::fclose(file);
    }
    params = Json{{"command",
                   fmt::format("python3 -c \"import mmap, os, threading, time\n"
                               "if {}: threading.Thread(target=time.sleep, args=(30,), daemon=True).start()\n"
                               "fd = os.open('{}', os.O_RDWR)\n"
                               "for _ in range(500): mmap.mmap(fd, 0).close()\"",
                               state.range(0) == 3 ? "True" : "False", mapped.string())}};
  }
  for (auto _ : state) {
    auto answered = torvik::sandbox::call_sandbox_worker(manager, *worker, tool, params, std::nullopt);
    if (!answered) {
      state.SkipWithError(answered.error().message().c_str());
      break;
    }
  }
  torvik::display::set_display_renderer(previous);
}
BENCHMARK(BM_SandboxWorkerCall)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
