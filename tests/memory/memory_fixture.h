#pragma once

// A per-test base directory with a real memory.db, and helpers that write rows
// the way the outside memory writer does (plain SQL on its own connection).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory/memory_store.h"
#include "support/temp_home.h"
#include "utils/sqlite.h"

namespace torvik::memory::testing {

class MemoryDbTest : public ::testing::Test {
 protected:
  // memory.db inside the temporary base directory.
  std::filesystem::path db_path() const { return home_.home() / "AppData" / "Local" / "juvo" / "memory.db"; }

  // The scope key of the test's working folder.
  std::string work_scope() const { return normalize_scope_path(home_.work()); }

  // A connection of the "outside writer" (schema set up by open_memory_db).
  sqlite::Connection raw() {
    auto connection = open_memory_db();
    EXPECT_TRUE(connection.has_value()) << (connection ? "" : connection.error().to_string());
    return std::move(*connection);
  }

  // Inserts a memory and returns its id; tags is the stored JSON text.
  std::int64_t seed(const std::string& scope, const std::string& kind, const std::string& mkey,
                    const std::string& value, const std::string& tags = "[]", std::int64_t updated_at = 1000,
                    std::int64_t created_at = 500) {
    auto connection = raw();
    auto stmt = connection.prepare(
        "INSERT INTO memories(scope, kind, mkey, value, tags, created_at, updated_at) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6, ?7)");
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->bind_text(1, scope));
    EXPECT_TRUE(stmt->bind_text(2, kind));
    EXPECT_TRUE(stmt->bind_text(3, mkey));
    EXPECT_TRUE(stmt->bind_text(4, value));
    EXPECT_TRUE(stmt->bind_text(5, tags));
    EXPECT_TRUE(stmt->bind_int64(6, created_at));
    EXPECT_TRUE(stmt->bind_int64(7, updated_at));
    EXPECT_TRUE(stmt->run());
    return sqlite3_last_insert_rowid_of(connection);
  }

  // Runs a statement returning one integer.
  std::int64_t query_int(const std::string& sql) {
    auto connection = raw();
    auto stmt = connection.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().to_string());
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value() && *row);
    return stmt->column_int64(0);
  }

  void exec(const std::string& sql) {
    auto connection = raw();
    auto st = connection.execute_batch(sql);
    ASSERT_TRUE(st.has_value()) << st.error().to_string();
  }

  torvik::testing::TempHome home_;

 private:
  static std::int64_t sqlite3_last_insert_rowid_of(sqlite::Connection& connection) {
    auto stmt = connection.prepare("SELECT last_insert_rowid()");
    auto row = stmt->step();
    return row && *row ? stmt->column_int64(0) : -1;
  }
};

}  // namespace torvik::memory::testing
