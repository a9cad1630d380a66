// The embedding search keeps the stored vectors in memory between searches;
// these tests hold its answers against the plain search: the statement run on
// every call, every kept row scored by the in-order 32-bit sum and a stable
// sort with NaN scores last, equal scores in ascending memory id.

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "memory/embedding_cache.h"
#include "memory/embedding_matrix.h"
#include "memory/memory_search.h"
#include "memory_fixture.h"

namespace torvik::memory {
namespace {

using testing::MemoryDbTest;

// The plain search, without marking hits as used.
std::vector<MemoryHit> plain_search(std::string_view model, std::string_view scope,
                                    std::span<const float> query, std::size_t top_k, bool include_global) {
  auto connection = open_memory_db();
  EXPECT_TRUE(connection.has_value());
  std::string sql =
      "\nSELECT m.id, m.scope, m.kind, m.mkey, m.value, m.tags, m.created_at, m.updated_at, e.dim, e.vector\n"
      "FROM memories m\n"
      "JOIN memory_embeddings e ON e.memory_id = m.id\n";
  sql += include_global ? "WHERE e.model = ?1 AND (m.scope = ?2 OR m.scope = 'global');\n"
                        : "WHERE e.model = ?1 AND m.scope = ?2;\n";
  auto stmt = connection->prepare(sql);
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(stmt->bind_text(1, model));
  EXPECT_TRUE(stmt->bind_text(2, scope));
  std::vector<MemoryHit> hits;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value());
    if (!row || !*row) break;
    auto record = read_memory_record(*stmt);
    if (!record || stmt->column_type(8) != sqlite::ColumnType::Integer ||
        stmt->column_type(9) != sqlite::ColumnType::Blob) {
      continue;
    }
    const auto blob = stmt->column_blob(9);
    if (stmt->column_int64(8) != static_cast<std::int64_t>(query.size()) || blob.size() != 4 * query.size()) {
      continue;
    }
    float sum = 0.0f;
    for (std::size_t i = 0; i < query.size(); ++i) {
      const float product = embedding_blob_component(blob, i) * query[i];
      sum += product;
    }
    hits.push_back({std::move(*record), static_cast<double>(sum)});
  }
  // The statement's own order among equal scores is that of the index SQLite
  // picks (without "global", one whose order moves as memories are marked as
  // used): equal scores come in memory id order.
  std::sort(hits.begin(), hits.end(),
            [](const MemoryHit& a, const MemoryHit& b) { return a.record.id < b.record.id; });
  const auto key = [](const MemoryHit& h) {
    return std::isnan(*h.score) ? -std::numeric_limits<double>::infinity() : *h.score;
  };
  std::stable_sort(hits.begin(), hits.end(),
                   [&](const MemoryHit& a, const MemoryHit& b) { return key(a) > key(b); });
  if (hits.size() > top_k) hits.resize(top_k);
  return hits;
}

// Same records in the same order with bit-identical scores.
void expect_same_hits(const std::vector<MemoryHit>& got, const std::vector<MemoryHit>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].record, want[i].record);
    ASSERT_TRUE(got[i].score && want[i].score);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*got[i].score), std::bit_cast<std::uint64_t>(*want[i].score))
        << *got[i].score << " vs " << *want[i].score;
  }
}

std::vector<float> random_vector(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  for (float& x : v) x = normal(rng);
  return v;
}

class EmbeddingCacheTest : public MemoryDbTest {
 protected:
  std::int64_t add(const std::string& scope, const std::string& kind, const std::string& key,
                   std::span<const float> vector, std::string_view model = kEmbeddingModel) {
    const std::int64_t id = seed(scope, kind, key, "value of " + key);
    EXPECT_TRUE(upsert_memory_embedding(id, model, vector));
    return id;
  }

  // Stores `vector` as it is (upsert normalises).
  void store_raw(std::int64_t id, std::span<const float> vector) {
    auto connection = raw();
    auto stmt = connection.prepare("UPDATE memory_embeddings SET vector=?1, dim=?2 WHERE memory_id=?3");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind_blob(1, encode_embedding_blob(vector)));
    ASSERT_TRUE(stmt->bind_int64(2, static_cast<std::int64_t>(vector.size())));
    ASSERT_TRUE(stmt->bind_int64(3, id));
    ASSERT_TRUE(stmt->run());
  }

  void expect_like_plain(std::string_view scope, std::span<const float> query, std::size_t top_k,
                         bool include_global) {
    const auto want = plain_search(kEmbeddingModel, scope, query, top_k, include_global);
    auto got = search_memories_by_embedding(kEmbeddingModel, scope, query, top_k, include_global);
    ASSERT_TRUE(got) << got.error().to_string();
    expect_same_hits(*got, want);
  }
};

TEST_F(EmbeddingCacheTest, AnswersAsThePlainSearch) {
  const std::string scope = work_scope();
  std::mt19937 rng(2024);
  constexpr std::size_t kDim = 37;  // not a multiple of anything the kernel uses
  // Enough rows to fill several blocks, in three scopes, keys inserted in an
  // order unlike their (kind, mkey) order.
  for (int i = 0; i < 70; ++i) {
    const std::string s = i % 5 == 0 ? "global" : (i % 7 == 0 ? "/other/folder" : scope);
    add(s, i % 2 == 0 ? "note" : "fact", "k" + std::to_string(97 - i), random_vector(rng, kDim));
  }
  // Ties: equal vectors whose insertion order differs from their key order,
  // in the scope and in "global".
  const std::vector<float> tied = random_vector(rng, kDim);
  add(scope, "pref", "zz-tie", tied);
  add("global", "pref", "mm-tie", tied);
  add(scope, "pref", "aa-tie", tied);
  add(scope, "fact", "aa-tie", tied);
  // NaN and infinite scores, a vector of another length and of another model,
  // and a record that cannot be read.
  const std::int64_t nan_row = add(scope, "odd", "nan", random_vector(rng, kDim));
  std::vector<float> with_nan = random_vector(rng, kDim);
  with_nan[3] = std::numeric_limits<float>::quiet_NaN();
  store_raw(nan_row, with_nan);
  const std::int64_t nan_row2 = add(scope, "odd", "nan2", random_vector(rng, kDim));
  store_raw(nan_row2, with_nan);
  const std::int64_t inf_row = add("global", "odd", "inf", random_vector(rng, kDim));
  std::vector<float> with_inf(kDim, 0.0f);
  with_inf[0] = -std::numeric_limits<float>::infinity();
  store_raw(inf_row, with_inf);
  add(scope, "odd", "longer", random_vector(rng, kDim + 1));
  add(scope, "odd", "model", random_vector(rng, kDim), "text-embedding-3");
  const std::int64_t unreadable = add(scope, "odd", "bad-utf8", random_vector(rng, kDim));
  exec("UPDATE memories SET value=CAST(x'ff' AS TEXT) WHERE id=" + std::to_string(unreadable));

  auto query = normalize_embedding(random_vector(rng, kDim)).vector;
  auto tie_query = normalize_embedding(tied).vector;
  std::vector<float> positive_first(kDim, 0.0f);
  positive_first[0] = 1.0f;  // the infinite row scores -inf, tying with the NaN rows

  struct Case {
    const char* name;
    std::string scope;
    const std::vector<float>* query;
    std::size_t top_k;
    bool include_global;
  };
  const std::vector<Case> cases = {
      {"scope and global, top 8", scope, &query, 8, true},
      {"scope only, top 8", scope, &query, 8, false},
      {"everything, scope and global", scope, &query, 1000, true},
      {"everything, scope only", scope, &query, 1000, false},
      {"ties, scope and global", scope, &tie_query, 5, true},
      {"ties, scope only", scope, &tie_query, 5, false},
      {"NaN and -inf last", scope, &positive_first, 1000, true},
      {"global scope itself", "global", &query, 8, true},
      {"another folder", "/other/folder", &query, 3, false},
      {"unknown scope", "/nowhere", &query, 8, false},
      {"top 1", scope, &query, 1, true},
      {"top 0", scope, &query, 0, true},
  };
  // The first searches read the table; once the copy is resident the same
  // questions get the same answers from it.
  for (const bool resident : {false, true}) {
    SCOPED_TRACE(resident ? "resident" : "read from the table");
    if (resident) EmbeddingCache::shared().wait_idle();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      expect_like_plain(c.scope, *c.query, c.top_k, c.include_global);
    }
  }
  // The other length is a search of its own.
  const auto longer = normalize_embedding(random_vector(rng, kDim + 1)).vector;
  expect_like_plain(scope, longer, 8, true);
  expect_like_plain(scope, query, 8, true);
}

TEST_F(EmbeddingCacheTest, SeesChangesMadeBetweenSearches) {
  const std::string scope = work_scope();
  std::mt19937 rng(7);
  constexpr std::size_t kDim = 8;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 20; ++i)
    ids.push_back(add(scope, "k", "m" + std::to_string(i), random_vector(rng, kDim)));
  const auto query = normalize_embedding(random_vector(rng, kDim)).vector;
  expect_like_plain(scope, query, 3, true);

  // An upsert replacing a vector in place (row count and largest id unchanged)
  // makes that row the best match.
  ASSERT_TRUE(upsert_memory_embedding(ids[17], kEmbeddingModel, query));
  auto after_upsert = search_memories_by_embedding(kEmbeddingModel, scope, query, 3, true);
  ASSERT_TRUE(after_upsert);
  ASSERT_FALSE(after_upsert->empty());
  EXPECT_EQ((*after_upsert)[0].record.mkey, "m17");
  expect_like_plain(scope, query, 3, true);

  // The outside writer changes a record, moves one to another scope and
  // deletes one.
  exec("UPDATE memories SET value='new value' WHERE id=" + std::to_string(ids[17]));
  exec("UPDATE memories SET scope='/elsewhere' WHERE id=" + std::to_string(ids[3]));
  exec("DELETE FROM memory_embeddings WHERE memory_id=" + std::to_string(ids[5]));
  auto changed = search_memories_by_embedding(kEmbeddingModel, scope, query, 20, false);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)[0].record.value, "new value");
  EXPECT_EQ(changed->size(), 18u);
  expect_like_plain(scope, query, 20, false);

  // A new memory with a vector.
  add(scope, "k", "fresh", query);
  expect_like_plain(scope, query, 3, false);
}

// Once the vectors are resident, each change another connection makes is
// seen by the next search, which reads again only what changed.
TEST_F(EmbeddingCacheTest, ResidentCopyFollowsOtherConnections) {
  const std::string scope = work_scope();
  std::mt19937 rng(31);
  constexpr std::size_t kDim = 24;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back(add(i % 4 == 0 ? "global" : scope, i % 3 == 0 ? "fact" : "note",
                      "k" + std::to_string(60 - i), random_vector(rng, kDim)));
  }
  const auto query = normalize_embedding(random_vector(rng, kDim)).vector;
  const auto check = [&] {
    expect_like_plain(scope, query, 5, true);
    expect_like_plain(scope, query, 5, false);
    expect_like_plain(scope, query, 1000, true);
    expect_like_plain("global", query, 1000, false);
  };
  check();
  EmbeddingCache::shared().wait_idle();
  check();

  struct Change {
    const char* name;
    std::function<void()> make;
  };
  const auto id = [&](std::size_t i) { return std::to_string(ids[i]); };
  const std::vector<Change> changes = {
      {"vector replaced in place",
       [&] { ASSERT_TRUE(upsert_memory_embedding(ids[7], kEmbeddingModel, query)); }},
      {"memory deleted with its vector", [&] { exec("DELETE FROM memories WHERE id=" + id(7)); }},
      {"vector deleted", [&] { exec("DELETE FROM memory_embeddings WHERE memory_id=" + id(10)); }},
      {"memory moved out of the scope",
       [&] { exec("UPDATE memories SET scope='/elsewhere' WHERE id=" + id(11)); }},
      {"memory moved into the scope",
       [&] { exec("UPDATE memories SET scope='" + scope + "' WHERE id=" + id(11)); }},
      {"key renamed (ties stay in id order)",
       [&] { exec("UPDATE memories SET mkey='a-first' WHERE id=" + id(13)); }},
      {"memories marked as used at another time (ties stay in id order)",
       [&] {
         exec("UPDATE memories SET updated_at=updated_at+7 WHERE id IN (" + id(2) + "," + id(9) + ")");
       }},
      {"record made unreadable",
       [&] { exec("UPDATE memories SET value=CAST(x'ff' AS TEXT) WHERE id=" + id(14)); }},
      {"memories marked as used",
       [&] {
         auto connection = raw();
         const std::vector<std::int64_t> touched = {ids[1], ids[2], ids[3]};
         ASSERT_TRUE(touch_memories(connection, touched));
       }},
      {"vector of another model",
       [&] { ASSERT_TRUE(upsert_memory_embedding(ids[15], "text-embedding-3", random_vector(rng, kDim))); }},
      {"vector of another length",
       [&] { ASSERT_TRUE(upsert_memory_embedding(ids[16], kEmbeddingModel, random_vector(rng, kDim + 1))); }},
      {"new memory with a vector", [&] { ids.push_back(add(scope, "note", "fresh", query)); }},
      {"deleted memory's vector written again",
       [&] {
         ids.push_back(add(scope, "note", "again", query));
         exec("DELETE FROM memories WHERE id=" + std::to_string(ids.back()));
         ids.push_back(add(scope, "note", "again", random_vector(rng, kDim)));
       }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    change.make();
    check();
  }
}

// A large table is read in several id ranges at once by the first search;
// the answer is the same as reading it whole. The memories were last used at
// different times, so the plain statement (without "global") gives equal
// scores in the order of their last use, not of their ids.
TEST_F(EmbeddingCacheTest, TableReadInPartsAnswersAsThePlainSearch) {
  const std::string scope = work_scope();
  std::mt19937 rng(77);
  constexpr std::size_t kDim = 16;
  const std::vector<float> tied = random_vector(rng, kDim);
  for (int i = 0; i < 80; ++i) {
    // Ids spread over 120,000, so that the reading is split.
    const std::int64_t id = 1 + static_cast<std::int64_t>(i) * 1500;
    exec("INSERT INTO memories(id, scope, kind, mkey, value, tags, created_at, updated_at) VALUES (" +
         std::to_string(id) + ", '" + (i % 5 == 0 ? std::string("global") : scope) + "', 'note', 'k" +
         std::to_string(97 - i) + "', 'v', '[]', 1, 1)");
    ASSERT_TRUE(upsert_memory_embedding(id, kEmbeddingModel, i % 9 == 0 ? tied : random_vector(rng, kDim)));
  }
  const auto query = normalize_embedding(random_vector(rng, kDim)).vector;
  const auto tie_query = normalize_embedding(tied).vector;
  for (const auto* q : {&query, &tie_query}) {
    for (const bool include_global : {true, false}) {
      for (const std::size_t top_k : {std::size_t{3}, std::size_t{100}}) {
        EmbeddingCache::shared().clear();  // the next search reads the table
        // The memories were last used at different times (each search marks
        // its hits as used at its own second).
        exec("UPDATE memories SET updated_at = 1 + (id / 1500) % 5");
        expect_like_plain(scope, *q, top_k, include_global);
      }
    }
  }
}

TEST_F(EmbeddingCacheTest, ReplacedDatabaseFileIsOpenedAgain) {
  const std::string scope = work_scope();
  const std::vector<float> query = {1.0f, 0.0f};
  add(scope, "k", "before", query);
  auto first = search_memories_by_embedding(kEmbeddingModel, scope, query, 8, true);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);

  std::filesystem::remove(db_path());
  std::filesystem::remove(db_path().string() + "-wal");
  std::filesystem::remove(db_path().string() + "-shm");
  add(scope, "k", "after", query);
  auto second = search_memories_by_embedding(kEmbeddingModel, scope, query, 8, true);
  ASSERT_TRUE(second) << second.error().to_string();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].record.mkey, "after");
}

// The kernel's scores equal the in-order sums bit for bit, for every lane of
// full and partial blocks.
TEST(InterleavedMatrix, ScoresEqualInOrderSums) {
  std::mt19937 rng(99);
  for (const std::size_t dim : {1u, 5u, 64u, 1024u}) {
    for (const std::size_t rows : {1u, 15u, 16u, 17u, 40u}) {
      SCOPED_TRACE(::testing::Message() << "dim " << dim << " rows " << rows);
      InterleavedMatrix matrix(dim);
      std::vector<std::vector<float>> stored;
      for (std::size_t r = 0; r < rows; ++r) {
        stored.push_back(random_vector(rng, dim));
        matrix.append_blob(encode_embedding_blob(stored.back()));
      }
      const auto query = random_vector(rng, dim);
      ASSERT_EQ(matrix.rows(), rows);
      for (std::size_t block = 0; block < matrix.blocks(); ++block) {
        const auto scores = matrix.score_block(block, query);
        for (std::size_t lane = 0; lane < InterleavedMatrix::kLanes; ++lane) {
          const std::size_t r = block * InterleavedMatrix::kLanes + lane;
          float want = 0.0f;
          if (r < rows) {
            for (std::size_t i = 0; i < dim; ++i) {
              const float product = stored[r][i] * query[i];
              want += product;
            }
          }
          EXPECT_EQ(std::bit_cast<std::uint32_t>(scores[lane]), std::bit_cast<std::uint32_t>(want)) << r;
        }
      }
    }
  }
}

}  // namespace
}  // namespace torvik::memory
