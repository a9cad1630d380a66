#pragma once

// The long-term memory database, memory.db in the base directory. The table
// `memories` is written by an outside component that shares the file; this
// program only reads it, sets `updated_at` of memories a search returned and
// deletes memories on the user's request. The table `memory_embeddings`
// (one normalised vector per memory) is ours.
//
// Every operation opens its own connection, does its work and closes it; no
// state is kept in memory. All functions are blocking and may run on any
// number of threads at once; SQLite (write-ahead log, 5 s busy time-out)
// arbitrates between them and the outside writer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"
#include "utils/sqlite.h"

namespace torvik::memory {

// Log target of the memory store and search.
inline constexpr std::string_view kLogTarget = "torvik::core::memory";

// Scope of the memories shared by every working folder.
inline constexpr std::string_view kGlobalScope = "global";

// One row of `memories`.
struct MemoryRecord {
  std::int64_t id = 0;
  std::string scope;
  std::string kind;
  std::string mkey;
  std::string value;
  std::vector<std::string> tags;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const MemoryRecord&) const = default;
};

// A memory found by a search; the embedding search sets the score (cosine
// similarity), the text search leaves it empty.
struct MemoryHit {
  MemoryRecord record;
  std::optional<double> score;
};

// A vector scaled to unit length and its norm value: 1.0, or 0.0 when the
// vector was all zeros (or its squared length not a number) and is unchanged.
struct NormalizedEmbedding {
  std::vector<float> vector;
  double norm = 0.0;
};

// Opens memory.db in the base directory (created when missing), read-write
// with a 5,000 ms busy time-out, applies WAL journaling, synchronous NORMAL
// and foreign keys (failures of these ignored) and runs the schema batch.
Result<sqlite::Connection> open_memory_db();

// The path of memory.db in the base directory; logs a warning and fails when
// the base directory cannot be had.
Result<std::filesystem::path> memory_db_path();

// open_memory_db on the file at `db_path` (a path memory_db_path gave).
Result<sqlite::Connection> open_memory_db(const std::filesystem::path& db_path);

// The scope key of `folder`: its canonical absolute path (symbolic links
// resolved) as text, or the path as given when it cannot be canonicalised;
// invalid UTF-8 becomes U+FFFD. Case-sensitive. Never fails.
std::string normalize_scope_path(const std::filesystem::path& folder);

// Sets `updated_at` of the memories `ids` to the current Unix time, in one
// transaction on `connection`. Unknown ids are not an error; the first failing
// update rolls everything back and is returned. An empty list does nothing.
Status touch_memories(sqlite::Connection& connection, std::span<const std::int64_t> ids);

// touch_memories of the hits' ids; a failure is logged as the warning
// "memory touch failed" and otherwise ignored.
void touch_hits_or_warn(sqlite::Connection& connection, std::span<const MemoryHit> hits);

// Scales `vector` to unit length, summing squares in 32-bit arithmetic.
NormalizedEmbedding normalize_embedding(std::vector<float> vector);

// The stored form of a vector: each component a little-endian IEEE-754
// 32-bit float, in order, no header.
std::vector<std::byte> encode_embedding_blob(std::span<const float> vector);

// Component `index` of a stored vector (the blob must hold it).
float embedding_blob_component(std::span<const std::byte> blob, std::size_t index);

// Writes the normalised `vector` as the embedding of memory `memory_id` made
// by `model`, replacing any earlier one (its `created_at` is kept). Fails with
// "embedding 不能为空" for an empty vector, and on the foreign key when the
// memory does not exist.
Status upsert_memory_embedding(std::int64_t memory_id, std::string_view model, std::span<const float> vector);

// The ids of `ids` (in order, repetitions kept) that have no embedding made
// by `model`. An empty list answers without opening the database.
Result<std::vector<std::int64_t>> find_unembedded_memory_ids(std::string_view model,
                                                             std::span<const std::int64_t> ids);

// Tags stored as a JSON array of strings; anything else reads as no tags.
std::vector<std::string> decode_tags(std::string_view text);

// Reads columns first..first+7 of the current row (id, scope, kind, mkey,
// value, tags, created_at, updated_at). Nullopt when a column is NULL, of
// another type, or text that is not valid UTF-8.
std::optional<MemoryRecord> read_memory_record(const sqlite::Statement& statement, int first = 0);

// Steps `statement` to the end and reads every row with read_memory_record,
// leaving out unreadable rows. A failure of the first step is returned; a
// failure after rows were read ends the reading with the rows so far.
Result<std::vector<MemoryRecord>> read_memory_records(sqlite::Statement& statement);

// Current Unix time in whole seconds (0 for a clock before 1970).
std::int64_t unix_now_seconds();

}  // namespace torvik::memory
