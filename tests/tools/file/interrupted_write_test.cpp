// A whole-file write leaves the old content or the new, whole, whatever
// moment the writing process is killed at; what a killed write left behind
// goes with the next write in that folder (and nothing else does);
// multi_edit writes only over what it read, with another process appending
// to the file meanwhile; and two writers at once, in two processes or two
// threads, never lose an edit, a writer killed while it holds the writers'
// lock leaving it free.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "file_tools_fixture.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "support/recording_renderer.h"
#include "tools/file/file_tool.h"
#include "tools/file/multi_edit_tool.h"
#include "tools/file/write_file_tool.h"
#include "tools/security/path_validator.h"

namespace torvik::tools::file {
namespace {

namespace fs = std::filesystem;
using testing::FileToolsTest;
using testing::temp_files;

// A child that does `work` and ends; killed with SIGKILL when it has not
// ended after `delay`, and after a generous time-out in any case.
// Returns whether it was killed before it ended.
template <typename Work>
bool run_killed_after(std::chrono::microseconds delay, Work work) {
  pid_t child = ::fork();
  if (child == 0) {
    work();
    ::_exit(0);
  }
  std::this_thread::sleep_for(delay);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status);
}

// The id of a process that has ended (and been reaped).
std::uint32_t ended_process_id() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

// Another process holding the writers' lock of the folder of `path`, from
// its start until it is killed (at the latest when this goes).
class LockHolder {
 public:
  explicit LockHolder(const security::CheckedPath& path) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      auto lock = CheckedTarget(path).lock_writers("");
      const char held = lock && *lock ? '1' : '0';
      (void)!::write(ready[1], &held, 1);
      while (true) ::pause();
    }
    ::close(ready[1]);
    char held = 0;
    held_ = pid_ > 0 && ::read(ready[0], &held, 1) == 1 && held == '1';
    ::close(ready[0]);
  }
  ~LockHolder() { (void)kill(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Whether it took the lock.
  bool held() const { return held_; }

  // Kills it with SIGKILL; whether a signal ended it.
  bool kill() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return reaped && WIFSIGNALED(status);
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

json::Json one_edit(const std::string& old_string, const std::string& new_string) {
  return json::Json::array({{{"old_string", old_string}, {"new_string", new_string}}});
}

// The "successful_changes" of a multi_edit answer; -1 without one.
int changes_of(const ToolResult& result) {
  return result.metadata ? result.metadata->value("successful_changes", -1) : -1;
}

class InterruptedWriteTest : public FileToolsTest {
 protected:
  std::shared_ptr<WriteFileTool> write_tool = create_write_file_tool(wd());
  std::shared_ptr<MultiEditTool> edit_tool = create_multi_edit_tool(wd());
};

TEST_F(InterruptedWriteTest, TemporaryFileNamesCarryTheWritersProcessId) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {".tmpAb3xYz.juvo-1234", 1234},
      {".tmpAAAAAA.juvo-4294967295", 4294967295u},
      {".tmpAb3xYz", std::nullopt},  // no writer named: anybody's
      {".tmpAb3xYz.juvo-", std::nullopt},
      {".tmpAb3xYz.juvo-0", std::nullopt},
      {".tmpAb3xYz.juvo-012", std::nullopt},
      {".tmpAb3xYz.juvo-12a", std::nullopt},
      {".tmpAb3xYz.juvo-4294967296", std::nullopt},
      {".tmpAb-xYz.juvo-12", std::nullopt},
      {".tmpAb3xY.juvo-12", std::nullopt},
      {"tmpAb3xYz.juvo-12", std::nullopt},
      {".tmpAb3xYz.juvo-12.bak", std::nullopt},
  };
  for (const auto& [name, pid] : cases) EXPECT_EQ(temp_file_process(name), pid) << name;
}

// Each way of writing a 4 MiB file, in a child killed at 40 points from
// before it starts to after it ends: the file always reads as the old
// content or the new, whole, with the owner it had, and its backup as the
// older backup or the whole copy; the next write in the folder removes the
// temporary files the killed ones left.
TEST_F(InterruptedWriteTest, AWriteKilledAtAnyPointLeavesTheFileOldOrNewAndTheNextWriteClearsItsLeftovers) {
  const std::string filler(4 << 20, 'f');
  const std::string old_content = "old\n" + filler;
  const std::string new_content = "new\n" + filler;
  const bool root = ::geteuid() == 0;
  struct Way {
    std::string name;
    bool multi_edit;
    bool backup;  // the older backup is replaced by a copy of the file first
  };
  const std::string older_backup = "an older backup\n";
  for (const Way& way :
       {Way{"write_file", false, false}, Way{"multi_edit", true, false},
        Way{"write_file with backup", false, true}, Way{"multi_edit with backup", true, true}}) {
    SCOPED_TRACE(way.name);
    const fs::path folder = work() / way.name;
    const fs::path path = folder / "f.txt";
    torvik::testing::write_file(path, old_content);
    // Root keeps another user's owner on the new file; that step is killed too.
    if (root) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    json::Json params = way.multi_edit
                            ? json::Json{{"file_path", path.string()}, {"edits", one_edit("old\n", "new\n")}}
                            : json::Json{{"path", path.string()}, {"content", new_content}};
    if (way.backup) params["backup"] = true;
    const Tool& tool = way.multi_edit ? static_cast<const Tool&>(*edit_tool) : *write_tool;
    int killed = 0;
    for (int point = 0; point < 40; ++point) {
      torvik::testing::write_file(path, old_content);
      if (root) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      }
      if (way.backup) torvik::testing::write_file(folder / "f.txt.bak", older_backup);
      killed +=
          run_killed_after(std::chrono::microseconds(250 * point), [&] { (void)tool.execute(params, {}); })
              ? 1
              : 0;
      const std::string now = torvik::testing::read_file(path);
      EXPECT_TRUE(now == old_content || now == new_content)
          << "killed after " << 250 * point << " us: " << now.size() << " bytes starting "
          << now.substr(0, 4);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
      }
      if (way.backup) {
        const std::string backup = torvik::testing::read_file(folder / "f.txt.bak");
        EXPECT_TRUE(backup == older_backup || backup == old_content)
            << "killed after " << 250 * point << " us: a backup of " << backup.size() << " bytes";
        // The file changes only once its backup is whole.
        if (now == new_content) {
          EXPECT_EQ(backup, old_content);
        }
      }
    }
    EXPECT_GT(killed, 0) << "no write was killed before it ended";
    // Another write in the folder (of another file) clears what was left.
    ASSERT_TRUE(write_tool->execute({{"path", (folder / "other.txt").string()}, {"content", "x"}}, {}));
    EXPECT_EQ(temp_files(folder), std::set<std::string>{});
  }
}

// What a write removes from its folder: only files of the temporary
// files' own name pattern that nobody holds locked, whatever process id
// their name carries (a writer in another process-id namespace may carry
// any number, this process's own included); a user's look-alike files,
// files a writer holds locked, links and folders stay. A process reads a
// folder for leftovers once, at its first write there.
TEST_F(InterruptedWriteTest, AProcessesFirstWriteInAFolderRemovesOnlyUnlockedFilesOfItsOwnPattern) {
  const fs::path folder = work();
  const std::uint32_t gone = ended_process_id();
  const std::vector<std::string> left = {
      fmt::format(".tmpAAAAAA.juvo-{}", gone), fmt::format(".tmpBBBBBB.juvo-{}", ::getpid()),
      fmt::format(".tmpCCCCCC.juvo-{}", ::getppid()),
      ".tmpJJJJJJ.juvo-2",  // a killed sandbox worker's, numbered in its own namespace
  };
  // A writer holds its file locked, whatever its number says.
  const std::string locked = fmt::format(".tmpDDDDDD.juvo-{}", ::getpid());
  const std::vector<std::string> look_alikes = {".tmpEEEEEE", ".tmpFFFFFF.juvo-x", ".tmpGGGGGG.juvo-0"};
  for (const auto& name : left) torvik::testing::write_file(folder / name, "left by a killed write");
  for (const auto& name : look_alikes) torvik::testing::write_file(folder / name, "kept");
  torvik::testing::write_file(folder / locked, "being written");
  const std::string dir_name = fmt::format(".tmpHHHHHH.juvo-{}", gone);
  fs::create_directory(folder / dir_name);
  const std::string link_name = fmt::format(".tmpIIIIII.juvo-{}", gone);
  fs::create_symlink("f.txt", folder / link_name);

  // Another process that writes in the folder later, started before this
  // one has read it.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t later = ::fork();
  if (later == 0) {
    char c = 0;
    if (::read(go[0], &c, 1) != 1) ::_exit(2);
    ::_exit(edit_tool->execute({{"file_path", "f.txt"}, {"edits", one_edit("y", "z")}}, {}) ? 0 : 1);
  }

  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    int fd = ::open((folder / locked).c_str(), O_RDONLY);
    char c = ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');

  ASSERT_TRUE(write_tool->execute({{"path", "f.txt"}, {"content", "x"}}, {}));
  std::set<std::string> expected(look_alikes.begin(), look_alikes.end());
  expected.insert({locked, dir_name, link_name});
  EXPECT_EQ(temp_files(folder), expected);

  // Its next writes there do not read the folder again.
  const std::string since = ".tmpKKKKKK.juvo-7";
  torvik::testing::write_file(folder / since, "left by a write killed since");
  ASSERT_TRUE(edit_tool->execute({{"file_path", "f.txt"}, {"edits", one_edit("x", "y")}}, {}));
  expected.insert(since);
  EXPECT_EQ(temp_files(folder), expected);

  // Once its writer lets go, the locked one goes with the other process's
  // first write, and so does the one left since.
  (void)!::write(release[1], "x", 1);
  ::waitpid(holder, nullptr, 0);
  (void)!::write(go[1], "x", 1);
  int status = 0;
  ::waitpid(later, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], release[0], release[1], go[0], go[1]}) ::close(fd);
  expected.erase(locked);
  expected.erase(since);
  EXPECT_EQ(temp_files(folder), expected);
  EXPECT_EQ(read(folder / "f.txt"), "z");
}

// Another process appends numbered lines to the file (opening, appending
// and closing each time, as `echo >>` does) while multi_edit edits its first
// line again and again: every appended line is still there at the end, and
// each edit either went in or was refused for the changed file.
TEST_F(InterruptedWriteTest, MultiEditKeepsWhatAnotherProcessAppendedOrRefuses) {
  const fs::path path = work() / "log.txt";
  torvik::testing::write_file(path, "round 0\n");
  int counted[2];
  ASSERT_EQ(::pipe(counted), 0);
  pid_t appender = ::fork();
  if (appender == 0) {
    ::close(counted[0]);
    std::uint32_t n = 0;
    for (; n < 2000; ++n) {
      int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0) break;
      std::string line = fmt::format("line {}\n", n);
      const bool whole = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      ::close(fd);
      if (!whole) break;
      // Lets the editor in between.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    (void)!::write(counted[1], &n, sizeof n);
    ::_exit(0);
  }
  ::close(counted[1]);
  ::fcntl(counted[0], F_SETFL, O_NONBLOCK);
  // Edits until the appender has ended.
  int applied = 0, refused = 0;
  std::uint32_t appended = 0;
  while (::read(counted[0], &appended, sizeof appended) < 0 && errno == EAGAIN) {
    auto result = edit_tool->execute(
        {{"file_path", path.string()},
         {"edits", one_edit(fmt::format("round {}\n", applied), fmt::format("round {}\n", applied + 1))}},
        {});
    if (result) {
      ++applied;
    } else {
      EXPECT_EQ(result.error().message(),
                "Failed to write file: the file changed after it was read; nothing was written");
      ++refused;
    }
  }
  ::close(counted[0]);
  ::waitpid(appender, nullptr, 0);
  ASSERT_EQ(appended, 2000u);

  // The last edit is the first line; each appended line is there once (a
  // line that reached the old file after the rename follows the new file's
  // end, possibly after a later one).
  std::multiset<std::string> lines;
  std::string first;
  {
    std::istringstream text(torvik::testing::read_file(path));
    std::getline(text, first);
    for (std::string line; std::getline(text, line);) lines.insert(line);
  }
  std::multiset<std::string> expected;
  for (std::uint32_t i = 0; i < appended; ++i) expected.insert(fmt::format("line {}", i));
  EXPECT_EQ(first, fmt::format("round {}", applied));
  EXPECT_EQ(lines.size(), expected.size()) << applied << " edits applied, " << refused << " refused";
  std::vector<std::string> missing, extra;
  std::set_difference(expected.begin(), expected.end(), lines.begin(), lines.end(),
                      std::back_inserter(missing));
  std::set_difference(lines.begin(), lines.end(), expected.begin(), expected.end(),
                      std::back_inserter(extra));
  EXPECT_EQ(missing, std::vector<std::string>{});
  EXPECT_EQ(extra, std::vector<std::string>{});
}

// Two writers edit one file at once, round after round, each its own line,
// in two processes and in two threads of one: every edit is answered as
// one change done (each writer's next edit finds its line as its last edit
// left it) and the file ends with both lines' last edits.
TEST_F(InterruptedWriteTest, TwoWritersEditingOneFileAtOnceLoseNoEdit) {
  constexpr int kRounds = 300;
  const fs::path path = work() / "shared.txt";
  // The rounds of one writer on its line whose answer was not one change
  // done; the first such answer's text in `first_wrong`.
  auto edit_line = [&](const std::string& line, std::string* first_wrong) {
    int wrong = 0;
    for (int round = 0; round < kRounds; ++round) {
      auto result = edit_tool->execute(
          {{"file_path", path.string()},
           {"edits", one_edit(fmt::format("{} {}\n", line, round), fmt::format("{} {}\n", line, round + 1))}},
          {});
      if (result && changes_of(*result) == 1) continue;
      if (wrong++ == 0 && first_wrong)
        *first_wrong =
            fmt::format("round {}: {}", round, result ? result->content : result.error().message());
    }
    return wrong;
  };
  const std::vector<std::string> lines = {"first", "second"};
  const std::string expected = fmt::format("first {}\nsecond {}\n", kRounds, kRounds);
  for (const bool processes : {true, false}) {
    SCOPED_TRACE(processes ? "two processes" : "two threads");
    torvik::testing::write_file(path, "first 0\nsecond 0\n");
    std::vector<int> wrong(lines.size(), 0);
    std::vector<std::string> first_wrong(lines.size());
    if (processes) {
      std::vector<pid_t> children;
      for (const std::string& line : lines) {
        pid_t child = ::fork();
        if (child == 0) ::_exit(std::min(edit_line(line, nullptr), 100));
        children.push_back(child);
      }
      for (std::size_t i = 0; i < children.size(); ++i) {
        int status = 0;
        ::waitpid(children[i], &status, 0);
        wrong[i] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    } else {
      std::vector<std::thread> threads;
      for (std::size_t i = 0; i < lines.size(); ++i)
        threads.emplace_back([&, i] { wrong[i] = edit_line(lines[i], &first_wrong[i]); });
      for (auto& thread : threads) thread.join();
    }
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(wrong[i], 0) << lines[i] << " writer; " << first_wrong[i];
    EXPECT_EQ(read(path), expected);
    EXPECT_EQ(temp_files(work()), std::set<std::string>{});
  }
}

// A writer killed while it holds the writers' lock on a folder leaves it
// free: the lock is seen from another process while it is held, and the
// next write there goes ahead once the holder is gone.
TEST_F(InterruptedWriteTest, AWriterKilledWhileHoldingTheLockLeavesItFree) {
  const fs::path path = make_file("held.txt", "old\n");
  auto checked = security::check_path(work(), path.string());
  ASSERT_TRUE(checked) << checked.error().message();
  LockHolder holder(*checked);
  ASSERT_TRUE(holder.held());

  auto folder = platform::Folder::open(work());
  ASSERT_TRUE(folder) << folder.error().message();
  {
    auto taken = folder->try_lock();
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_FALSE(taken->has_value()) << "the holder's lock is not seen from another process";
  }
  EXPECT_TRUE(holder.kill());
  {
    auto taken = folder->try_lock();
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_TRUE(taken->has_value()) << "the killed holder's lock is still held";
  }
  auto result = edit_tool->execute({{"file_path", path.string()}, {"edits", one_edit("old", "new")}}, {});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(changes_of(*result), 1);
  EXPECT_EQ(read(path), "new\n");
  auto written = write_tool->execute({{"path", path.string()}, {"content", "newer\n"}}, {});
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(read(path), "newer\n");
}

// A lock another program holds on the folder (flock, shared or exclusive:
// any user who may read the folder can take one, and its owner may hold one
// to keep cleaners away) holds up no write there.
TEST_F(InterruptedWriteTest, AnotherProgramsLockOnTheFolderHoldsNoWrite) {
  const fs::path path = make_file("locked/f.txt", "old\n");
  const fs::path folder = path.parent_path();
  for (const char* mode : {"--shared", "--exclusive"}) {
    SCOPED_TRACE(mode);
    platform::SpawnOptions options;
    options.program = "flock";
    options.args = {mode, folder.string(), "-c", "echo held; exec sleep 150"};
    options.stdin_mode = options.stderr_mode = platform::StdioMode::Null;
    auto other = platform::ChildProcess::spawn(options);
    ASSERT_TRUE(other) << other.error().message;
    struct Ender {
      platform::ChildProcess& child;
      ~Ender() {
        (void)child.kill_tree();
        (void)child.wait(std::chrono::steady_clock::now() + std::chrono::seconds(30));
      }
    } ender{*other};
    auto output = other->take_stdout();
    std::string line;
    auto got = output->read_line(line);
    ASSERT_TRUE(got && *got && line == "held");

    torvik::testing::write_file(path, "old\n");
    auto edited = edit_tool->execute({{"file_path", path.string()}, {"edits", one_edit("old", "new")}}, {});
    ASSERT_TRUE(edited) << edited.error().message();
    EXPECT_EQ(changes_of(*edited), 1) << edited->content;
    EXPECT_EQ(read(path), "new\n");
    auto written = write_tool->execute({{"path", path.string()}, {"content", "newer\n"}}, {});
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_TRUE(written->success) << written->content;
    EXPECT_EQ(read(path), "newer\n");
  }
}

// A write that waits for another writer of the folder longer than a moment
// says so on the display, and the user's stop ends the wait: nothing is
// written.
TEST_F(InterruptedWriteTest, AWaitForAnotherWriterIsShownAndTheStopEndsIt) {
  const fs::path path = make_file("waited.txt", "old\n");
  auto checked = security::check_path(work(), path.string());
  ASSERT_TRUE(checked) << checked.error().message();
  LockHolder holder(*checked);
  ASSERT_TRUE(holder.held());

  torvik::testing::DisplayCapture shown;
  for (const bool edit : {false, true}) {
    SCOPED_TRACE(edit ? "multi_edit" : "write_file");
    std::stop_source stop;
    std::jthread stopper([&](std::stop_token done) {
      const std::size_t before = shown->lines().size();
      while (!done.stop_requested() && shown->lines().size() == before)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      stop.request_stop();
    });
    ToolCallContext context{"", stop.get_token()};
    auto result =
        edit ? edit_tool->execute({{"file_path", path.string()}, {"edits", one_edit("old", "new")}}, context)
             : write_tool->execute({{"path", path.string()}, {"content", "new\n"}}, context);
    stopper.request_stop();
    ASSERT_FALSE(result && result->success) << (result ? result->content : "");
    if (!result) {
      EXPECT_TRUE(result.error().is(ErrorCode::Aborted)) << result.error().message();
    }
    const std::vector<std::string> lines = shown->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("另一个 juvo 正在写入"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("waited.txt"), std::string::npos) << lines.back();
    EXPECT_EQ(read(path), "old\n");
  }
}

// A folder its user may not read (only pass through and make files in) is
// written as any other: its writers' lock is kept apart from it.
TEST_F(InterruptedWriteTest, WritesGoAheadInAFolderItsUserMayNotRead) {
  const fs::path folder = work() / "drop";
  const fs::path path = make_file("drop/box.txt", "old\n");
  fs::permissions(folder, fs::perms(0300));
  auto result = edit_tool->execute({{"file_path", path.string()}, {"edits", one_edit("old", "new")}}, {});
  auto written = write_tool->execute({{"path", (folder / "other.txt").string()}, {"content", "x\n"}}, {});
  fs::permissions(folder, fs::perms(0700));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(changes_of(*result), 1);
  EXPECT_EQ(read(path), "new\n");
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(read(folder / "other.txt"), "x\n");
}

}  // namespace
}  // namespace torvik::tools::file
