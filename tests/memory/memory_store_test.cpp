#include "memory/memory_store.h"

#include <cstring>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "memory/memory_listing.h"
#include "memory_fixture.h"

namespace torvik::memory {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MemoryDbTest;

std::set<std::string> schema_objects(sqlite::Connection& connection) {
  std::set<std::string> names;
  auto stmt =
      connection.prepare("SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    names.insert(std::string(stmt->column_text(0)));
  }
  return names;
}

TEST_F(MemoryDbTest, FirstOpenCreatesTablesAndIndexesInWalMode) {
  ASSERT_FALSE(std::filesystem::exists(db_path()));
  auto connection = open_memory_db();
  ASSERT_TRUE(connection) << connection.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(db_path()));
  EXPECT_EQ(schema_objects(*connection),
            (std::set<std::string>{"table:memories", "table:memory_embeddings", "index:idx_memories_uniq",
                                   "index:idx_memories_scope_updated", "index:idx_memory_embeddings_model",
                                   "index:idx_memory_embeddings_updated"}));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM memories"), 0);

  auto mode = connection->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode->step().value());
  EXPECT_EQ(mode->column_text(0), "wal");
  auto fk = connection->prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(fk->step().value());
  EXPECT_EQ(fk->column_int64(0), 1);
}

TEST_F(MemoryDbTest, OpenRemovesLeftoverFullTextIndexAndKeepsMemories) {
  // An older database: memories plus an FTS5 index kept by three triggers.
  std::filesystem::create_directories(db_path().parent_path());
  {
    auto old = sqlite::Connection::open(db_path(), {});
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->execute_batch(R"sql(
      CREATE TABLE memories (id INTEGER PRIMARY KEY AUTOINCREMENT, scope TEXT NOT NULL, kind TEXT NOT NULL,
        mkey TEXT NOT NULL, value TEXT NOT NULL, tags TEXT NOT NULL DEFAULT '[]',
        created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
      CREATE VIRTUAL TABLE memories_fts USING fts5(mkey, value, tags, content='memories', content_rowid='id');
      CREATE TRIGGER memories_ai AFTER INSERT ON memories BEGIN
        INSERT INTO memories_fts(rowid, mkey, value, tags) VALUES (new.id, new.mkey, new.value, new.tags); END;
      CREATE TRIGGER memories_ad AFTER DELETE ON memories BEGIN
        INSERT INTO memories_fts(memories_fts, rowid, mkey, value, tags) VALUES('delete', old.id, old.mkey, old.value, old.tags); END;
      CREATE TRIGGER memories_au AFTER UPDATE ON memories BEGIN
        INSERT INTO memories_fts(memories_fts, rowid, mkey, value, tags) VALUES('delete', old.id, old.mkey, old.value, old.tags);
        INSERT INTO memories_fts(rowid, mkey, value, tags) VALUES (new.id, new.mkey, new.value, new.tags); END;
      INSERT INTO memories(scope, kind, mkey, value, created_at, updated_at) VALUES ('s', 'k', 'm', 'v', 1, 2);
    )sql"))
        << "FTS5 fixture";
  }
  auto connection = open_memory_db();
  ASSERT_TRUE(connection) << connection.error().to_string();
  EXPECT_EQ(schema_objects(*connection),
            (std::set<std::string>{"table:memories", "table:memory_embeddings", "index:idx_memories_uniq",
                                   "index:idx_memories_scope_updated", "index:idx_memory_embeddings_model",
                                   "index:idx_memory_embeddings_updated"}));
  auto records = list_memory_records("s", false);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].value, "v");
}

TEST_F(MemoryDbTest, OpenFailsWithSqliteErrorWhenFileIsNotADatabase) {
  torvik::testing::write_file(db_path(), std::string(4096, 'x'));
  auto connection = open_memory_db();
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().message(), "file is not a database");
}

TEST_F(MemoryDbTest, OpenFailsWithBaseDirErrorWhenBaseDirCannotBeMade) {
  // A file where the base directory should be.
  torvik::testing::write_file(db_path().parent_path(), "not a folder");
  auto connection = open_memory_db();
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().message(), "无法获取用户主目录");
}

TEST(DecodeTags, ReadsOnlyJsonArraysOfStrings) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"[]", {}},
      {R"(["a","b"])", {"a", "b"}},
      {R"([ "中文" , "x y" ])", {"中文", "x y"}},
      {"a,b", {}},
      {"[1,2]", {}},
      {R"(["a",1])", {}},
      {R"({"a":"b"})", {}},
      {R"("a")", {}},
      {"", {}},
      {R"(["a"] trailing)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_tags(c.text), c.want) << c.text;
}

TEST_F(MemoryDbTest, UnreadableRowsAreLeftOutOthersStay) {
  // The writer's schema says NOT NULL, but an older or hand-edited database
  // may not: start from a `memories` table without those constraints.
  std::filesystem::create_directories(db_path().parent_path());
  {
    auto lax = sqlite::Connection::open(db_path(), {});
    ASSERT_TRUE(lax);
    ASSERT_TRUE(lax->execute_batch(
        "CREATE TABLE memories (id INTEGER PRIMARY KEY AUTOINCREMENT, scope TEXT, kind TEXT, mkey TEXT,"
        " value TEXT, tags TEXT DEFAULT '[]', created_at INTEGER, updated_at INTEGER);"));
  }
  const std::string scope = work_scope();
  seed(scope, "k", "good1", "v1", "[]", 3000);
  seed(scope, "k", "bad-tags", "v2", "not json", 1500);  // unreadable tags are no tags, not a bad row
  const std::vector<std::string> bad_rows = {
      "(?1, 'k', 'null-value', NULL, '[]', 1, 2000)",
      "(?1, 'k', 'blob-value', x'6162', '[]', 1, 1998)",
      "(?1, 'k', 'bad-utf8', CAST(x'fffe' AS TEXT), '[]', 1, 1997)",
      "(?1, 'k', 'null-tags', 'v', NULL, 1, 1996)",
      "(?1, NULL, 'null-kind', 'v', '[]', 1, 1995)",
      "(?1, 'k', 'float-time', 'v', '[]', 1, 1.5)",
      "(?1, 'k', 'text-created', 'v', '[]', 'yesterday', 1994)",
  };
  auto connection = raw();
  for (const auto& values : bad_rows) {
    auto stmt = connection.prepare(
        "INSERT INTO memories(scope, kind, mkey, value, tags, created_at, updated_at) VALUES " + values);
    ASSERT_TRUE(stmt) << stmt.error().to_string();
    ASSERT_TRUE(stmt->bind_text(1, scope));
    ASSERT_TRUE(stmt->run()) << values;
  }

  auto records = list_memory_records(scope, false);
  ASSERT_TRUE(records) << records.error().to_string();
  std::vector<std::string> keys;
  for (const auto& r : *records) keys.push_back(r.mkey);
  EXPECT_THAT(keys, ElementsAre("good1", "bad-tags"));
  EXPECT_THAT((*records)[1].tags, IsEmpty());
}

TEST(NormalizeEmbedding, ScalesToUnitLengthOrLeavesZeros) {
  auto unit = normalize_embedding({3.0f, 4.0f});
  EXPECT_THAT(unit.vector, ElementsAre(0.6f, 0.8f));
  EXPECT_EQ(unit.norm, 1.0);

  auto zeros = normalize_embedding({0.0f, 0.0f, 0.0f});
  EXPECT_THAT(zeros.vector, ElementsAre(0.0f, 0.0f, 0.0f));
  EXPECT_EQ(zeros.norm, 0.0);

  auto empty = normalize_embedding({});
  EXPECT_THAT(empty.vector, IsEmpty());
  EXPECT_EQ(empty.norm, 0.0);
}

TEST(EmbeddingBlob, LittleEndianFloat32WithoutHeader) {
  const std::vector<float> one = {1.0f};
  EXPECT_THAT(encode_embedding_blob(one),
              ElementsAre(std::byte{0x00}, std::byte{0x00}, std::byte{0x80}, std::byte{0x3F}));
  const std::vector<float> v = {-2.0f, 0.5f};
  const auto blob = encode_embedding_blob(v);
  EXPECT_THAT(blob, ElementsAre(std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0xC0},  //
                                std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0x3F}));
  EXPECT_EQ(embedding_blob_component(blob, 0), -2.0f);
  EXPECT_EQ(embedding_blob_component(blob, 1), 0.5f);
}

struct EmbeddingRow {
  std::string model;
  std::int64_t dim;
  std::vector<std::byte> vector;
  double norm;
  std::int64_t created_at;
  std::int64_t updated_at;
};

EmbeddingRow read_embedding(std::int64_t memory_id) {
  auto connection = open_memory_db();
  auto stmt = connection->prepare(
      "SELECT model, dim, vector, norm, created_at, updated_at FROM memory_embeddings WHERE memory_id=?1");
  EXPECT_TRUE(stmt->bind_int64(1, memory_id));
  auto row = stmt->step();
  EXPECT_TRUE(row && *row) << "no embedding row for " << memory_id;
  if (!row || !*row) return {};
  auto blob = stmt->column_blob(2);
  return {std::string(stmt->column_text(0)),
          stmt->column_int64(1),
          std::vector<std::byte>(blob.begin(), blob.end()),
          stmt->column_double(3),
          stmt->column_int64(4),
          stmt->column_int64(5)};
}

TEST_F(MemoryDbTest, UpsertStoresNormalisedVectorAndReplacesInPlace) {
  const std::int64_t id = seed("s", "k", "m", "v");
  const std::vector<float> v = {3.0f, 4.0f};
  ASSERT_TRUE(upsert_memory_embedding(id, "bge-large-zh", v));
  EmbeddingRow first = read_embedding(id);
  EXPECT_EQ(first.model, "bge-large-zh");
  EXPECT_EQ(first.dim, 2);
  const std::vector<float> unit = {0.6f, 0.8f};
  EXPECT_EQ(first.vector, encode_embedding_blob(unit));
  EXPECT_EQ(first.norm, 1.0);
  EXPECT_EQ(first.created_at, first.updated_at);
  EXPECT_GT(first.created_at, 0);

  // Age the row so the second write is visibly later.
  exec("UPDATE memory_embeddings SET created_at=10, updated_at=20 WHERE memory_id=" + std::to_string(id));
  const std::vector<float> other = {0.0f, 0.0f, 0.0f};
  ASSERT_TRUE(upsert_memory_embedding(id, "other-model", other));
  EmbeddingRow second = read_embedding(id);
  EXPECT_EQ(second.model, "other-model");
  EXPECT_EQ(second.dim, 3);
  EXPECT_EQ(second.vector, encode_embedding_blob(other));
  EXPECT_EQ(second.norm, 0.0);
  EXPECT_EQ(second.created_at, 10);
  EXPECT_GT(second.updated_at, 20);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM memory_embeddings"), 1);
}

TEST_F(MemoryDbTest, UpsertRefusesEmptyVectorAndUnknownMemory) {
  auto empty = upsert_memory_embedding(1, "m", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "embedding 不能为空");
  EXPECT_FALSE(std::filesystem::exists(db_path()));

  const std::vector<float> v = {1.0f};
  auto unknown = upsert_memory_embedding(42, "m", v);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "FOREIGN KEY constraint failed");
}

TEST_F(MemoryDbTest, FindUnembeddedKeepsOrderAndRepetitions) {
  const std::int64_t a = seed("s", "k", "a", "v");
  const std::int64_t b = seed("s", "k", "b", "v");
  const std::int64_t c = seed("s", "k", "c", "v");
  const std::vector<float> v = {1.0f, 0.0f};
  ASSERT_TRUE(upsert_memory_embedding(b, "bge-large-zh", v));
  ASSERT_TRUE(upsert_memory_embedding(c, "other", v));

  const std::vector<std::int64_t> ids = {a, b, a, c};
  auto missing = find_unembedded_memory_ids("bge-large-zh", ids);
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_THAT(*missing, ElementsAre(a, a, c));
}

TEST_F(MemoryDbTest, FindUnembeddedWithNoIdsDoesNotTouchTheFile) {
  auto missing = find_unembedded_memory_ids("bge-large-zh", {});
  ASSERT_TRUE(missing);
  EXPECT_THAT(*missing, IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(db_path()));
}

TEST_F(MemoryDbTest, TouchSetsUpdatedAtOfKnownIdsAndIgnoresUnknown) {
  const std::int64_t a = seed("s", "k", "a", "v", "[]", 100);
  const std::int64_t b = seed("s", "k", "b", "v", "[]", 100);
  const std::int64_t c = seed("s", "k", "c", "v", "[]", 100);
  auto connection = open_memory_db();
  const std::int64_t before = unix_now_seconds();
  const std::vector<std::int64_t> ids = {a, 9999, c};
  ASSERT_TRUE(touch_memories(*connection, ids));
  const std::int64_t after = unix_now_seconds();
  for (const std::int64_t id : {a, c}) {
    const std::int64_t t = query_int("SELECT updated_at FROM memories WHERE id=" + std::to_string(id));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
  }
  EXPECT_EQ(query_int("SELECT updated_at FROM memories WHERE id=" + std::to_string(b)), 100);
  EXPECT_EQ(query_int("SELECT created_at FROM memories WHERE id=" + std::to_string(a)), 500);
}

TEST_F(MemoryDbTest, TouchRollsBackEverythingOnFailure) {
  const std::int64_t a = seed("s", "k", "a", "v", "[]", 100);
  const std::int64_t b = seed("s", "k", "b", "v", "[]", 100);
  // A trigger standing in for any failing update: the second id is refused.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON memories WHEN old.id=" + std::to_string(b) +
       " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto connection = open_memory_db();
  const std::vector<std::int64_t> ids = {a, b};
  auto st = touch_memories(*connection, ids);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refused");
  EXPECT_EQ(query_int("SELECT updated_at FROM memories WHERE id=" + std::to_string(a)), 100);
}

TEST_F(MemoryDbTest, DeletingAMemoryRowCascadesToItsEmbedding) {
  const std::int64_t id = seed("s", "k", "m", "v");
  const std::vector<float> v = {1.0f};
  ASSERT_TRUE(upsert_memory_embedding(id, "bge-large-zh", v));
  // The outside writer deletes through its own connection with foreign keys on.
  auto connection = open_memory_db();
  ASSERT_TRUE(connection->execute_batch("DELETE FROM memories WHERE id=" + std::to_string(id)));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM memory_embeddings"), 0);
}

TEST_F(MemoryDbTest, ScopeKeyIsCanonicalPathOrTheGivenText) {
  const auto real = home_.root() / "real";
  std::filesystem::create_directories(real / "proj");
  std::filesystem::create_directory_symlink(real, home_.root() / "link");
  EXPECT_EQ(normalize_scope_path(home_.root() / "link" / "proj"),
            std::filesystem::canonical(real / "proj").string());

  EXPECT_EQ(normalize_scope_path("/no/such/folder/../x"), "/no/such/folder/../x");
  EXPECT_EQ(normalize_scope_path("relative/missing"), "relative/missing");
  EXPECT_EQ(normalize_scope_path("/no/such/\xff"), "/no/such/\xEF\xBF\xBD");
  // Case is kept: scopes are case-sensitive text.
  EXPECT_EQ(normalize_scope_path("/No/Such/Case"), "/No/Such/Case");
}

}  // namespace
}  // namespace torvik::memory
