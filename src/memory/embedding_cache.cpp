#include "memory/embedding_cache.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>
#include <unordered_map>

namespace torvik::memory {
namespace {

// Every row of the model that has a memory, in ascending memory id. Columns
// 0-7 are the record, 8 and 9 the stored length and vector.
constexpr std::string_view kLoadSelect =
    "SELECT m.id, m.scope, m.kind, m.mkey, m.value, m.tags, m.created_at, m.updated_at, e.dim, e.vector\n"
    "FROM memory_embeddings e\n"
    "JOIN memories m ON m.id = e.memory_id\n"
    "WHERE e.model = ?1\n"
    "ORDER BY e.memory_id;\n";

constexpr std::string_view kCountSelect = "SELECT COUNT(*) FROM memory_embeddings WHERE model = ?1;";

constexpr std::string_view kRecordSelect =
    "SELECT id, scope, kind, mkey, value, tags, created_at, updated_at FROM memories WHERE id = ?1;";

// One scored row while the best top_k are picked.
struct Candidate {
  double key;           // the score, NaN taken as -infinity
  std::uint32_t order;  // position of the row in the plain query's result
  std::uint32_t row;
  float score;
};

// Higher key first; equal keys in the order the plain query returns them.
bool better(const Candidate& a, const Candidate& b) {
  if (a.key != b.key) return a.key > b.key;
  return a.order < b.order;
}

}  // namespace

EmbeddingCache& EmbeddingCache::shared() {
  static EmbeddingCache cache;
  return cache;
}

void EmbeddingCache::clear() {
  std::lock_guard lock(mutex_);
  rows_.reset();
  connection_.reset();
}

Status EmbeddingCache::ensure_connection() {
  JUVO_ASSIGN_OR_RETURN(std::filesystem::path path, memory_db_path());
  if (connection_ && path == db_path_) {
    auto identity = platform::file_identity(path);
    if (identity && *identity == db_identity_) return {};
  }
  rows_.reset();
  connection_.reset();
  JUVO_ASSIGN_OR_RETURN(auto connection, open_memory_db(path));
  // The file exists now; without its identity the connection is not kept.
  auto identity = platform::file_identity(path);
  connection_ = std::move(connection);
  db_path_ = identity ? std::move(path) : std::filesystem::path();
  db_identity_ = identity.value_or(platform::FileIdentity{});
  return {};
}

Result<std::int64_t> EmbeddingCache::read_data_version() {
  JUVO_ASSIGN_OR_RETURN(auto stmt, connection_->prepare("PRAGMA data_version;"));
  JUVO_ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row) return fail(ErrorCode::Protocol, "PRAGMA data_version returned no row");
  return stmt.column_int64(0);
}

Status EmbeddingCache::load(std::string_view model, std::size_t dim, std::int64_t data_version) {
  // A reload reuses the storage of the rows it replaces: touching 400 MB of
  // fresh memory costs more than filling memory already in use.
  Rows rows = rows_ ? std::move(*rows_) : Rows{};
  rows_.reset();
  rows.model = std::string(model);
  rows.matrix.clear(dim);
  rows.ids.clear();
  rows.scope_index.clear();
  rows.in_scope_rank.clear();
  rows.scopes.clear();
  rows.data_version = data_version;
  rows.complete = true;
  {
    JUVO_ASSIGN_OR_RETURN(auto count, connection_->prepare(kCountSelect));
    JUVO_TRY(count.bind_text(1, model));
    JUVO_ASSIGN_OR_RETURN(const bool row, count.step());
    if (row && count.column_int64(0) > 0) {
      const auto n = static_cast<std::size_t>(count.column_int64(0));
      rows.matrix.reserve(n);
      rows.ids.reserve(n);
      rows.scope_index.reserve(n);
    }
  }

  // (kind, mkey) of each kept row, for the in-scope order only.
  std::vector<std::pair<std::string, std::string>> keys;
  std::unordered_map<std::string, std::uint32_t> scope_numbers;
  JUVO_ASSIGN_OR_RETURN(auto stmt, connection_->prepare(kLoadSelect));
  JUVO_TRY(stmt.bind_text(1, model));
  bool first_step = true;
  for (;;) {
    auto row = stmt.step();
    if (!row) {
      if (first_step) return std::unexpected(std::move(row.error()));
      rows.complete = false;  // keep what was read for this search; load again next time
      break;
    }
    first_step = false;
    if (!*row) break;
    auto record = read_memory_record(stmt);
    if (!record) continue;
    if (stmt.column_type(8) != sqlite::ColumnType::Integer ||
        stmt.column_type(9) != sqlite::ColumnType::Blob) {
      continue;
    }
    const std::int64_t stored_dim = stmt.column_int64(8);
    const std::span<const std::byte> blob = stmt.column_blob(9);
    if (stored_dim < 0 || static_cast<std::uint64_t>(stored_dim) != dim || blob.size() != 4 * dim) continue;

    rows.matrix.append_blob(blob);
    rows.ids.push_back(record->id);
    auto [it, inserted] =
        scope_numbers.try_emplace(record->scope, static_cast<std::uint32_t>(rows.scopes.size()));
    if (inserted) rows.scopes.push_back(record->scope);
    rows.scope_index.push_back(it->second);
    keys.emplace_back(std::move(record->kind), std::move(record->mkey));
  }

  // The plain query without "global" reads a scope through the unique index
  // on (scope, kind, mkey) and so returns its rows in that order; rank every
  // row by it once.
  std::vector<std::uint32_t> by_key(rows.ids.size());
  std::iota(by_key.begin(), by_key.end(), 0u);
  std::sort(by_key.begin(), by_key.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::tie(rows.scopes[rows.scope_index[a]], keys[a].first, keys[a].second) <
           std::tie(rows.scopes[rows.scope_index[b]], keys[b].first, keys[b].second);
  });
  rows.in_scope_rank.resize(rows.ids.size());
  for (std::uint32_t rank = 0; rank < by_key.size(); ++rank) rows.in_scope_rank[by_key[rank]] = rank;

  rows_ = std::move(rows);
  return {};
}

Result<std::vector<MemoryHit>> EmbeddingCache::search(std::string_view model, std::string_view scope,
                                                      std::span<const float> query, std::size_t top_k,
                                                      bool include_global) {
  std::lock_guard lock(mutex_);
  JUVO_TRY(ensure_connection());

  std::vector<MemoryHit> hits;
  {
    // One read transaction: the version checked is the one the winners'
    // records are read from.
    JUVO_ASSIGN_OR_RETURN(auto read, sqlite::Transaction::begin(*connection_));
    JUVO_ASSIGN_OR_RETURN(const std::int64_t version, read_data_version());
    if (!rows_ || !rows_->complete || rows_->data_version != version || rows_->model != model ||
        rows_->matrix.dim() != query.size()) {
      JUVO_TRY(load(model, query.size(), version));
    }
    const Rows& rows = *rows_;

    std::vector<char> wanted(rows.scopes.size());
    for (std::size_t i = 0; i < rows.scopes.size(); ++i) {
      wanted[i] = rows.scopes[i] == scope || (include_global && rows.scopes[i] == kGlobalScope);
    }

    // With "global" the plain query walks the model's index, that is in
    // ascending memory id: the rows' own order.
    std::vector<Candidate> best;  // a heap whose top is the worst kept
    best.reserve(std::min(top_k, rows.ids.size()) + 1);
    const std::size_t row_count = rows.ids.size();
    for (std::size_t block = 0; top_k > 0 && block < rows.matrix.blocks(); ++block) {
      const std::size_t first = block * InterleavedMatrix::kLanes;
      const std::size_t lanes = std::min(InterleavedMatrix::kLanes, row_count - first);
      bool any = false;
      for (std::size_t lane = 0; lane < lanes && !any; ++lane) any = wanted[rows.scope_index[first + lane]];
      if (!any) continue;
      const auto scores = rows.matrix.score_block(block, query);
      for (std::size_t lane = 0; lane < lanes; ++lane) {
        const std::size_t row = first + lane;
        if (!wanted[rows.scope_index[row]]) continue;
        const float score = scores[lane];
        const Candidate c{std::isnan(score) ? -std::numeric_limits<double>::infinity() : score,
                          include_global ? static_cast<std::uint32_t>(row) : rows.in_scope_rank[row],
                          static_cast<std::uint32_t>(row), score};
        if (best.size() < top_k) {
          best.push_back(c);
          std::push_heap(best.begin(), best.end(), better);
        } else if (better(c, best.front())) {
          std::pop_heap(best.begin(), best.end(), better);
          best.back() = c;
          std::push_heap(best.begin(), best.end(), better);
        }
      }
    }
    std::sort_heap(best.begin(), best.end(), better);

    JUVO_ASSIGN_OR_RETURN(auto stmt, connection_->prepare(kRecordSelect));
    hits.reserve(best.size());
    for (const Candidate& c : best) {
      JUVO_TRY(stmt.reset());
      JUVO_TRY(stmt.bind_int64(1, rows.ids[c.row]));
      JUVO_ASSIGN_OR_RETURN(const bool found, stmt.step());
      if (!found) continue;
      auto record = read_memory_record(stmt);
      if (!record) continue;
      hits.push_back({std::move(*record), static_cast<double>(c.score)});
    }
  }  // the read transaction ends (nothing was written)

  touch_hits_or_warn(*connection_, hits);
  return hits;
}

}  // namespace torvik::memory
