#pragma once

// A small RAII layer over libsqlite3: a connection and its prepared statements.
// Values always reach SQL through bound parameters, never through the
// statement text. Errors carry SQLite's own description of what failed
// (sqlite3_errmsg of the connection, e.g. "database is locked").
//
// Thread safety: a Connection and its Statements belong to one thread at a
// time. Different connections (to the same file or not) may be used from
// different threads at once; SQLite arbitrates between them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "utils/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace torvik::sqlite {

// SQLite's fundamental column types.
enum class ColumnType { Integer, Float, Text, Blob, Null };

class Statement;

// An open database connection. Move-only; closes the handle on destruction.
class Connection {
 public:
  struct Options {
    bool create = true;                         // create the file when it is missing
    bool read_only = false;                     // open read-only instead of read-write
    std::chrono::milliseconds busy_timeout{0};  // how long a statement waits for a lock
  };

  // Opens the database at `path`.
  static Result<Connection> open(const std::filesystem::path& path, const Options& options);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more ';'-separated statements that take no parameters
  // (schema batches, BEGIN/COMMIT). Stops at the first failing statement.
  Status execute_batch(std::string_view sql);

  // Sets a pragma ("PRAGMA name = value;"), reading back any row the pragma
  // answers with. `name` and `value` must be fixed identifiers of the program.
  Status pragma_update(std::string_view name, std::string_view value);

  // Prepares one statement (text after the first statement is an error).
  Result<Statement> prepare(std::string_view sql);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  // The underlying handle (valid while this object lives).
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  Error last_error() const;

  sqlite3* db_ = nullptr;
};

// A prepared statement bound to the Connection that made it; it must not
// outlive that connection. Move-only; finalised on destruction.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameter `index` (1-based, ?NNN numbering). Text is bound as a
  // copy; blobs likewise.
  Status bind_int64(int index, std::int64_t value);
  Status bind_double(int index, double value);
  Status bind_text(int index, std::string_view value);
  Status bind_blob(int index, std::span<const std::byte> value);
  Status bind_null(int index);

  // Advances: true when a row is available, false when the statement is done.
  Result<bool> step();

  // Runs a statement that returns no rows (or whose rows are not wanted) to
  // completion.
  Status run();

  // Resets the statement so it can run again; bindings are kept.
  Status reset();

  // Column readers for the current row (0-based). The text and blob views are
  // valid until the next step, reset or destruction.
  int column_count() const;
  ColumnType column_type(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string_view column_text(int column) const;
  std::span<const std::byte> column_blob(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status check_bind(int rc);
  Error last_error() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// An open transaction on a connection: BEGIN on creation, ROLLBACK on
// destruction unless commit() succeeded. Must not outlive the connection.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Commits; on failure the transaction is rolled back by the destructor.
  Status commit();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_ = nullptr;  // null once committed or moved from
};

}  // namespace torvik::sqlite
