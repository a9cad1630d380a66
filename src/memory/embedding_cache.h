#pragma once

// The embedding search over memory.db with the stored vectors kept in memory
// between searches. Reading 100,000 vectors from SQLite takes far longer than
// scoring them, so the vectors of the asked model and length stay resident in
// one contiguous InterleavedMatrix, together with the id, scope and tie order
// of each row. They are loaded when a search first needs them and loaded
// again when memory.db changed since: `PRAGMA data_version` on a connection
// the cache keeps open tells whether any other connection committed (an
// upsert that replaces a vector in place changes neither the row count nor
// the largest rowid). The cache's own writes (marking hits as used) change
// nothing it holds. A different base directory, or a memory.db replaced by
// another file, opens the database again.
//
// Rows whose record cannot be read, whose `dim` is not an integer or whose
// vector is not a BLOB, and rows of another length are left out at load, so
// a search only scores and only reads the records of the best top_k.
//
// Thread-safe: searches are serialised by one mutex (they share the one
// connection and the one matrix).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory/embedding_matrix.h"
#include "memory/memory_store.h"
#include "platform/file_handle.h"
#include "utils/result.h"
#include "utils/sqlite.h"

namespace torvik::memory {

class EmbeddingCache {
 public:
  EmbeddingCache() = default;
  EmbeddingCache(const EmbeddingCache&) = delete;
  EmbeddingCache& operator=(const EmbeddingCache&) = delete;

  // The process-wide cache that search_memories_by_embedding uses.
  static EmbeddingCache& shared();

  // What search_memories_by_embedding answers (see memory_search.h): the
  // best top_k rows of `model` whose vector has query.size() components, in
  // the scope (and "global"), highest score first, ties and NaN scores
  // ordered as a stable sort of the plain query's rows would order them; the
  // hits are marked as used.
  Result<std::vector<MemoryHit>> search(std::string_view model, std::string_view scope,
                                        std::span<const float> query, std::size_t top_k, bool include_global);

  // Drops the connection and the loaded vectors (the next search opens and
  // loads again).
  void clear();

 private:
  // The resident rows of one model and length.
  struct Rows {
    std::string model;
    InterleavedMatrix matrix;
    std::vector<std::int64_t> ids;             // memory id per row; rows in ascending id order
    std::vector<std::uint32_t> scope_index;    // index into `scopes` per row
    std::vector<std::uint32_t> in_scope_rank;  // per row: position in (scope, kind, mkey) order
    std::vector<std::string> scopes;
    std::int64_t data_version = 0;
    bool complete = true;  // false when reading stopped at a failing row
  };

  Status ensure_connection();
  Result<std::int64_t> read_data_version();
  // Replaces rows_ with the rows of `model` and length `dim` (reusing its
  // storage); rows_ is empty after a failure.
  Status load(std::string_view model, std::size_t dim, std::int64_t data_version);

  std::mutex mutex_;
  std::optional<sqlite::Connection> connection_;
  std::filesystem::path db_path_;
  platform::FileIdentity db_identity_;
  std::optional<Rows> rows_;  // empty when nothing is loaded or the last load was cut short
};

}  // namespace torvik::memory
