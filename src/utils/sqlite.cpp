#include "utils/sqlite.h"

#include <sqlite3.h>

#include <climits>
#include <utility>

namespace torvik::sqlite {
namespace {

// The kind of an SQLite result code (primary or extended).
ErrorCode code_of(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorCode::Unavailable;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return ErrorCode::PermissionDenied;
    case SQLITE_INTERRUPT:
      return ErrorCode::Aborted;
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
      return ErrorCode::Io;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ErrorCode::Protocol;
    case SQLITE_ERROR:
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
    case SQLITE_TOOBIG:
      return ErrorCode::InvalidArgument;
    default:
      return ErrorCode::Other;
  }
}

Error error_from(sqlite3* db, int rc) {
  // The connection's message is the more specific one ("no such table: x");
  // without a connection only the result code's description is known. A
  // failed file operation keeps the OS error number, and its kind.
  if (db == nullptr) return Error(code_of(rc), sqlite3_errstr(rc));
  const int primary = rc & 0xFF;
  const int os_errno = primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN ? sqlite3_system_errno(db) : 0;
  if (os_errno != 0) return Error::from_errno(os_errno, sqlite3_errmsg(db));
  return Error(code_of(rc), sqlite3_errmsg(db));
}

int length_of(std::size_t size) {
  return size > static_cast<std::size_t>(INT_MAX) ? -1 : static_cast<int>(size);
}

}  // namespace

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& path, const Options& options) {
  int flags = SQLITE_OPEN_FULLMUTEX;
  flags |= options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = error_from(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  Connection connection(db);
  if (options.busy_timeout.count() > 0) {
    const auto ms =
        options.busy_timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(options.busy_timeout.count());
    if (sqlite3_busy_timeout(db, ms) != SQLITE_OK) return std::unexpected(connection.last_error());
  }
  return connection;
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Error Connection::last_error() const { return error_from(db_, sqlite3_errcode(db_)); }

Status Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminated string; the batch is program text.
  const std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(last_error());
  }
  return {};
}

Status Connection::pragma_update(std::string_view name, std::string_view value) {
  JUVO_ASSIGN_OR_RETURN(Statement stmt,
                        prepare(std::string("PRAGMA ").append(name).append(" = ").append(value).append(";")));
  return stmt.run();
}

Result<Statement> Connection::prepare(std::string_view sql) {
  const int length = length_of(sql.size());
  if (length < 0) return fail(ErrorCode::InvalidArgument, "statement text too long");
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), length, &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error());
  }
  if (stmt == nullptr) return fail(ErrorCode::InvalidArgument, "empty statement");
  Statement statement(db_, stmt);
  // Anything but white space or ';' after the first statement would be
  // silently ignored by SQLite: refuse it.
  for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\r' && *p != '\t' && *p != ';') {
      return fail(ErrorCode::InvalidArgument, "multiple statements in one prepare");
    }
  }
  return statement;
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Error Statement::last_error() const { return error_from(db_, sqlite3_errcode(db_)); }

Status Statement::check_bind(int rc) {
  // Binding does not always record its failure on the connection.
  if (rc != SQLITE_OK) return fail(Error(code_of(rc), sqlite3_errstr(rc)));
  return {};
}

Status Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind_text(int index, std::string_view value) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_blob(int index, std::span<const std::byte> value) {
  // A zero-length blob is still a BLOB, not NULL: give SQLite a valid pointer.
  static const std::byte kEmpty{};
  const void* data = value.empty() ? &kEmpty : value.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error());
}

Status Statement::run() {
  for (;;) {
    JUVO_ASSIGN_OR_RETURN(const bool row, step());
    if (!row) return {};
  }
}

Status Statement::reset() {
  if (sqlite3_reset(stmt_) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string_view Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(size)};
}

std::span<const std::byte> Statement::column_blob(int column) const {
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(size)};
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& connection) {
  JUVO_TRY(connection.execute_batch("BEGIN;"));
  return Transaction(&connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  if (connection_ != nullptr) (void)connection_->execute_batch("ROLLBACK;");
}

Status Transaction::commit() {
  if (connection_ == nullptr) return fail(ErrorCode::InvalidArgument, "transaction already finished");
  JUVO_TRY(connection_->execute_batch("COMMIT;"));
  connection_ = nullptr;
  return {};
}

}  // namespace torvik::sqlite
