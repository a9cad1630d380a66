#include "memory/embedding_cache.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace torvik::memory {
namespace {

// Every memory's id and scope, grouped by scope: the unique index on
// (scope, kind, mkey) holds all of it, so no table row is read.
constexpr std::string_view kOrderSelect = "SELECT id, scope FROM memories ORDER BY scope, kind, mkey;";

// The model's stored vectors in ascending memory id, read along the table
// itself (its index on the model would cost a lookup per row).
constexpr std::string_view kVectorsSelect =
    "SELECT memory_id, dim, vector FROM memory_embeddings NOT INDEXED WHERE model = ?1 ORDER BY memory_id;";
// The same for the ids ?2 to ?3.
constexpr std::string_view kVectorRangeSelect =
    "SELECT memory_id, dim, vector FROM memory_embeddings NOT INDEXED\n"
    "WHERE model = ?1 AND memory_id BETWEEN ?2 AND ?3 ORDER BY memory_id;";
constexpr std::string_view kIdRangeSelect = "SELECT min(memory_id), max(memory_id) FROM memory_embeddings;";

constexpr std::string_view kCountSelect = "SELECT COUNT(*) FROM memory_embeddings WHERE model = ?1;";
// Counted page by page from the smallest index, without visiting rows.
constexpr std::string_view kTotalSelect = "SELECT COUNT(*) FROM memory_embeddings;";
constexpr std::string_view kIdsSelect = "SELECT memory_id FROM memory_embeddings WHERE model = ?1;";

// Embedding rows written since a time, whatever their model (a row may have
// changed to another one).
constexpr std::string_view kChangedSelect =
    "SELECT memory_id, model, dim, vector FROM memory_embeddings WHERE updated_at >= ?1;";
constexpr std::string_view kRowSelect =
    "SELECT memory_id, model, dim, vector FROM memory_embeddings WHERE memory_id = ?1;";

constexpr std::string_view kRecordSelect =
    "SELECT id, scope, kind, mkey, value, tags, created_at, updated_at FROM memories WHERE id = ?1;";

// How far before the last look a write may be stamped and still be new to
// it: a writer takes the time before it commits (and may wait out a busy
// database first).
constexpr std::int64_t kStampSlack = 10;

// Candidates kept beyond top_k, for winners whose record turns out
// unreadable or moved.
constexpr std::size_t kSpareCandidates = 16;

constexpr std::uint32_t kNoScope = std::numeric_limits<std::uint32_t>::max();

// Threads one search uses at most, and the least work each gets: ids of
// the table read, blocks of resident rows scored.
constexpr std::size_t kMaxThreads = 4;
constexpr std::int64_t kMinIdsPerThread = 16384;
constexpr std::size_t kMinBlocksPerThread = 1024;

std::size_t thread_count(std::uint64_t work, std::uint64_t per_thread) {
  static const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(work / per_thread, 1, std::min<std::uint64_t>(kMaxThreads, processors)));
}

// Runs part(p) for p in 0 .. parts-1, part 0 on the calling thread and each
// other on a thread of its own (or on the calling thread when none can be
// started); returns once all have ended.
template <class F>
void run_parts(std::size_t parts, const F& part) {
  std::vector<std::jthread> threads;
  threads.reserve(parts);
  for (std::size_t p = 1; p < parts; ++p) {
    try {
      threads.emplace_back([&part, p] { part(p); });
    } catch (const std::system_error&) {
      part(p);
    }
  }
  part(0);
}

// The scopes of the memories: per memory id, its scope (an index into
// `scopes`).
struct MemoryOrder {
  std::unordered_map<std::int64_t, std::uint32_t> places;
  std::vector<std::string> scopes;
};

// One scored row while the best are picked.
struct Candidate {
  double key;  // the score, NaN taken as -infinity
  std::int64_t id;
  float score;
};

// Higher key first; equal keys in ascending memory id. The plain query
// gives rows of equal score in the order of whichever index SQLite picks
// for it (with "global" the model's, in memory id; without, one of the
// scope indexes, whose order moves as memories are marked as used), so the
// answer does not follow it: ties come in one order, however the rows were
// read (whole or in parts, streamed or resident).
bool better(const Candidate& a, const Candidate& b) {
  if (a.key != b.key) return a.key > b.key;
  return a.id < b.id;
}

// The best `limit` candidates offered.
class Best {
 public:
  explicit Best(std::size_t limit) : limit_(limit) { heap_.reserve(limit + 1); }

  // Offers every candidate `other` kept.
  void merge(const Best& other) {
    for (const Candidate& c : other.heap_) offer(c.id, c.score);
  }

  void offer(std::int64_t id, float score) {
    if (limit_ == 0) return;
    const Candidate c{std::isnan(score) ? -std::numeric_limits<double>::infinity() : score, id, score};
    if (heap_.size() < limit_) {
      heap_.push_back(c);
      std::push_heap(heap_.begin(), heap_.end(), better);
    } else if (better(c, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), better);
      heap_.back() = c;
      std::push_heap(heap_.begin(), heap_.end(), better);
    }
  }

  bool full() const { return heap_.size() == limit_; }

  // Best first; empties the set.
  std::vector<Candidate> take_sorted() {
    std::sort_heap(heap_.begin(), heap_.end(), better);
    return std::move(heap_);
  }

 private:
  std::size_t limit_;
  std::vector<Candidate> heap_;  // a heap whose top is the worst kept
};

// What one search asks for.
struct Ask {
  std::span<const float> query;
  std::size_t top_k;
  bool include_global;
  std::vector<char> wanted;  // per scope number: the scope counts
  const std::unordered_set<std::int64_t>* excluded;
};

std::vector<char> wanted_scopes(const std::vector<std::string>& scopes, std::string_view scope,
                                bool include_global) {
  std::vector<char> wanted(scopes.size());
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    wanted[i] = scopes[i] == scope || (include_global && scopes[i] == kGlobalScope);
  }
  return wanted;
}

// Reads every memory's scope, calling on_place(id, scope number) for each
// memory whose id and scope read; the scope numbers index the returned
// list.
template <class OnPlace>
Result<std::vector<std::string>> read_order(sqlite::Connection& connection, OnPlace&& on_place) {
  std::vector<std::string> scopes;
  JUVO_ASSIGN_OR_RETURN(auto stmt, connection.prepare(kOrderSelect));
  for (;;) {
    JUVO_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) break;
    // A row whose id or scope does not read is never found (its record
    // does not read either).
    if (stmt.column_type(0) != sqlite::ColumnType::Integer ||
        stmt.column_type(1) != sqlite::ColumnType::Text) {
      continue;
    }
    // Rows come grouped by scope.
    const std::string_view scope = stmt.column_text(1);
    if (scopes.empty() || scopes.back() != scope) scopes.emplace_back(scope);
    on_place(stmt.column_int64(0), static_cast<std::uint32_t>(scopes.size() - 1));
  }
  return scopes;
}

Result<MemoryOrder> read_order(sqlite::Connection& connection) {
  MemoryOrder order;
  JUVO_ASSIGN_OR_RETURN(order.scopes, read_order(connection, [&](std::int64_t id, std::uint32_t scope) {
                          order.places.insert_or_assign(id, scope);
                        }));
  return order;
}

// The stored vector of the current row in columns `dim_column` and
// `dim_column` + 1, when it has `dim` components.
std::optional<std::span<const std::byte>> stored_vector(const sqlite::Statement& stmt, int dim_column,
                                                        std::size_t dim) {
  if (stmt.column_type(dim_column) != sqlite::ColumnType::Integer ||
      stmt.column_type(dim_column + 1) != sqlite::ColumnType::Blob) {
    return std::nullopt;
  }
  const std::int64_t stored_dim = stmt.column_int64(dim_column);
  const std::span<const std::byte> blob = stmt.column_blob(dim_column + 1);
  if (stored_dim < 0 || static_cast<std::uint64_t>(stored_dim) != dim || blob.size() != 4 * dim) {
    return std::nullopt;
  }
  return blob;
}

// Scores the stored vectors as SQLite hands them over, without keeping
// them: 16 rows at a time are placed in a small reused block and scored
// together.
Status stream_scores(sqlite::Connection& connection, std::string_view model, const MemoryOrder& order,
                     const Ask& ask, std::optional<std::pair<std::int64_t, std::int64_t>> ids, Best& best) {
  const std::size_t dim = ask.query.size();
  InterleavedMatrix block(dim);
  for (std::size_t lane = 0; lane < InterleavedMatrix::kLanes; ++lane) block.append_zeros();
  std::array<std::int64_t, InterleavedMatrix::kLanes> staged;  // ids
  std::size_t filled = 0;
  const auto flush = [&] {
    const auto scores = block.score_block(0, ask.query);
    for (std::size_t lane = 0; lane < filled; ++lane) best.offer(staged[lane], scores[lane]);
    filled = 0;
  };

  JUVO_ASSIGN_OR_RETURN(auto stmt, connection.prepare(ids ? kVectorRangeSelect : kVectorsSelect));
  JUVO_TRY(stmt.bind_text(1, model));
  if (ids) {
    JUVO_TRY(stmt.bind_int64(2, ids->first));
    JUVO_TRY(stmt.bind_int64(3, ids->second));
  }
  bool first_step = true;
  for (;;) {
    auto row = stmt.step();
    if (!row) {
      if (first_step) return std::unexpected(std::move(row.error()));
      break;  // the rows read so far are the answer, as for the plain query
    }
    first_step = false;
    if (!*row) break;
    const std::int64_t id = stmt.column_int64(0);
    const auto place = order.places.find(id);
    if (place == order.places.end() || !ask.wanted[place->second] || ask.excluded->contains(id)) continue;
    const auto blob = stored_vector(stmt, 1, dim);
    if (!blob) continue;
    block.set_blob(filled, *blob);
    staged[filled++] = id;
    if (filled == InterleavedMatrix::kLanes) flush();
  }
  if (filled > 0) flush();
  return {};
}

// Scores the stored vectors of `model` in several parts at once, each
// reading its own range of ids on a connection of its own (part 0 on
// `connection`). A part whose connection cannot be had is read on
// `connection` afterwards.
Status stream_scores_in_parts(sqlite::Connection& connection, const std::filesystem::path& db_path,
                              std::string_view model, const MemoryOrder& order, const Ask& ask, Best& best) {
  std::int64_t low = 0;
  std::int64_t high = -1;
  {
    JUVO_ASSIGN_OR_RETURN(auto stmt, connection.prepare(kIdRangeSelect));
    JUVO_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (row && stmt.column_type(0) == sqlite::ColumnType::Integer) {
      low = stmt.column_int64(0);
      high = stmt.column_int64(1);
    }
  }
  if (high < low) return {};
  const std::size_t parts =
      thread_count(static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) + 1, kMinIdsPerThread);
  if (parts == 1) return stream_scores(connection, model, order, ask, std::nullopt, best);

  const std::uint64_t span = (static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low)) / parts + 1;
  const auto range = [&](std::size_t p) {
    const std::int64_t first = low + static_cast<std::int64_t>(span * p);
    const std::int64_t last = p + 1 == parts ? high : first + static_cast<std::int64_t>(span) - 1;
    return std::pair{first, last};
  };
  std::vector<Best> bests(parts, best);
  std::vector<Status> results(parts);
  std::vector<char> deferred(parts, 0);
  run_parts(parts, [&](std::size_t p) {
    if (p == 0) {
      results[p] = stream_scores(connection, model, order, ask, range(p), bests[p]);
      return;
    }
    auto own = open_memory_db(db_path);
    auto read =
        own ? sqlite::Transaction::begin(*own) : Result<sqlite::Transaction>(std::unexpected(own.error()));
    if (!read) {
      deferred[p] = 1;
      return;
    }
    results[p] = stream_scores(*own, model, order, ask, range(p), bests[p]);
  });
  for (std::size_t p = 0; p < parts; ++p) {
    if (deferred[p]) results[p] = stream_scores(connection, model, order, ask, range(p), bests[p]);
    JUVO_TRY(results[p]);
    best.merge(bests[p]);
  }
  return {};
}

}  // namespace

std::optional<std::uint32_t> RowIndex::find(std::int64_t id) const {
  if (id >= 0 && static_cast<std::uint64_t>(id) < dense_.size()) {
    const std::uint32_t row = dense_[static_cast<std::size_t>(id)];
    if (row != kNone) return row;
  }
  if (sparse_.empty()) return std::nullopt;
  const auto it = sparse_.find(id);
  if (it == sparse_.end()) return std::nullopt;
  return it->second;
}

void RowIndex::insert(std::int64_t id, std::uint32_t row) {
  ++count_;
  // The array may hold up to eight places per row (and a million in any
  // case); ids beyond that go to the map.
  const std::uint64_t limit = std::max<std::uint64_t>(std::uint64_t{1} << 20, 8 * count_);
  if (id >= 0 && static_cast<std::uint64_t>(id) < limit) {
    const auto at = static_cast<std::size_t>(id);
    if (at >= dense_.size()) dense_.resize(std::max(at + 1, 2 * dense_.size()), kNone);
    dense_[at] = row;
    return;
  }
  sparse_.insert_or_assign(id, row);
}

EmbeddingCache& EmbeddingCache::shared() {
  static EmbeddingCache cache;
  return cache;
}

EmbeddingCache::~EmbeddingCache() { stop_load(); }

void EmbeddingCache::stop_load() {
  loader_.request_stop();
  if (loader_.joinable()) loader_.join();
}

void EmbeddingCache::clear() {
  stop_load();
  std::lock_guard lock(mutex_);
  rows_.reset();
  connection_.reset();
}

void EmbeddingCache::wait_idle() {
  std::unique_lock lock(mutex_);
  loaded_.wait(lock, [&] { return !loading_; });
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

namespace {

// Puts the embedding row in columns 0-3 (memory_id, model, dim, vector) of
// `stmt` into `rows`: a new place, a replaced vector, or a row gone to
// another model.
// True when the row had no place (a row new to the table, or one that was of
// another model).
template <class Rows>
bool place_row(Rows& rows, const sqlite::Statement& stmt) {
  const std::int64_t id = stmt.column_int64(0);
  const bool ours = stmt.column_type(1) == sqlite::ColumnType::Text && stmt.column_text(1) == rows.model;
  const auto blob = ours ? stored_vector(stmt, 2, rows.matrix.dim()) : std::nullopt;
  const auto at = rows.row_of.find(id);
  if (!at) {
    if (!ours) return true;
    const auto slot = static_cast<std::uint32_t>(rows.ids.size());
    if (blob) {
      rows.matrix.append_blob(*blob);
    } else {
      rows.matrix.append_zeros();
    }
    rows.ids.push_back(id);
    rows.present.push_back(1);
    rows.live.push_back(blob ? 1 : 0);
    rows.scope_of.push_back(kNoScope);
    rows.row_of.insert(id, slot);
    ++rows.present_count;
    return true;
  }
  const std::uint32_t slot = *at;
  if (ours && !rows.present[slot]) ++rows.present_count;
  if (!ours && rows.present[slot]) --rows.present_count;
  rows.present[slot] = ours ? 1 : 0;
  rows.live[slot] = blob ? 1 : 0;
  if (blob) rows.matrix.set_blob(slot, *blob);
  return false;
}

Result<std::int64_t> count_rows(sqlite::Connection& connection, std::string_view sql,
                                std::optional<std::string_view> model) {
  JUVO_ASSIGN_OR_RETURN(auto stmt, connection.prepare(sql));
  if (model) JUVO_TRY(stmt.bind_text(1, *model));
  JUVO_ASSIGN_OR_RETURN(const bool row, stmt.step());
  return row ? stmt.column_int64(0) : 0;
}

// Reads the scope of every row of `rows`.
template <class Rows>
Status read_rows_order(sqlite::Connection& connection, Rows& rows) {
  rows.scope_of.assign(rows.ids.size(), kNoScope);
  JUVO_ASSIGN_OR_RETURN(rows.scopes, read_order(connection, [&](std::int64_t id, std::uint32_t scope) {
                          if (const auto row = rows.row_of.find(id)) rows.scope_of[*row] = scope;
                        }));
  return {};
}

}  // namespace

Result<bool> EmbeddingCache::refresh(Rows& rows, const std::function<void()>& during) {
  JUVO_ASSIGN_OR_RETURN(const std::int64_t version, read_data_version());
  if (rows.data_version == version) {
    during();
    return false;
  }
  const std::int64_t now = unix_now_seconds();

  // Vectors written since the last look.
  bool new_rows = false;
  {
    JUVO_ASSIGN_OR_RETURN(auto stmt, connection_->prepare(kChangedSelect));
    JUVO_TRY(stmt.bind_int64(1, rows.stamp_floor));
    for (;;) {
      JUVO_ASSIGN_OR_RETURN(const bool row, stmt.step());
      if (!row) break;
      new_rows = place_row(rows, stmt) || new_rows;
    }
  }

  // The rest changes no vector: `during` reads them meanwhile.
  std::jthread worker;
  try {
    worker = std::jthread(during);
  } catch (const std::system_error&) {
    during();
  }

  // Vectors deleted since: unless the table's row count is what it was and
  // no row came, the model's row count tells whether a pass over its ids is
  // needed.
  JUVO_ASSIGN_OR_RETURN(const std::int64_t total, count_rows(*connection_, kTotalSelect, std::nullopt));
  std::int64_t count = static_cast<std::int64_t>(rows.present_count);
  if (new_rows || total != rows.total_count) {
    JUVO_ASSIGN_OR_RETURN(count, count_rows(*connection_, kCountSelect, rows.model));
  }
  std::vector<std::int64_t> unknown;
  if (static_cast<std::size_t>(count) != rows.present_count) {
    std::vector<char> seen(rows.ids.size(), 0);
    {
      JUVO_ASSIGN_OR_RETURN(auto stmt, connection_->prepare(kIdsSelect));
      JUVO_TRY(stmt.bind_text(1, rows.model));
      for (;;) {
        JUVO_ASSIGN_OR_RETURN(const bool row, stmt.step());
        if (!row) break;
        const std::int64_t id = stmt.column_int64(0);
        if (const auto slot = rows.row_of.find(id)) {
          seen[*slot] = 1;
        } else {
          unknown.push_back(id);
        }
      }
    }
    for (std::size_t slot = 0; slot < seen.size(); ++slot) {
      if (seen[slot] || !rows.present[slot]) continue;
      rows.present[slot] = 0;
      rows.live[slot] = 0;
      --rows.present_count;
    }
  }

  // Scopes: memories are written by others without a stamp
  // this cache could trust, so all of it is read again (from the index).
  JUVO_TRY(read_rows_order(*connection_, rows));

  // Rows written without a new stamp are placed once `during` is done.
  if (worker.joinable()) worker.join();
  if (!unknown.empty()) {
    JUVO_ASSIGN_OR_RETURN(auto stmt, connection_->prepare(kRowSelect));
    for (const std::int64_t id : unknown) {
      JUVO_TRY(stmt.reset());
      JUVO_TRY(stmt.bind_int64(1, id));
      JUVO_ASSIGN_OR_RETURN(const bool row, stmt.step());
      if (row) place_row(rows, stmt);
    }
    JUVO_TRY(read_rows_order(*connection_, rows));
  }
  rows.total_count = total;
  rows.stamp_floor = now - kStampSlack;
  rows.data_version = version;
  return !unknown.empty();
}

void EmbeddingCache::start_load(std::string_view model, std::size_t dim) {
  if (loading_ || dim == 0) return;
  if (loader_.joinable()) loader_.join();  // a finished load
  loading_ = true;
  loading_model_ = std::string(model);
  loading_dim_ = dim;
  loader_ = std::jthread([this, model = std::string(model), dim, path = db_path_, identity = db_identity_](
                             std::stop_token stop) { run_load(stop, model, dim, path, identity); });
}

void EmbeddingCache::run_load(std::stop_token stop, std::string model, std::size_t dim,
                              std::filesystem::path path, platform::FileIdentity identity) {
  auto rows = std::make_unique<Rows>();
  const auto load = [&]() -> Status {
    JUVO_ASSIGN_OR_RETURN(auto connection, open_memory_db(path));
    JUVO_ASSIGN_OR_RETURN(auto read, sqlite::Transaction::begin(connection));
    rows->model = model;
    rows->db_path = path;
    rows->db_identity = identity;
    rows->matrix.clear(dim);
    rows->stamp_floor = unix_now_seconds() - kStampSlack;
    {
      JUVO_ASSIGN_OR_RETURN(auto count, connection.prepare(kCountSelect));
      JUVO_TRY(count.bind_text(1, model));
      JUVO_ASSIGN_OR_RETURN(const bool row, count.step());
      if (row && count.column_int64(0) > 0) {
        // Room for rows added later, so that they do not move the whole
        // copy (untouched room costs no memory).
        const auto n = static_cast<std::size_t>(count.column_int64(0));
        const std::size_t room = n + std::max<std::size_t>(1024, n / 4);
        rows->matrix.reserve(room);
        rows->ids.reserve(room);
        rows->present.reserve(room);
        rows->live.reserve(room);
      }
    }
    JUVO_ASSIGN_OR_RETURN(auto stmt, connection.prepare(kVectorsSelect));
    JUVO_TRY(stmt.bind_text(1, model));
    for (std::size_t n = 0;; ++n) {
      if (n % 256 == 0 && stop.stop_requested()) return fail(ErrorCode::Aborted, "load stopped");
      JUVO_ASSIGN_OR_RETURN(const bool row, stmt.step());
      if (!row) break;
      const auto blob = stored_vector(stmt, 1, dim);
      if (blob) {
        rows->matrix.append_blob(*blob);
      } else {
        rows->matrix.append_zeros();
      }
      rows->row_of.insert(stmt.column_int64(0), static_cast<std::uint32_t>(rows->ids.size()));
      rows->ids.push_back(stmt.column_int64(0));
      rows->present.push_back(1);
      rows->live.push_back(blob ? 1 : 0);
    }
    rows->present_count = rows->ids.size();
    JUVO_ASSIGN_OR_RETURN(rows->total_count, count_rows(connection, kTotalSelect, std::nullopt));
    return read_rows_order(connection, *rows);
  };
  const Status loaded = load();

  std::lock_guard lock(mutex_);
  // Kept only for the file the cache still reads; a failed or stopped load
  // leaves searches reading the table.
  if (loaded && connection_ && db_path_ == path && db_identity_ == identity) rows_ = std::move(rows);
  loading_ = false;
  loaded_.notify_all();
}

Result<std::vector<MemoryHit>> EmbeddingCache::search(std::string_view model, std::string_view scope,
                                                      std::span<const float> query, std::size_t top_k,
                                                      bool include_global) {
  std::unique_lock lock(mutex_);
  JUVO_TRY(ensure_connection());

  std::vector<MemoryHit> hits;
  bool resident = false;
  {
    // One read transaction: the vectors scored are those the winners'
    // records are read with.
    JUVO_ASSIGN_OR_RETURN(auto read, sqlite::Transaction::begin(*connection_));
    Rows* rows =
        rows_ && rows_->model == model && rows_->matrix.dim() == query.size() ? rows_.get() : nullptr;
    if (rows) {
      // Every resident row is scored, on up to four threads, while what
      // changed in the database is read.
      const auto score_all = [rows, query] {
        rows->scores.resize(rows->ids.size());
        const std::size_t blocks = rows->matrix.blocks();
        const std::size_t parts = thread_count(blocks, kMinBlocksPerThread);
        run_parts(parts, [&](std::size_t p) {
          for (std::size_t block = blocks * p / parts; block < blocks * (p + 1) / parts; ++block) {
            const auto scores = rows->matrix.score_block(block, query);
            const std::size_t first = block * InterleavedMatrix::kLanes;
            const std::size_t lanes = std::min(InterleavedMatrix::kLanes, rows->ids.size() - first);
            std::copy_n(scores.begin(), lanes, rows->scores.begin() + static_cast<std::ptrdiff_t>(first));
          }
        });
      };
      auto placed_late = refresh(*rows, score_all);
      if (!placed_late) {
        rows_.reset();  // read the table this time and load again afterwards
        rows = nullptr;
      } else if (*placed_late) {
        score_all();
      }
    }
    resident = rows != nullptr;
    std::optional<MemoryOrder> streamed_order;
    if (!resident) {
      JUVO_ASSIGN_OR_RETURN(streamed_order, read_order(*connection_));
    }

    std::unordered_set<std::int64_t> excluded;
    Ask ask{query, top_k, include_global,
            wanted_scopes(resident ? rows->scopes : streamed_order->scopes, scope, include_global),
            &excluded};
    JUVO_ASSIGN_OR_RETURN(auto stmt, connection_->prepare(kRecordSelect));
    for (;;) {
      Best best(top_k == 0 ? 0 : top_k - hits.size() + kSpareCandidates);
      if (resident && top_k > 0) {
        for (std::size_t row = 0; row < rows->ids.size(); ++row) {
          const std::uint32_t scope_number = rows->scope_of[row];
          if (!rows->live[row] || scope_number == kNoScope || !ask.wanted[scope_number]) continue;
          const std::int64_t id = rows->ids[row];
          if (!excluded.empty() && excluded.contains(id)) continue;
          best.offer(id, rows->scores[row]);
        }
      } else if (top_k > 0) {
        JUVO_TRY(stream_scores_in_parts(*connection_, db_path_, model, *streamed_order, ask, best));
      }
      const bool more_beyond = best.full();
      bool rejected = false;
      for (const Candidate& c : best.take_sorted()) {
        if (hits.size() == top_k) break;
        JUVO_TRY(stmt.reset());
        JUVO_TRY(stmt.bind_int64(1, c.id));
        JUVO_ASSIGN_OR_RETURN(const bool found, stmt.step());
        auto record = found ? read_memory_record(stmt) : std::nullopt;
        if (!record || !(record->scope == scope || (include_global && record->scope == kGlobalScope))) {
          excluded.insert(c.id);
          rejected = true;
          continue;
        }
        excluded.insert(c.id);  // taken: not offered again
        hits.push_back({std::move(*record), static_cast<double>(c.score)});
      }
      // Rows that could not be taken make room for the next best.
      if (hits.size() == top_k || !rejected || !more_beyond) break;
    }
  }  // the read transaction ends (nothing was written)

  touch_hits_or_warn(*connection_, hits);
  if (!resident) start_load(model, query.size());
  return hits;
}

}  // namespace torvik::memory
