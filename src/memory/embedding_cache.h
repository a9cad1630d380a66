#pragma once

// The embedding search over memory.db, with the stored vectors kept in memory
// between searches.
//
// A search that finds no resident vectors of its model and length reads the
// stored vectors once, straight from the rows SQLite hands over, scoring
// them 16 rows at a time in a small reused buffer: nothing is kept, so the
// first search costs one pass over the table and no fresh memory for the
// vectors. Filling 400 MB of fresh memory costs far more than that pass (on
// virtual machines several times more), so the resident copy is loaded
// afterwards on a thread of the cache's own, with a connection of its own,
// while the caller goes on; searches made before it is ready read the table
// again the same way.
//
// Once resident, a search scores the copy; when `PRAGMA data_version` shows
// that another connection committed since the last look, only what changed
// is read again: the embedding rows written since the last look (their
// `updated_at` stamp, which every embedding write sets, served by an index
// on that column), the rows whose embedding disappeared (found by comparing
// the model's row count), and the scope of every memory (one pass over the
// unique index on scope, kind and key, which holds them). A
// memory moved to another scope or deleted since is also caught when its
// record is read for the answer. The cache's own writes (marking hits as
// used) change nothing it holds.
//
// Rows whose record cannot be read, whose `dim` is not an integer or whose
// vector is not a BLOB, and rows of another length, are not found, as with
// the plain statement. A different base directory, or a memory.db replaced
// by another file, opens the database again and drops what was resident.
//
// Thread-safe: searches are serialised by one mutex (they share the one
// connection and the resident vectors).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "memory/embedding_matrix.h"
#include "memory/memory_store.h"
#include "platform/file_handle.h"
#include "utils/result.h"
#include "utils/sqlite.h"

namespace torvik::memory {

// Row numbers by memory id: a plain array for the usual dense ids from 1
// up, a hash map for ids far from them.
class RowIndex {
 public:
  std::optional<std::uint32_t> find(std::int64_t id) const;
  void insert(std::int64_t id, std::uint32_t row);

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<std::uint32_t> dense_;  // by id; kNone when the id has no row
  std::unordered_map<std::int64_t, std::uint32_t> sparse_;
  std::size_t count_ = 0;
};

class EmbeddingCache {
 public:
  EmbeddingCache() = default;
  // Stops a load that is still running.
  ~EmbeddingCache();
  EmbeddingCache(const EmbeddingCache&) = delete;
  EmbeddingCache& operator=(const EmbeddingCache&) = delete;

  // The process-wide cache that search_memories_by_embedding uses.
  static EmbeddingCache& shared();

  // What search_memories_by_embedding answers (see memory_search.h): the
  // best top_k rows of `model` whose vector has query.size() components, in
  // the scope (and "global"), highest score first, NaN scores last and
  // equal scores in ascending memory id; the hits are marked as used.
  Result<std::vector<MemoryHit>> search(std::string_view model, std::string_view scope,
                                        std::span<const float> query, std::size_t top_k, bool include_global);

  // Blocks until no load of resident vectors is running.
  void wait_idle();

  // Stops a running load and drops the connection and the resident vectors
  // (the next search opens and reads again). Not to be called while a
  // search runs on another thread.
  void clear();

 private:
  // The resident rows of one model and length. Every row of the model has a
  // place; `live` tells whether it holds a usable vector.
  struct Rows {
    std::string model;
    std::filesystem::path db_path;
    platform::FileIdentity db_identity;
    InterleavedMatrix matrix;
    std::vector<std::int64_t> ids;  // memory id per row
    std::vector<char> present;      // the row still has an embedding of the model
    std::vector<char> live;         // ... and it has the asked length
    RowIndex row_of;
    std::size_t present_count = 0;
    std::int64_t total_count = 0;  // rows of any model in the table
    // Per row: the memory's scope (an index into `scopes`, or none when the
    // memory does not read).
    std::vector<std::uint32_t> scope_of;
    std::vector<std::string> scopes;
    std::vector<float> scores;  // per row, of the current search
    // Embedding rows stamped at or after this are read again at the next
    // change.
    std::int64_t stamp_floor = 0;
    // The cache connection's data_version they match; none until checked.
    std::optional<std::int64_t> data_version;
  };

  Status ensure_connection();
  Result<std::int64_t> read_data_version();
  // Brings `rows` up to what the cache connection sees now. `during` runs
  // once the vectors written since the last look are in place, on a thread
  // of its own while the rest (deleted rows and scopes) is read;
  // it may read the vectors and write `scores`, nothing else of `rows`.
  // True when rows written without a new stamp were placed after it ran.
  Result<bool> refresh(Rows& rows, const std::function<void()>& during);
  // Starts loading the resident rows of `model` and `dim` unless they are
  // there or being loaded.
  void start_load(std::string_view model, std::size_t dim);
  void run_load(std::stop_token stop, std::string model, std::size_t dim, std::filesystem::path path,
                platform::FileIdentity identity);
  void stop_load();

  std::mutex mutex_;
  std::optional<sqlite::Connection> connection_;
  std::filesystem::path db_path_;
  platform::FileIdentity db_identity_;
  std::unique_ptr<Rows> rows_;  // the resident rows, when loaded

  // The load of resident rows: guarded by mutex_, waited for on loaded_.
  std::condition_variable loaded_;
  bool loading_ = false;
  std::string loading_model_;
  std::size_t loading_dim_ = 0;
  std::jthread loader_;
};

}  // namespace torvik::memory
