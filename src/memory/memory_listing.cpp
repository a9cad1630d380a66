#include "memory/memory_listing.h"

namespace torvik::memory {
namespace {

constexpr std::string_view kListScope =
    "\nSELECT id, scope, kind, mkey, value, tags, created_at, updated_at"
    "\nFROM memories"
    "\nWHERE scope=?1"
    "\nORDER BY updated_at DESC"
    "\nLIMIT ?2 OFFSET ?3;";
constexpr std::string_view kListScopeAndGlobal =
    "\nSELECT id, scope, kind, mkey, value, tags, created_at, updated_at"
    "\nFROM memories"
    "\nWHERE scope=?1 OR scope='global'"
    "\nORDER BY updated_at DESC"
    "\nLIMIT ?2 OFFSET ?3;";

}  // namespace

Result<std::vector<MemoryRecord>> list_memory_records(std::string_view scope, bool include_global) {
  JUVO_ASSIGN_OR_RETURN(auto connection, open_memory_db());
  JUVO_ASSIGN_OR_RETURN(auto stmt, connection.prepare(include_global ? kListScopeAndGlobal : kListScope));
  Status st = stmt.bind_text(1, scope);
  if (st) st = stmt.bind_int64(2, kMemoryListLimit);
  if (st) st = stmt.bind_int64(3, 0);
  if (!st) return std::unexpected(std::move(st.error()));
  return read_memory_records(stmt);
}

Result<bool> delete_memory_record(std::string_view scope, std::int64_t id) {
  if (id < 1) return fail(ErrorCode::InvalidArgument, "id 非法");
  JUVO_ASSIGN_OR_RETURN(auto connection, open_memory_db());
  JUVO_ASSIGN_OR_RETURN(auto tx, sqlite::Transaction::begin(connection));

  std::int64_t deleted = 0;
  {
    JUVO_ASSIGN_OR_RETURN(
        auto stmt, connection.prepare("DELETE FROM memories WHERE id=?1 AND (scope=?2 OR scope='global')"));
    Status st = stmt.bind_int64(1, id);
    if (st) st = stmt.bind_text(2, scope);
    if (st) st = stmt.run();
    if (!st) return std::unexpected(std::move(st.error()));
    deleted = connection.changes();
  }
  // The embedding goes with its memory, and only then: a memory of another
  // folder keeps its embedding. Deleted explicitly so that this does not hang
  // on the foreign-key cascade being switched on.
  if (deleted > 0) {
    JUVO_ASSIGN_OR_RETURN(auto stmt, connection.prepare("DELETE FROM memory_embeddings WHERE memory_id=?1"));
    Status st = stmt.bind_int64(1, id);
    if (st) st = stmt.run();
    if (!st) return std::unexpected(std::move(st.error()));
  }
  JUVO_TRY(tx.commit());
  return deleted > 0;
}

}  // namespace torvik::memory
