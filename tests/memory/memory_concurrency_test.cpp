// memory.db is shared with an outside writer: these tests run a real second
// process (memory_writer_helper) writing the same file at the same time.

#include <chrono>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "memory/memory_listing.h"
#include "memory/memory_search.h"
#include "memory_fixture.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "utils/log.h"

namespace torvik::memory {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::MemoryDbTest;

// The helper as a child process; killed and reaped if a test leaves early.
class WriterProcess {
 public:
  WriterProcess(const std::filesystem::path& db, const std::string& scope,
                const std::filesystem::path& markers) {
    platform::SpawnOptions options;
    options.program = JUVO_MEMORY_WRITER_HELPER;
    options.args = {db.string(), scope, markers.string()};
    options.stdin_mode = platform::StdioMode::Null;
    options.stdout_mode = platform::StdioMode::Null;
    options.stderr_mode = platform::StdioMode::Inherit;  // its complaints show in the test log
    auto child = platform::ChildProcess::spawn(options);
    if (!child) throw std::runtime_error("cannot start the writer helper: " + child.error().message);
    child_.emplace(std::move(*child));
  }
  bool done() {
    auto status = child_->try_wait();
    return !status || status->has_value();
  }
  // True when the helper exited with status 0.
  bool wait() {
    auto result = child_->wait();
    return result && result->kind == platform::WaitResult::Kind::Exited && result->status.success();
  }

 private:
  std::optional<platform::ChildProcess> child_;
};

bool wait_for_file(const std::filesystem::path& path, WriterProcess& writer) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(path)) {
    if (writer.done() || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::int64_t count_of(const std::vector<MemoryRecord>& records, std::string_view prefix) {
  std::int64_t n = 0;
  for (const auto& r : records) n += r.mkey.starts_with(prefix) ? 1 : 0;
  return n;
}

TEST_F(MemoryDbTest, WorksAlongsideAWriterProcess) {
  const std::string scope = work_scope();
  const std::int64_t mine = seed(scope, "pref", "editor", "vim", "[]", 100);
  const std::filesystem::path markers = home_.root() / "markers";
  std::filesystem::create_directories(markers);

  torvik::testing::LogCapture logs;

  WriterProcess writer(db_path(), scope, markers);
  ASSERT_TRUE(wait_for_file(markers / "locked", writer)) << "helper never took the write lock";

  // The helper holds the write lock. Readers are not blocked (write-ahead
  // log): the listing sees its committed rows but not the pending one.
  auto listed = list_memory_records(scope, true);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(count_of(*listed, "before-"), 50);
  EXPECT_EQ(count_of(*listed, "held"), 0);

  // A search still returns its hits; marking them as used waits out the busy
  // time-out and is given up with a warning.
  auto hits = search_memories_by_text(scope, "vim", 8, false);
  ASSERT_TRUE(hits) << hits.error().to_string();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_THAT(logs.messages(log::Level::Warn), Contains("memory touch failed error=database is locked"));
  EXPECT_EQ(query_int("SELECT updated_at FROM memories WHERE id=" + std::to_string(mine)), 100);

  // A write started now waits for the lock and succeeds once it is released.
  std::thread deleter_thread;
  Result<bool> deleted = fail("not run");
  const std::int64_t victim = (*listed)[0].id;
  deleter_thread = std::thread([&] { deleted = delete_memory_record(scope, victim); });
  torvik::testing::write_file(markers / "release", "go\n");
  deleter_thread.join();
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_TRUE(*deleted);

  // While the helper inserts its second batch, our writes interleave with its.
  int rounds = 0;
  while (!writer.done()) {
    const std::vector<float> v = {static_cast<float>(rounds + 1), 1.0f};
    auto st = upsert_memory_embedding(mine, kEmbeddingModel, v);
    ASSERT_TRUE(st) << st.error().to_string();
    auto again = search_memories_by_text(scope, "editor", 8, false);
    ASSERT_TRUE(again) << again.error().to_string();
    ++rounds;
  }
  EXPECT_TRUE(writer.wait());

  auto final_list = list_memory_records(scope, false);
  ASSERT_TRUE(final_list);
  EXPECT_EQ(final_list->size(), 1u + 50u + 1u + 50u - 1u);
  EXPECT_EQ(count_of(*final_list, "held"), 1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM memory_embeddings"), rounds > 0 ? 1 : 0);
}

}  // namespace
}  // namespace torvik::memory
