// Embedding search over stored 1024-dimension vectors: every vector of the
// scope is scored, then the best 8 are kept and marked as used. The vectors
// stay in memory between searches (the first search loads them).
//
// BM_MemorySearch/N: milliseconds per later search, stored vectors scored
// per second (items/s) and the time of the first search in this process
// (first_search_ms).
// BM_MemoryFirstSearch/N: the first search of a fresh process
// (first_use_probe), as `juvo -q` pays it at every run without the daemon;
// second_ms is the search after it in the same process.
// BM_MemorySearchAfterChange/N/kind: a search right after another
// connection changed memory.db: kind 0 replaces one stored vector, kind 1
// marks 8 memories as used (another juvo's search), kind 2 deletes one
// memory, kind 3 adds one memory with its vector. Only the search is timed.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "first_use.h"
#include "memory/embedding_cache.h"
#include "memory/memory_search.h"
#include "memory/memory_store.h"
#include "platform/environment.h"

namespace {

using namespace torvik::memory;

constexpr std::size_t kDim = 1024;
constexpr std::string_view kScope = "/bench/project";

std::vector<float> random_unit_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  for (float& x : v) x = normal(rng);
  return normalize_embedding(std::move(v)).vector;
}

// A base directory of its own (HOME points at it while a benchmark runs)
// holding a memory.db with `count` memories, each with an embedding.
class BenchHome {
 public:
  explicit BenchHome(std::int64_t count) {
    std::random_device seed;
    root_ = std::filesystem::temp_directory_path() /
            ("juvo-memory-bench-" + std::to_string(seed()) + "-" + std::to_string(count));
    std::filesystem::create_directories(root_);
    HomeOverride home(root_);

    auto connection = open_memory_db();
    if (!connection) throw std::runtime_error(connection.error().to_string());
    std::mt19937 rng(42);
    auto tx = torvik::sqlite::Transaction::begin(*connection);
    auto memory = connection->prepare(
        "INSERT INTO memories(scope, kind, mkey, value, tags, created_at, updated_at) "
        "VALUES (?1, 'note', ?2, ?3, '[\"偏好\",\"项目\"]', 1, 1)");
    auto embedding = connection->prepare(
        "INSERT INTO memory_embeddings(memory_id, model, dim, vector, norm, created_at, updated_at) "
        "VALUES (last_insert_rowid(), ?1, ?2, ?3, 1.0, 1, 1)");
    if (!tx || !memory || !embedding) throw std::runtime_error("bench database set-up failed");
    for (std::int64_t i = 0; i < count; ++i) {
      const std::string key = "memory-" + std::to_string(i);
      // One memory in ten is shared by every folder.
      bool ok = memory->reset() && memory->bind_text(1, i % 10 == 9 ? std::string_view("global") : kScope) &&
                memory->bind_text(2, key) &&
                memory->bind_text(3, "用户偏好：代码注释使用中文，提交信息使用英文 (" + key + ")") &&
                memory->run();
      const auto blob = encode_embedding_blob(random_unit_vector(rng));
      ok = ok && embedding->reset() && embedding->bind_text(1, kEmbeddingModel) &&
           embedding->bind_int64(2, static_cast<std::int64_t>(kDim)) && embedding->bind_blob(3, blob) &&
           embedding->run();
      if (!ok) throw std::runtime_error("bench database insert failed");
    }
    if (!tx->commit()) throw std::runtime_error("bench database commit failed");
  }
  ~BenchHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Points HOME at `root` for its lifetime.
  class HomeOverride {
   public:
    explicit HomeOverride(const std::filesystem::path& root) : old_(torvik::platform::env::get("HOME")) {
      torvik::platform::env::set("HOME", root.string());
    }
    ~HomeOverride() {
      if (old_) {
        torvik::platform::env::set("HOME", *old_);
      } else {
        torvik::platform::env::unset("HOME");
      }
    }

   private:
    std::optional<std::string> old_;
  };

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// One database per size, built at first use and removed at exit.
BenchHome& bench_home(std::int64_t count) {
  static std::map<std::int64_t, std::unique_ptr<BenchHome>> homes;
  auto& home = homes[count];
  if (!home) home = std::make_unique<BenchHome>(count);
  return *home;
}

void BM_MemorySearch(benchmark::State& state) {
  BenchHome& home = bench_home(state.range(0));
  BenchHome::HomeOverride override_home(home.root());
  std::mt19937 rng(7);
  const std::vector<float> query = random_unit_vector(rng);
  // The first search of the process loads the vectors; it is timed on its
  // own (the benchmark body runs several times, the load happens once).
  static std::map<std::int64_t, double> first_search_ms;
  const auto load_start = std::chrono::steady_clock::now();
  if (auto first = search_memories_by_embedding(kEmbeddingModel, kScope, query, 8, true); !first) {
    state.SkipWithError("search failed");
    return;
  }
  first_search_ms.try_emplace(
      state.range(0),
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - load_start).count());
  state.counters["first_search_ms"] = first_search_ms[state.range(0)];
  // Later searches are those made once the copy loaded after the first one
  // is resident.
  EmbeddingCache::shared().wait_idle();
  for (auto _ : state) {
    auto hits = search_memories_by_embedding(kEmbeddingModel, kScope, query, 8, true);
    if (!hits || hits->size() != 8) {
      state.SkipWithError("search failed");
      break;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MemorySearch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_MemoryFirstSearch(benchmark::State& state) {
  BenchHome& home = bench_home(state.range(0));
  const std::string command =
      "HOME='" + home.root().string() + "' " + FIRST_USE_PROBE + " memory " + std::to_string(kDim);
  bench_support::run_first_use_probe(state, command, 8);
}
BENCHMARK(BM_MemoryFirstSearch)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_MemorySearchAfterChange(benchmark::State& state) {
  BenchHome& home = bench_home(state.range(0));
  BenchHome::HomeOverride override_home(home.root());
  std::mt19937 rng(11);
  const std::vector<float> query = random_unit_vector(rng);
  if (!search_memories_by_embedding(kEmbeddingModel, kScope, query, 8, true)) {
    state.SkipWithError("search failed");
    return;
  }
  EmbeddingCache::shared().wait_idle();
  auto other = open_memory_db();  // the other connection: the window app, a second juvo
  if (!other) {
    state.SkipWithError("open failed");
    return;
  }
  std::int64_t next = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const std::int64_t id = next++;
    bool changed = true;
    switch (state.range(1)) {
      case 0:
        changed = upsert_memory_embedding(id, kEmbeddingModel, random_unit_vector(rng)).has_value();
        break;
      case 1: {
        std::vector<std::int64_t> ids;
        for (std::int64_t k = 0; k < 8; ++k) ids.push_back((id * 8 + k) % state.range(0) + 1);
        changed = touch_memories(*other, ids).has_value();
        break;
      }
      case 2:
        changed = other
                      ->execute_batch(
                          "DELETE FROM memories WHERE id=" + std::to_string(state.range(0) + 1 - id) + ";")
                      .has_value();
        break;
      default: {
        const std::string key = "added-" + std::to_string(id) + "-" + std::to_string(rng());
        changed = other
                      ->execute_batch(
                          "INSERT INTO memories(scope, kind, mkey, value, tags, created_at, updated_at) "
                          "VALUES ('/bench/project', 'note', '" +
                          key + "', 'v', '[]', 1, 1);")
                      .has_value();
        auto last = other->prepare("SELECT last_insert_rowid()");
        changed = changed && last && last->step() &&
                  upsert_memory_embedding(last->column_int64(0), kEmbeddingModel, random_unit_vector(rng))
                      .has_value();
        break;
      }
    }
    if (!changed) {
      state.SkipWithError("change failed");
      break;
    }
    state.ResumeTiming();
    auto hits = search_memories_by_embedding(kEmbeddingModel, kScope, query, 8, true);
    if (!hits || hits->size() != 8) {
      state.SkipWithError("search failed");
      break;
    }
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_MemorySearchAfterChange)
    ->ArgsProduct({{10000, 100000}, {0, 1, 2, 3}})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
