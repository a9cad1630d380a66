// Start-up costs of the juvo program itself, each run as a whole process.
//
// BM_HelpStartup: `juvo --help` (wall time per run; peak_rss_MiB, the
// largest peak resident memory of a run). Help must not load the
// configuration, open the database or start threads: goal under 10 ms and
// under 14 MiB.
// BM_OneShotOverhead: `juvo -q <question> --no-daemon` against a loopback
// chat service that answers at once from memory, so the service's own time
// is nil and overhead_ms is the wall time per run (requests_per_run: the
// model calls one question took). Goal: overhead under 30 ms.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fake_chat_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A fresh folder below the system's temporary folder, removed at the end.
class ScratchHome {
 public:
  ScratchHome() {
    std::string pattern = (fs::temp_directory_path() / "juvo-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchHome() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct RunResult {
  int status = -1;
  double peak_rss_mib = 0;
};

// Runs juvo with `args` in `cwd`, HOME at `home`, standard streams on the
// null device; waits for its end. With `measure_peak`, juvo is started by the
// peak_rss probe, which reports juvo's own peak resident memory (a process
// started from this one would count the benchmark's memory as its own).
RunResult run_juvo(const std::vector<std::string>& args, const fs::path& home, const fs::path& cwd,
                   bool measure_peak = false) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.starts_with("HOME=") || entry.starts_with("JUVO_LOG=")) continue;
    env_strings.push_back(entry);
  }
  env_strings.push_back("HOME=" + home.string());
  env_strings.push_back("NO_COLOR=1");
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings;
  if (measure_peak) argv_strings.push_back(PEAK_RSS_PROBE);
  argv_strings.push_back(JUVO_BINARY_PATH);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The probe prints juvo's peak (KiB) into a file in the home folder.
  fs::path peak_file = home / "juvo-bench-peak.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  if (measure_peak)
    posix_spawn_file_actions_addopen(&actions, 1, peak_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  RunResult result;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (measure_peak) {
    long kib = 0;
    std::ifstream(peak_file) >> kib;
    result.peak_rss_mib = static_cast<double>(kib) / 1024.0;
  }
  return result;
}

void BM_HelpStartup(benchmark::State& state) {
  ScratchHome home;
  for (auto _ : state) {
    RunResult r = run_juvo({"--help"}, home.path(), home.path());
    if (r.status != 0) {
      state.SkipWithError("juvo --help failed");
      return;
    }
  }
  double peak = 0;
  for (int i = 0; i < 3; ++i)
    peak = std::max(peak, run_juvo({"--help"}, home.path(), home.path(), true).peak_rss_mib);
  state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(BM_HelpStartup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneShotOverhead(benchmark::State& state) {
  ScratchHome scratch;
  fs::path home = scratch.path() / "home";
  fs::path work = scratch.path() / "work";
  fs::create_directories(home / "AppData" / "Local" / "juvo");
  fs::create_directories(work);
  torvik::testing::FakeChatServer fake;
  fake.push_chat(torvik::testing::FakeAnswer::chat_reply("ok"));
  std::ofstream(home / "AppData" / "Local" / "juvo" / "config.toml")
      << "model_name = \"bench-model\"\nmodel_provider = \"openai\"\napi_key = \"sk-bench\"\nbase_url = \""
      << fake.base_url() << "\"\n";
  double total_ms = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    RunResult r = run_juvo({"-q", "hello", "--no-daemon"}, home, work);
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (r.status != 0) {
      state.SkipWithError("juvo -q failed");
      return;
    }
  }
  // The service answers each request at once from memory; its own time is
  // the loopback round trip, which is counted as overhead here.
  state.counters["overhead_ms"] = total_ms / static_cast<double>(state.iterations());
  state.counters["requests_per_run"] =
      static_cast<double>(fake.requests().size()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OneShotOverhead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
