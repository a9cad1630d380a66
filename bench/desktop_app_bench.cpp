// Window command bodies over large stores.
//
// BM_HistorySessions: get_history_sessions over 2,000 session files holding
// about 200 MB in all. Reports first_listing_ms and first_listing_peak_MB
// (growth of the process's peak resident memory during the first listing);
// the timed iterations are repeats after one file changed.
//
// BM_GetMemories: get_memories over 100,000 memories, half of them global
// (at most 600 answered), per call.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "config/paths.h"
#include "desktop_app/session_commands.h"
#include "memory/memory_listing.h"
#include "memory/memory_store.h"
#include "platform/environment.h"
#include "session/session_message.h"

namespace {

namespace fs = std::filesystem;
using namespace torvik;

class HomeOverride {
 public:
  explicit HomeOverride(const fs::path& root) : old_(platform::env::get("HOME")) {
    platform::env::set("HOME", root.string());
  }
  ~HomeOverride() {
    if (old_) {
      platform::env::set("HOME", *old_);
    } else {
      platform::env::unset("HOME");
    }
  }
  HomeOverride(const HomeOverride&) = delete;
  HomeOverride& operator=(const HomeOverride&) = delete;

 private:
  std::optional<std::string> old_;
};

fs::path bench_root(std::string_view name) {
  std::random_device seed;
  fs::path root = fs::temp_directory_path() / fmt::format("juvo-{}-{}", name, seed());
  fs::create_directories(root);
  return root;
}

double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

constexpr int kSessionFiles = 2000;
constexpr std::size_t kBytesPerFile = 100 * 1000;

// 2,000 session files of about 100 kB of typical lines in five project
// folders under a home of their own.
struct SessionHome {
  SessionHome() : root(bench_root("history-bench")) {
    HomeOverride home(root);
    const fs::path projects = config::projects_dir();
    std::string body(400, 'x');
    for (int i = 0; i < kSessionFiles; ++i) {
      const fs::path folder = projects / fmt::format("project-{}", i % 5);
      fs::create_directories(folder);
      fs::path file = folder / fmt::format("{:08}-0000-4000-8000-000000000000.jsonl", i);
      std::ofstream out(file, std::ios::binary);
      std::size_t written = 0;
      for (int n = 0; written < kBytesPerFile; ++n) {
        session::HistoryMessage m;
        m.role = n % 2 == 0 ? "user" : "assistant";
        m.content = fmt::format("第{}条消息 {} {}", n, body, i);
        m.timestamp = std::chrono::system_clock::now();
        std::string line = session::message_line(m) + "\n";
        written += line.size();
        out << line;
      }
      if (i == 0) first_file = file;
    }
  }
  ~SessionHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  fs::path first_file;
};

void BM_HistorySessions(benchmark::State& state) {
  static SessionHome data;
  HomeOverride home(data.root);
  static double first_ms = 0;
  static double first_peak_mb = 0;
  static bool first_done = false;
  if (!first_done) {
    const double peak_before = peak_rss_mb();
    const auto start = std::chrono::steady_clock::now();
    auto rows = desktop_app::get_history_sessions();
    first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    first_peak_mb = peak_rss_mb() - peak_before;
    if (rows.size() != kSessionFiles) throw std::runtime_error("unexpected row count");
    first_done = true;
  }
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::ofstream out(data.first_file, std::ios::binary | std::ios::app);
      out << fmt::format("{{\"role\":\"user\",\"content\":\"more {}\"}}\n", n++);
    }
    state.ResumeTiming();
    auto rows = desktop_app::get_history_sessions();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["first_listing_ms"] = first_ms;
  state.counters["first_listing_peak_MB"] = first_peak_mb;
}
BENCHMARK(BM_HistorySessions)->Unit(benchmark::kMillisecond);

constexpr int kMemories = 100000;
constexpr std::string_view kWorkspace = "/bench/workspace";

struct MemoryHome {
  MemoryHome() : root(bench_root("memories-bench")) {
    HomeOverride home(root);
    auto connection = memory::open_memory_db();
    if (!connection) throw std::runtime_error(connection.error().to_string());
    auto tx = sqlite::Transaction::begin(*connection);
    auto insert = connection->prepare(
        "INSERT INTO memories(scope, kind, mkey, value, tags, created_at, updated_at) "
        "VALUES (?1, 'note', ?2, ?3, '[\"a\"]', ?4, ?4)");
    if (!tx || !insert) throw std::runtime_error("bench database set-up failed");
    std::mt19937 rng(7);
    for (int i = 0; i < kMemories; ++i) {
      const std::string scope = i % 2 == 0 ? std::string(memory::kGlobalScope)
                                           : fmt::format("{}-{}", kWorkspace, i % 50 == 1 ? 0 : i % 7);
      bool ok = insert->reset() && insert->bind_text(1, scope) &&
                insert->bind_text(2, fmt::format("key-{}", i)) &&
                insert->bind_text(3, fmt::format("value of memory {}", i)) &&
                insert->bind_int64(4, static_cast<std::int64_t>(rng() % 1000000)) && insert->run();
      if (!ok) throw std::runtime_error("bench insert failed");
    }
    if (!tx->commit()) throw std::runtime_error("bench commit failed");
  }
  ~MemoryHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

void BM_GetMemories(benchmark::State& state) {
  static MemoryHome data;
  HomeOverride home(data.root);
  const std::string scope = fmt::format("{}-0", kWorkspace);
  for (auto _ : state) {
    auto rows = memory::list_memory_records(scope, true);
    if (!rows || rows->size() != 600) throw std::runtime_error("unexpected memory listing");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_GetMemories)->Unit(benchmark::kMillisecond);

}  // namespace
