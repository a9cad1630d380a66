#include "memory/memory_store.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "config/paths.h"
#include "utils/encoding.h"
#include "utils/json.h"
#include "utils/log.h"

namespace torvik::memory {
namespace {

constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Run at every open; each statement is a no-op on an up-to-date database.
// idx_memories_scope_updated serves the window's listing (one or two scopes,
// newest first): it covers every listed column, so the planner takes it
// without statistics and the listing reads no table rows.
// idx_memory_embeddings_updated lets the embedding search's resident copy
// find the vectors written since it last looked without reading every
// vector (every embedding write stamps updated_at). Both are indexes only:
// no table, column or row changes, so the outside writer's statements and
// earlier versions of this program work on the file as before. The
// drops remove a former full-text index (an FTS5 table kept in step by three
// triggers): some SQLite/FTS combinations raised "SQL logic error" while the
// triggers ran, so retrieval is by embedding with a plain LIKE fallback and
// those objects are never created again.
constexpr std::string_view kSchemaBatch = R"sql(
CREATE TABLE IF NOT EXISTS memories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  scope TEXT NOT NULL,
  kind TEXT NOT NULL,
  mkey TEXT NOT NULL,
  value TEXT NOT NULL,
  tags TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_memories_uniq ON memories(scope, kind, mkey);
CREATE INDEX IF NOT EXISTS idx_memories_scope_updated ON memories(scope, updated_at, kind, mkey, value, tags, created_at);
DROP TRIGGER IF EXISTS memories_ai;
DROP TRIGGER IF EXISTS memories_ad;
DROP TRIGGER IF EXISTS memories_au;
DROP TABLE IF EXISTS memories_fts;
CREATE TABLE IF NOT EXISTS memory_embeddings (
  memory_id INTEGER PRIMARY KEY,
  model TEXT NOT NULL,
  dim INTEGER NOT NULL,
  vector BLOB NOT NULL,
  norm REAL NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  FOREIGN KEY(memory_id) REFERENCES memories(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_memory_embeddings_model ON memory_embeddings(model);
CREATE INDEX IF NOT EXISTS idx_memory_embeddings_updated ON memory_embeddings(updated_at);
)sql";

constexpr std::string_view kUpsertEmbedding = R"sql(
INSERT INTO memory_embeddings(memory_id, model, dim, vector, norm, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)
ON CONFLICT(memory_id)
DO UPDATE SET
  model = excluded.model,
  dim = excluded.dim,
  vector = excluded.vector,
  norm = excluded.norm,
  updated_at = excluded.updated_at)sql";

std::optional<std::string> read_text(const sqlite::Statement& statement, int column) {
  if (statement.column_type(column) != sqlite::ColumnType::Text) return std::nullopt;
  const std::string_view value = statement.column_text(column);
  if (!text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::int64_t> read_int(const sqlite::Statement& statement, int column) {
  if (statement.column_type(column) != sqlite::ColumnType::Integer) return std::nullopt;
  return statement.column_int64(column);
}

}  // namespace

std::int64_t unix_now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

Result<std::filesystem::path> memory_db_path() {
  auto base = config::base_dir();
  if (!base) {
    log::warn(kLogTarget, "memory db: failed to resolve juvo base dir error={}", base.error().to_string());
    return std::unexpected(std::move(base.error()));
  }
  std::filesystem::path db_path = *base / "memory.db";
  log::debug(kLogTarget, "memory db path resolved db_path={}", db_path.string());
  return db_path;
}

Result<sqlite::Connection> open_memory_db() {
  JUVO_ASSIGN_OR_RETURN(const std::filesystem::path db_path, memory_db_path());
  return open_memory_db(db_path);
}

Result<sqlite::Connection> open_memory_db(const std::filesystem::path& db_path) {
  log::debug(kLogTarget, "memory db opening db_path={}", db_path.string());
  auto connection =
      sqlite::Connection::open(db_path, {.create = true, .read_only = false, .busy_timeout = kBusyTimeout});
  if (!connection) {
    log::warn(kLogTarget, "memory db open failed db_path={} error={}", db_path.string(),
              connection.error().to_string());
    return std::unexpected(std::move(connection.error()));
  }

  log::debug(kLogTarget, "memory db init start");
  (void)connection->pragma_update("journal_mode", "WAL");
  (void)connection->pragma_update("synchronous", "NORMAL");
  (void)connection->pragma_update("foreign_keys", "ON");

  if (auto st = connection->execute_batch(kSchemaBatch); !st) {
    log::warn(kLogTarget, "memory db init failed db_path={} error={}", db_path.string(),
              st.error().to_string());
    return std::unexpected(std::move(st.error()));  // the connection closes here
  }
  log::debug(kLogTarget, "memory db init done");
  return connection;
}

std::string normalize_scope_path(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  const std::filesystem::path& chosen = ec ? folder : canonical;
  const std::u8string bytes = chosen.u8string();
  return text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Status touch_memories(sqlite::Connection& connection, std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  const std::int64_t now = unix_now_seconds();
  JUVO_ASSIGN_OR_RETURN(auto tx, sqlite::Transaction::begin(connection));
  {
    JUVO_ASSIGN_OR_RETURN(auto stmt, connection.prepare("UPDATE memories SET updated_at=?1 WHERE id=?2"));
    for (const std::int64_t id : ids) {
      Status st = stmt.reset();
      if (st) st = stmt.bind_int64(1, now);
      if (st) st = stmt.bind_int64(2, id);
      if (st) st = stmt.run();
      if (!st) return st;  // the transaction rolls back as it goes out of scope
    }
  }  // the statement is finalised before COMMIT
  return tx.commit();
}

void touch_hits_or_warn(sqlite::Connection& connection, std::span<const MemoryHit> hits) {
  if (hits.empty()) return;
  std::vector<std::int64_t> ids;
  ids.reserve(hits.size());
  for (const auto& hit : hits) ids.push_back(hit.record.id);
  if (auto st = touch_memories(connection, ids); !st) {
    log::warn(kLogTarget, "memory touch failed error={}", st.error().to_string());
  }
}

NormalizedEmbedding normalize_embedding(std::vector<float> vector) {
  float sum = 0.0f;
  for (const float x : vector) sum += x * x;
  if (sum > 0.0f) {
    const float length = std::sqrt(sum);
    for (float& x : vector) x /= length;
    return {std::move(vector), 1.0};
  }
  return {std::move(vector), 0.0};
}

std::vector<std::byte> encode_embedding_blob(std::span<const float> vector) {
  std::vector<std::byte> blob(vector.size() * 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(vector[i]);
    for (std::size_t b = 0; b < 4; ++b) blob[i * 4 + b] = static_cast<std::byte>((bits >> (8 * b)) & 0xFF);
  }
  return blob;
}

float embedding_blob_component(std::span<const std::byte> blob, std::size_t index) {
  std::uint32_t bits = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&bits, blob.data() + index * 4, 4);
  } else {
    for (std::size_t b = 0; b < 4; ++b)
      bits |= std::to_integer<std::uint32_t>(blob[index * 4 + b]) << (8 * b);
  }
  return std::bit_cast<float>(bits);
}

Status upsert_memory_embedding(std::int64_t memory_id, std::string_view model,
                               std::span<const float> vector) {
  if (vector.empty()) return fail(ErrorCode::InvalidArgument, "embedding 不能为空");
  const NormalizedEmbedding normalized =
      normalize_embedding(std::vector<float>(vector.begin(), vector.end()));
  const std::vector<std::byte> blob = encode_embedding_blob(normalized.vector);
  const std::int64_t now = unix_now_seconds();

  JUVO_ASSIGN_OR_RETURN(auto connection, open_memory_db());
  JUVO_ASSIGN_OR_RETURN(auto stmt, connection.prepare(kUpsertEmbedding));
  Status st = stmt.bind_int64(1, memory_id);
  if (st) st = stmt.bind_text(2, model);
  if (st) st = stmt.bind_int64(3, static_cast<std::int64_t>(normalized.vector.size()));
  if (st) st = stmt.bind_blob(4, blob);
  if (st) st = stmt.bind_double(5, normalized.norm);
  if (st) st = stmt.bind_int64(6, now);
  if (st) st = stmt.run();
  return st;
}

Result<std::vector<std::int64_t>> find_unembedded_memory_ids(std::string_view model,
                                                             std::span<const std::int64_t> ids) {
  if (ids.empty()) return std::vector<std::int64_t>{};
  std::string sql = "SELECT memory_id FROM memory_embeddings WHERE model=?1 AND memory_id IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) sql += ',';
    sql += fmt::format("?{}", i + 2);
  }
  sql += ')';

  JUVO_ASSIGN_OR_RETURN(auto connection, open_memory_db());
  JUVO_ASSIGN_OR_RETURN(auto stmt, connection.prepare(sql));
  Status st = stmt.bind_text(1, model);
  for (std::size_t i = 0; st && i < ids.size(); ++i) st = stmt.bind_int64(static_cast<int>(i + 2), ids[i]);
  if (!st) return std::unexpected(std::move(st.error()));

  std::unordered_set<std::int64_t> embedded;
  for (;;) {
    JUVO_ASSIGN_OR_RETURN(auto row, stmt.step());
    if (!row) break;
    embedded.insert(stmt.column_int64(0));
  }
  std::vector<std::int64_t> missing;
  for (const std::int64_t id : ids) {
    if (!embedded.contains(id)) missing.push_back(id);
  }
  return missing;
}

std::vector<std::string> decode_tags(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> tags;
  tags.reserve(parsed->size());
  for (const auto& item : *parsed) {
    if (!item.is_string()) return {};
    tags.push_back(item.get<std::string>());
  }
  return tags;
}

std::optional<MemoryRecord> read_memory_record(const sqlite::Statement& statement, int first) {
  MemoryRecord record;
  auto id = read_int(statement, first + 0);
  auto scope = read_text(statement, first + 1);
  auto kind = read_text(statement, first + 2);
  auto mkey = read_text(statement, first + 3);
  auto value = read_text(statement, first + 4);
  auto tags = read_text(statement, first + 5);
  auto created_at = read_int(statement, first + 6);
  auto updated_at = read_int(statement, first + 7);
  if (!id || !scope || !kind || !mkey || !value || !tags || !created_at || !updated_at) return std::nullopt;
  record.id = *id;
  record.scope = std::move(*scope);
  record.kind = std::move(*kind);
  record.mkey = std::move(*mkey);
  record.value = std::move(*value);
  record.tags = decode_tags(*tags);
  record.created_at = *created_at;
  record.updated_at = *updated_at;
  return record;
}

Result<std::vector<MemoryRecord>> read_memory_records(sqlite::Statement& statement) {
  std::vector<MemoryRecord> records;
  bool first_step = true;
  for (;;) {
    auto row = statement.step();
    if (!row) {
      if (first_step) return std::unexpected(std::move(row.error()));
      break;
    }
    first_step = false;
    if (!*row) break;
    if (auto record = read_memory_record(statement)) records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace torvik::memory
