#include "memory/memory_listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "memory/memory_search.h"
#include "memory/memory_store.h"
#include "memory_fixture.h"

namespace torvik::memory {
namespace {

using ::testing::ElementsAre;
using testing::MemoryDbTest;

std::vector<std::string> keys_of(const std::vector<MemoryRecord>& records) {
  std::vector<std::string> keys;
  for (const auto& r : records) keys.push_back(r.mkey);
  return keys;
}

TEST_F(MemoryDbTest, ListingReturnsTheNewest600) {
  const std::string scope = work_scope();
  {
    auto connection = raw();
    ASSERT_TRUE(connection.execute_batch("BEGIN;"));
    auto stmt = connection.prepare(
        "INSERT INTO memories(scope, kind, mkey, value, created_at, updated_at) VALUES (?1, 'k', ?2, 'v', 1, "
        "?3)");
    // Inserted oldest-last so that id order and time order disagree.
    for (int i = 0; i < 700; ++i) {
      ASSERT_TRUE(stmt->reset());
      ASSERT_TRUE(stmt->bind_text(1, scope));
      ASSERT_TRUE(stmt->bind_text(2, "m" + std::to_string(i)));
      ASSERT_TRUE(stmt->bind_int64(3, 10000 - i));
      ASSERT_TRUE(stmt->run());
    }
    ASSERT_TRUE(connection.execute_batch("COMMIT;"));
  }
  auto records = list_memory_records(scope, false);
  ASSERT_TRUE(records) << records.error().to_string();
  ASSERT_EQ(records->size(), 600u);
  for (std::size_t i = 0; i < records->size(); ++i) {
    EXPECT_EQ((*records)[i].updated_at, 10000 - static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(records->back().mkey, "m599");
}

TEST_F(MemoryDbTest, ListingMixesGlobalOnlyWhenAsked) {
  const std::string scope = work_scope();
  seed(scope, "k", "mine-old", "v", "[]", 100);
  seed("global", "k", "shared", "v", R"(["x"])", 200);
  seed(scope, "k", "mine-new", "v", "[]", 300);
  seed("/other", "k", "foreign", "v", "[]", 400);

  auto with_global = list_memory_records(scope, true);
  ASSERT_TRUE(with_global);
  EXPECT_THAT(keys_of(*with_global), ElementsAre("mine-new", "shared", "mine-old"));
  EXPECT_THAT((*with_global)[1].tags, ElementsAre("x"));
  EXPECT_EQ((*with_global)[1].scope, "global");
  EXPECT_EQ((*with_global)[1].created_at, 500);

  auto scope_only = list_memory_records(scope, false);
  ASSERT_TRUE(scope_only);
  EXPECT_THAT(keys_of(*scope_only), ElementsAre("mine-new", "mine-old"));
}

TEST_F(MemoryDbTest, ListingDoesNotTouchButASearchMovesAMemoryToTheTop) {
  const std::string scope = work_scope();
  seed(scope, "k", "old-needle", "v", "[]", 100);
  seed(scope, "k", "newer", "v", "[]", 200);
  ASSERT_TRUE(list_memory_records(scope, true));
  auto before = list_memory_records(scope, true);
  ASSERT_TRUE(before);
  EXPECT_THAT(keys_of(*before), ElementsAre("newer", "old-needle"));
  EXPECT_EQ((*before)[1].updated_at, 100);

  ASSERT_TRUE(search_memories_by_text(scope, "needle", 8, true));
  auto after = list_memory_records(scope, true);
  ASSERT_TRUE(after);
  EXPECT_THAT(keys_of(*after), ElementsAre("old-needle", "newer"));
}

TEST_F(MemoryDbTest, DeleteRemovesMemoryWithItsEmbeddingOnce) {
  const std::string scope = work_scope();
  const std::int64_t id = seed(scope, "k", "m", "v");
  const std::int64_t kept = seed(scope, "k", "kept", "v");
  const std::vector<float> v = {1.0f, 0.0f};
  ASSERT_TRUE(upsert_memory_embedding(id, kEmbeddingModel, v));
  ASSERT_TRUE(upsert_memory_embedding(kept, kEmbeddingModel, v));

  auto first = delete_memory_record(scope, id);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(*first);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM memories WHERE id=" + std::to_string(id)), 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM memory_embeddings WHERE memory_id=" + std::to_string(id)), 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM memory_embeddings WHERE memory_id=" + std::to_string(kept)), 1);

  auto second = delete_memory_record(scope, id);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

TEST_F(MemoryDbTest, DeleteHonoursTheScopeForMemoryAndEmbedding) {
  const std::int64_t foreign = seed("/another/folder", "k", "theirs", "v");
  const std::int64_t shared = seed("global", "k", "shared", "v");
  const std::vector<float> v = {1.0f};
  ASSERT_TRUE(upsert_memory_embedding(foreign, kEmbeddingModel, v));
  ASSERT_TRUE(upsert_memory_embedding(shared, kEmbeddingModel, v));

  // Another folder's memory stays, and so does its embedding.
  auto other = delete_memory_record(work_scope(), foreign);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM memories WHERE id=" + std::to_string(foreign)), 1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM memory_embeddings WHERE memory_id=" + std::to_string(foreign)),
            1);

  // A global memory can be deleted from any folder, for every folder.
  auto global = delete_memory_record("/any/folder", shared);
  ASSERT_TRUE(global);
  EXPECT_TRUE(*global);
  auto listed = list_memory_records("/another/folder", true);
  ASSERT_TRUE(listed);
  EXPECT_THAT(keys_of(*listed), ElementsAre("theirs"));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM memory_embeddings WHERE memory_id=" + std::to_string(shared)), 0);
}

TEST_F(MemoryDbTest, RefusedArgumentsAreInvalidArguments) {
  auto deleted = delete_memory_record(work_scope(), 0);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().code(), ErrorCode::InvalidArgument);
  auto empty = upsert_memory_embedding(1, "m", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), ErrorCode::InvalidArgument);
}

TEST_F(MemoryDbTest, DeleteRefusesNonPositiveIdsWithoutOpening) {
  for (const std::int64_t id : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) {
    auto result = delete_memory_record(work_scope(), id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "id 非法");
  }
  EXPECT_FALSE(std::filesystem::exists(db_path()));
}

TEST_F(MemoryDbTest, DeleteRollsBackOnFailure) {
  const std::string scope = work_scope();
  const std::int64_t id = seed(scope, "k", "m", "v");
  const std::vector<float> v = {1.0f};
  ASSERT_TRUE(upsert_memory_embedding(id, kEmbeddingModel, v));
  exec("CREATE TRIGGER refuse BEFORE DELETE ON memory_embeddings BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto result = delete_memory_record(scope, id);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "refused");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM memories WHERE id=" + std::to_string(id)), 1);
}

}  // namespace
}  // namespace torvik::memory
