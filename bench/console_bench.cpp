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
// BM_DaemonAnswer: 100 sequential `juvo -q <question>` answered by the daemon
// the first one left running (same service): answer_ms, the wall time per
// question from the client's start to its end.
//
// JUVO_BENCH_BINARY names another juvo binary to measure (a build of another
// commit), in place of this tree's.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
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

// The juvo binary measured.
std::string juvo_binary() {
  const char* other = std::getenv("JUVO_BENCH_BINARY");
  return other != nullptr && *other != '\0' ? std::string(other) : std::string(JUVO_BINARY_PATH);
}

// Runs juvo with `args` in `cwd`, HOME at `home`, standard streams on the
// null device; waits for its end. With `measure_peak`, juvo is started by the
// peak_rss probe, which reports juvo's own peak resident memory (a process
// started from this one would count the benchmark's memory as its own).
RunResult run_juvo(const std::vector<std::string>& args, const fs::path& home, const fs::path& cwd,
                   bool measure_peak = false, pid_t* started = nullptr) {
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
  argv_strings.push_back(juvo_binary());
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
    if (started != nullptr) {
      // Left running: the caller waits for it.
      *started = pid;
      posix_spawn_file_actions_destroy(&actions);
      return result;
    }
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

// A HOME and a working folder in `scratch`, with a configuration for the
// chat service at `base_url` (and `extra` after it).
struct BenchFolders {
  fs::path home;
  fs::path work;
};
BenchFolders bench_folders(const ScratchHome& scratch, const std::string& base_url,
                           const std::string& extra = "") {
  BenchFolders folders{scratch.path() / "home", scratch.path() / "work"};
  fs::create_directories(folders.home / "AppData" / "Local" / "juvo");
  fs::create_directories(folders.work);
  std::ofstream(folders.home / "AppData" / "Local" / "juvo" / "config.toml")
      << "model_name = \"bench-model\"\nmodel_provider = \"openai\"\napi_key = \"sk-bench\"\nbase_url = \""
      << base_url << "\"\n"
      << extra;
  return folders;
}

void BM_OneShotOverhead(benchmark::State& state) {
  ScratchHome scratch;
  torvik::testing::FakeChatServer fake;
  fake.push_chat(torvik::testing::FakeAnswer::chat_reply("ok"));
  const auto [home, work] = bench_folders(scratch, fake.base_url());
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

void BM_DaemonAnswer(benchmark::State& state) {
  ScratchHome scratch;
  torvik::testing::FakeChatServer fake;
  fake.push_chat(torvik::testing::FakeAnswer::chat_reply("ok"));
  const auto [home, work] = bench_folders(scratch, fake.base_url(), "[scheduler]\nenabled = false\n");
  // The first question's juvo stays as the daemon once it has bound its
  // socket (a question started before that could take the daemon's place);
  // one more question makes sure it serves before the measured ones.
  pid_t daemon = -1;
  run_juvo({"-q", "first"}, home, work, false, &daemon);
  const fs::path socket = home / "AppData" / "Local" / "juvo" / "juvo_daemon.sock";
  for (auto deadline = Clock::now() + std::chrono::seconds(30); daemon > 0 && !fs::exists(socket);) {
    if (Clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (daemon <= 0 || !fs::exists(socket) || run_juvo({"-q", "warm-up"}, home, work).status != 0) {
    state.SkipWithError("the daemon did not answer");
  } else {
    double total_ms = 0;
    for (auto _ : state) {
      auto start = Clock::now();
      RunResult r = run_juvo({"-q", "hello"}, home, work);
      total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (r.status != 0) {
        state.SkipWithError("juvo -q failed");
        break;
      }
    }
    state.counters["answer_ms"] =
        total_ms / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  }
  if (daemon > 0) {
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
  }
}
BENCHMARK(BM_DaemonAnswer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

}  // namespace
