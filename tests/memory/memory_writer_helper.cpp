// Stands in for the outside component that writes memories into memory.db
// while the program uses it. Usage:
//   memory_writer_helper <db path> <scope> <marker dir>
// Inserts 50 memories one transaction each; then opens a write transaction,
// inserts one more, creates <marker dir>/locked and keeps the write lock until
// <marker dir>/release exists; commits and inserts 50 more. Exit status 0 when
// every statement succeeded.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "utils/sqlite.h"

namespace {

using torvik::Status;
using torvik::sqlite::Connection;

Status insert(Connection& connection, const std::string& scope, const std::string& key) {
  auto stmt = connection.prepare(
      "INSERT INTO memories(scope, kind, mkey, value, tags, created_at, updated_at) "
      "VALUES (?1, 'note', ?2, 'written by helper', '[]', strftime('%s','now'), strftime('%s','now'))");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto st = stmt->bind_text(1, scope); !st) return st;
  if (auto st = stmt->bind_text(2, key); !st) return st;
  return stmt->run();
}

int die(const char* what, const torvik::Error& error) {
  std::fprintf(stderr, "memory_writer_helper: %s: %s\n", what, error.to_string().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: memory_writer_helper <db path> <scope> <marker dir>\n");
    return 2;
  }
  const std::filesystem::path db_path = argv[1];
  const std::string scope = argv[2];
  const std::filesystem::path markers = argv[3];

  auto connection = Connection::open(
      db_path, {.create = false, .read_only = false, .busy_timeout = std::chrono::milliseconds(5000)});
  if (!connection) return die("open", connection.error());
  (void)connection->pragma_update("journal_mode", "WAL");

  for (int i = 0; i < 50; ++i) {
    if (auto st = insert(*connection, scope, "before-" + std::to_string(i)); !st)
      return die("insert", st.error());
  }

  if (auto st = connection->execute_batch("BEGIN IMMEDIATE;"); !st) return die("begin", st.error());
  if (auto st = insert(*connection, scope, "held"); !st) return die("insert held", st.error());
  std::ofstream(markers / "locked") << "locked\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(markers / "release")) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "memory_writer_helper: never released\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (auto st = connection->execute_batch("COMMIT;"); !st) return die("commit", st.error());

  for (int i = 0; i < 50; ++i) {
    if (auto st = insert(*connection, scope, "after-" + std::to_string(i)); !st)
      return die("insert", st.error());
  }
  return 0;
}
