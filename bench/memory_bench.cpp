// Embedding search over stored 1024-dimension vectors: every vector of the
// scope is scored, then the best 8 are kept and marked as used. The vectors
// stay in memory between searches (the first search loads them). Reports
// milliseconds per search, stored vectors scored per second (items/s) and
// the time of the first search (first_search_ms).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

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
        "VALUES (?1, 'note', ?2, ?3, '[]', 1, 1)");
    auto embedding = connection->prepare(
        "INSERT INTO memory_embeddings(memory_id, model, dim, vector, norm, created_at, updated_at) "
        "VALUES (last_insert_rowid(), ?1, ?2, ?3, 1.0, 1, 1)");
    if (!tx || !memory || !embedding) throw std::runtime_error("bench database set-up failed");
    for (std::int64_t i = 0; i < count; ++i) {
      const std::string key = "memory-" + std::to_string(i);
      bool ok = memory->reset() && memory->bind_text(1, kScope) && memory->bind_text(2, key) &&
                memory->bind_text(3, "value of " + key) && memory->run();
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

}  // namespace
