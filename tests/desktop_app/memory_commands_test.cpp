#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "memory/memory_store.h"
#include "tools/tool_registry.h"

namespace torvik::desktop_app {
namespace {

class MemoryCommands : public testing::CommandFixture {
 protected:
  void SetUp() override {
    app = build_app();
    ASSERT_TRUE(app);
    workspace = memory::normalize_scope_path(app->tool_registry->working_directory());
    auto opened = memory::open_memory_db();
    ASSERT_TRUE(opened) << opened.error().message();
    db.emplace(std::move(*opened));
  }

  std::int64_t count(const std::string& sql) {
    auto stmt = db->prepare(sql);
    EXPECT_TRUE(stmt);
    auto row = stmt->step();
    EXPECT_TRUE(row && *row);
    return stmt->column_int64(0);
  }

  std::int64_t add(const std::string& scope, const std::string& key, std::int64_t updated,
                   const std::string& tags = "[\"t\"]") {
    auto stmt = db->prepare(
        "INSERT INTO memories(scope, kind, mkey, value, tags, created_at, updated_at) "
        "VALUES (?1, 'note', ?2, 'v', ?3, 1, ?4)");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind_text(1, scope) && stmt->bind_text(2, key) && stmt->bind_text(3, tags) &&
                stmt->bind_int64(4, updated) && stmt->run());
    return count("SELECT MAX(id) FROM memories");
  }

  void add_embedding(std::int64_t id) {
    ASSERT_TRUE(memory::upsert_memory_embedding(id, "m", std::vector<float>{1.0f, 0.0f}));
  }

  std::shared_ptr<const console::AgentApp> app;
  std::string workspace;
  std::optional<sqlite::Connection> db;
};

TEST_F(MemoryCommands, ListsTheWorkspaceAndTheGlobalMemories) {
  add(workspace, "mine", 30);
  add("global", "shared", 20, "not json");
  add("/elsewhere", "theirs", 40);
  const nlohmann::json both = ok("get_memories");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["key"], "mine");
  EXPECT_EQ(both[0]["scope"], workspace);
  EXPECT_EQ(both[0]["tags"], (nlohmann::json{"t"}));
  EXPECT_EQ(both[1]["key"], "shared");
  EXPECT_EQ(both[1]["tags"], nlohmann::json::array());
  EXPECT_EQ(both[1]["updated_at"], 20);
  EXPECT_EQ(ok("get_memories", {{"includeGlobal", nullptr}}), both);
  const nlohmann::json mine = ok("get_memories", {{"includeGlobal", false}});
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["key"], "mine");
  // Each record reaches the page with its members in their declared order.
  for (const auto& record : ok_as_sent("get_memories")) {
    EXPECT_EQ(keys_of(record), (std::vector<std::string>{"id", "scope", "kind", "key", "value", "tags",
                                                         "created_at", "updated_at"}));
  }
}

TEST_F(MemoryCommands, AnswersTheNewest600) {
  for (int i = 0; i < 650; ++i) add(i % 2 ? workspace : "global", "k" + std::to_string(i), i);
  const nlohmann::json list = ok("get_memories");
  ASSERT_EQ(list.size(), 600u);
  EXPECT_EQ(list.front()["updated_at"], 649);
  EXPECT_EQ(list.back()["updated_at"], 50);
}

TEST_F(MemoryCommands, DeletesOnlyInScope) {
  const auto global = add("global", "g", 1);
  const auto theirs = add("/elsewhere", "t", 1);
  add_embedding(theirs);
  for (int id : {0, -5}) EXPECT_EQ(error_of("delete_memory", {{"memoryId", id}}), "id 非法");
  EXPECT_EQ(ok("delete_memory", {{"memoryId", global}}), true);
  EXPECT_EQ(ok("delete_memory", {{"memoryId", global}}), false);
  EXPECT_EQ(ok("delete_memory", {{"memoryId", theirs}}), false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_embeddings"), 1);
  EXPECT_FALSE(call("delete_memory", {{"memoryId", "1"}}));
}

}  // namespace
}  // namespace torvik::desktop_app
