#include "utils/sqlite.h"

#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace torvik::sqlite {
namespace {

using ::testing::ElementsAre;

class SqliteTest : public ::testing::Test {
 protected:
  Connection open() {
    auto c = Connection::open(home_.root() / "t.db", {});
    EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
    return std::move(*c);
  }
  torvik::testing::TempHome home_;
};

TEST_F(SqliteTest, BoundValuesRoundTripWithTheirTypes) {
  Connection db = open();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a, b, c, d, e);"));
  auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(insert);
  const std::string text_with_nul("x\0y'; DROP TABLE t; --", 22);
  const std::byte blob[] = {std::byte{0}, std::byte{0xFF}};
  ASSERT_TRUE(insert->bind_int64(1, INT64_MIN));
  ASSERT_TRUE(insert->bind_double(2, 0.25));
  ASSERT_TRUE(insert->bind_text(3, text_with_nul));
  ASSERT_TRUE(insert->bind_blob(4, blob));
  ASSERT_TRUE(insert->bind_null(5));
  ASSERT_TRUE(insert->run());
  EXPECT_EQ(db.changes(), 1);

  auto select = db.prepare("SELECT a, b, c, d, e FROM t");
  ASSERT_TRUE(select);
  ASSERT_TRUE(select->step().value());
  EXPECT_EQ(select->column_count(), 5);
  EXPECT_EQ(select->column_type(0), ColumnType::Integer);
  EXPECT_EQ(select->column_int64(0), INT64_MIN);
  EXPECT_EQ(select->column_type(1), ColumnType::Float);
  EXPECT_EQ(select->column_double(1), 0.25);
  EXPECT_EQ(select->column_type(2), ColumnType::Text);
  EXPECT_EQ(select->column_text(2), text_with_nul);
  EXPECT_EQ(select->column_type(3), ColumnType::Blob);
  EXPECT_THAT(select->column_blob(3), ElementsAre(std::byte{0}, std::byte{0xFF}));
  EXPECT_EQ(select->column_type(4), ColumnType::Null);
  EXPECT_FALSE(select->step().value());
}

TEST_F(SqliteTest, EmptyBlobIsABlobNotNull) {
  Connection db = open();
  auto stmt = db.prepare("SELECT typeof(?1), length(?1)");
  ASSERT_TRUE(stmt->bind_blob(1, {}));
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_text(0), "blob");
  EXPECT_EQ(stmt->column_int64(1), 0);
}

TEST_F(SqliteTest, ErrorsCarrySqliteDescriptions) {
  Connection db = open();
  auto missing = db.prepare("SELECT * FROM nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such table: nowhere");

  auto two = db.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two);

  ASSERT_TRUE(db.execute_batch("CREATE TABLE u (x INTEGER NOT NULL UNIQUE);"));
  auto insert = db.prepare("INSERT INTO u VALUES (?1)");
  ASSERT_TRUE(insert->bind_int64(1, 1));
  ASSERT_TRUE(insert->run());
  ASSERT_TRUE(insert->reset());
  auto dup = insert->run();
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: u.x");

  ASSERT_FALSE(insert->reset());  // reset reports the failed run again
  auto bad_index = insert->bind_int64(7, 1);
  ASSERT_FALSE(bad_index);
  EXPECT_EQ(bad_index.error().message(), "column index out of range");

  auto nowhere = Connection::open(home_.root() / "no" / "such" / "dir.db", {});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "unable to open database file");
}

TEST_F(SqliteTest, ErrorsCarryAKindAndTheOsErrorNumber) {
  Connection db = open();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE u (x INTEGER NOT NULL UNIQUE); INSERT INTO u VALUES (1);"));
  // The kind's name, or "success".
  auto kind = [](const auto& r) {
    return r ? std::string("success") : std::string(error_code_name(r.error().code()));
  };

  torvik::testing::write_file(home_.root() / "text.db", std::string(4096, 'x'));
  auto text_file = Connection::open(home_.root() / "text.db", {});  // opening reads nothing yet
  ASSERT_TRUE(text_file);

  struct Case {
    const char* name;
    std::string kind;
    std::string want;
  } cases[] = {
      {"SQL error", kind(db.execute_batch("SELECT * FROM nowhere;")), "InvalidArgument"},
      {"constraint", kind(db.execute_batch("INSERT INTO u VALUES (1);")), "InvalidArgument"},
      {"two statements", kind(db.prepare("SELECT 1; SELECT 2")), "InvalidArgument"},
      {"not a database", kind(text_file->execute_batch("SELECT * FROM sqlite_master;")), "Protocol"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.kind, c.want) << c.name;

  auto nowhere = Connection::open(home_.root() / "no" / "such" / "dir.db", {});
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().is(ErrorCode::NotFound));
  EXPECT_EQ(nowhere.error().os_errno(), ENOENT);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  Connection db = open();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (x);"));
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute_batch("INSERT INTO t VALUES (1);"));
  }
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute_batch("INSERT INTO t VALUES (2);"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit());
  }
  auto stmt = db.prepare("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_text(0), "2");
}

}  // namespace
}  // namespace torvik::sqlite
