// The rules every way of writing a file follows: only regular files are
// written (a FIFO, socket, device or folder at the name is refused and
// kept); another program holding the old file is carried over only when it
// appended to it; juvo survives the signal its own lease raises; each
// refusal says its own cause; the size bound counts the result.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "file_tools_fixture.h"
#include "platform/file_handle.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "tools/file/file_tool.h"
#include "tools/file/multi_edit_tool.h"
#include "tools/file/write_file_tool.h"

namespace torvik::tools::file {
namespace {

namespace fs = std::filesystem;
using testing::FileToolsTest;
using testing::temp_files;

json::Json one_edit(const std::string& old_string, const std::string& new_string, bool all = false) {
  return json::Json::array({{{"old_string", old_string}, {"new_string", new_string}, {"replace_all", all}}});
}

// A special file made at a path, and what it is called in the refusal.
struct Special {
  std::string name;
  std::string kind_text;
  std::function<bool(const fs::path&)> make;
  fs::file_type type;
};

bool make_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.string().size() >= sizeof address.sun_path) return false;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

std::vector<Special> specials() {
  std::vector<Special> all = {
      {"fifo", "a FIFO (named pipe)", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0666) == 0; },
       fs::file_type::fifo},
      {"socket", "a socket", make_socket, fs::file_type::socket},
      {"folder", "a folder", [](const fs::path& p) { return fs::create_directory(p); },
       fs::file_type::directory},
  };
  // A device node needs root to be made; /dev/null's numbers.
  if (::geteuid() == 0) {
    all.push_back({"null device", "a character device",
                   [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
                   fs::file_type::character});
  }
  return all;
}

// One way of writing: its tool's parameters for a path.
struct Way {
  std::string name;
  bool multi_edit;
  json::Json params;  // without the path
};

std::vector<Way> ways() {
  return {
      {"write_file", false, {{"content", "new\n"}}},
      {"write_file not atomic", false, {{"content", "new\n"}, {"atomic", false}}},
      {"write_file append", false, {{"content", "new\n"}, {"append", true}}},
      {"write_file with backup", false, {{"content", "new\n"}, {"backup", true}}},
      {"write_file gbk", false, {{"content", "new\n"}, {"encoding", "gbk"}}},
      {"multi_edit", true, {{"edits", one_edit("old", "new")}}},
      {"multi_edit with backup", true, {{"edits", one_edit("old", "new")}, {"backup", true}}},
      {"multi_edit creating", true, {{"edits", one_edit("", "new")}, {"create_if_not_exists", true}}},
  };
}

class WriteRulesTest : public FileToolsTest {
 protected:
  std::shared_ptr<WriteFileTool> write_tool = create_write_file_tool(wd());
  std::shared_ptr<MultiEditTool> edit_tool = create_multi_edit_tool(wd());

  const Tool& tool_of(const Way& way) const {
    return way.multi_edit ? static_cast<const Tool&>(*edit_tool) : *write_tool;
  }
  Result<ToolResult> run_way(const Way& way, const std::string& path) const {
    json::Json params = way.params;
    params[way.multi_edit ? "file_path" : "path"] = path;
    return run_bounded(tool_of(way), params);
  }
};

// Every way of writing × every kind of special file, named directly inside
// the working directory, through a link inside it, and outside it: refused
// with the same words, and the special file (and the link) is still there,
// of its kind.
TEST_F(WriteRulesTest, EveryWayOfWritingRefusesAndKeepsSpecialFiles) {
  const fs::path outside = work().parent_path() / "outside";
  fs::create_directories(outside);
  int n = 0;
  for (const Special& special : specials()) {
    for (const Way& way : ways()) {
      for (const std::string where : {"inside", "through a link", "outside"}) {
        SCOPED_TRACE(fmt::format("{} at a {} {}", way.name, special.name, where));
        const fs::path folder =
            (where == std::string("outside") ? outside : work()) / fmt::format("c{}", n++);
        fs::create_directories(folder);
        const fs::path node = folder / "node";
        ASSERT_TRUE(special.make(node));
        fs::path named = node;
        if (where == std::string("through a link")) {
          named = folder / "link";
          fs::create_symlink("node", named);
        }
        auto result = run_way(way, named.string());
        ASSERT_FALSE(result.has_value()) << (result ? result->content : "");
        // (The path is shown as the validator resolved it, the link followed.)
        EXPECT_EQ(
            result.error().message(),
            fmt::format("{} is {}, not a regular file; only regular files are written: it was left as it is",
                        node.string(), special.kind_text));
        EXPECT_EQ(fs::symlink_status(node).type(), special.type);
        if (named != node) {
          EXPECT_TRUE(fs::is_symlink(named));
        }
        EXPECT_EQ(temp_files(folder), std::set<std::string>{});
        EXPECT_FALSE(fs::exists(folder / "node.bak"));
      }
    }
  }
}

// A backup name that holds a special file is refused alike and kept; the
// file itself is not written.
TEST_F(WriteRulesTest, ABackupNameHoldingASpecialFileIsRefusedAndKept) {
  for (const Special& special : specials()) {
    for (const Way& way : ways()) {
      if (!way.params.contains("backup")) continue;
      SCOPED_TRACE(fmt::format("{} with a {} as backup", way.name, special.name));
      const fs::path folder = work() / fmt::format("{}-{}", special.name, way.name);
      fs::create_directories(folder);
      torvik::testing::write_file(folder / "f.txt", "old\n");
      ASSERT_TRUE(special.make(folder / "f.txt.bak"));
      auto result = run_way(way, (folder / "f.txt").string());
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(),
                fmt::format("Failed to create backup: {} is {}, not a regular file; only regular files are "
                            "written: it was left as it is",
                            (folder / "f.txt.bak").string(), special.kind_text));
      EXPECT_EQ(fs::symlink_status(folder / "f.txt.bak").type(), special.type);
      EXPECT_EQ(read(folder / "f.txt"), "old\n");
    }
  }
}

// multi_edit on a file with a second hard link while other processes keep
// opening the other link (which breaks the lease multi_edit takes to watch
// the old file): every edit ends, and this process is not ended by the
// lease's signal.
TEST_F(WriteRulesTest, AnotherProgramOpeningTheOtherLinkDoesNotEndTheEditor) {
  const fs::path path = work() / "a.txt";
  const fs::path other = work() / "b.txt";
  std::vector<pid_t> openers;
  for (int i = 0; i < 2; ++i) {
    pid_t child = ::fork();
    if (child == 0) {
      // Ends when its parent does, whichever way.
      for (;;) {
        int fd = ::open(other.c_str(), O_RDONLY);
        if (fd >= 0) ::close(fd);
        if (::getppid() == 1) ::_exit(0);
      }
    }
    openers.push_back(child);
  }
  for (int round = 0; round < 10; ++round) {
    torvik::testing::write_file(path, "old\n");
    fs::remove(other);
    fs::create_hard_link(path, other);
    auto result = edit_tool->execute({{"file_path", path.string()}, {"edits", one_edit("old", "new")}}, {});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(read(path), "new\n");
  }
  for (pid_t child : openers) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}

// The set-up juvo makes at its start, which gives every ending signal a
// handler that puts the terminal back and ends the children with the
// process, and the lease multi_edit takes, in one process, in either order
// (the set-up first, as juvo makes it, or after the first edit): while
// other processes keep opening the file's other link, breaking the lease,
// every edit ends and the lease's signal never ends the process; an ending
// signal (SIGTERM) still does. Each run in a child process of its own,
// whose end the test sees.
TEST_F(WriteRulesTest, TheEndingSignalsSetUpBesideTheLeaseLeaveTheLeaseSignalQuiet) {
  const fs::path path = work() / "a.txt";
  const fs::path other = work() / "b.txt";
  constexpr int kRuns = 6;
  constexpr int kEdits = 12;
  int survived = 0;
  for (const bool set_up_first : {true, false}) {
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(
          fmt::format("{}, run {}", set_up_first ? "set up first" : "set up after the first edit", run));
      std::fflush(nullptr);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto set_up = [] {
          platform::end_children_with_process();
          platform::restore_terminal_when_process_ends(stdin);
        };
        if (set_up_first) set_up();
        std::vector<pid_t> openers;
        for (int i = 0; i < 2; ++i) {
          const pid_t opener = ::fork();
          if (opener == 0) {
            for (;;) {
              const int fd = ::open(other.c_str(), O_RDONLY);
              if (fd >= 0) ::close(fd);
              if (::getppid() == 1) ::_exit(0);
            }
          }
          openers.push_back(opener);
        }
        bool all_edited = true;
        for (int edit = 0; edit < kEdits; ++edit) {
          torvik::testing::write_file(path, "old\n");
          std::error_code ec;
          fs::remove(other, ec);
          fs::create_hard_link(path, other, ec);
          auto result =
              edit_tool->execute({{"file_path", path.string()}, {"edits", one_edit("old", "new")}}, {});
          all_edited = all_edited && result.has_value() && torvik::testing::read_file(path) == "new\n";
          if (edit == 0 && !set_up_first) set_up();
        }
        for (pid_t opener : openers) {
          ::kill(opener, SIGKILL);
          ::waitpid(opener, nullptr, 0);
        }
        if (!all_edited) ::_exit(3);
        ::raise(platform::lease_signal());
        ::raise(SIGTERM);
        ::_exit(4);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
          << (WIFSIGNALED(status) ? fmt::format("ended by {}", strsignal(WTERMSIG(status)))
                                  : fmt::format("exited with {}", WEXITSTATUS(status)));
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) ++survived;
    }
  }
  std::printf("runs whose edits all ended, ended by SIGTERM alone: %d of %d\n", survived, 2 * kRuns);
}

// Another program that holds the old file and, right after the rename,
// rewrites it longer from its start (not an append): its bytes are not
// glued after the new text; the new file holds the edit alone and the edit
// is reported as a conflict.
TEST_F(WriteRulesTest, ARewriteOfTheOldFileAfterTheRenameIsAConflictNotCarriedOver) {
  const fs::path path = work() / "doc.txt";
  const std::string original = "first line\nsecond line\n";
  const std::string rewritten = "ANOTHER PROGRAM REWROTE ALL OF IT, LONGER THAN BEFORE\n";
  int conflicts = 0;
  for (int round = 0; round < 6; ++round) {
    torvik::testing::write_file(path, original);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
      int fd = ::open(path.c_str(), O_RDWR);
      struct stat held {};
      ::fstat(fd, &held);
      (void)!::write(ready[1], "r", 1);
      // Waits for the name to lead to another file, then rewrites the old one.
      for (;;) {
        struct stat named {};
        if (::stat(path.c_str(), &named) == 0 && named.st_ino != held.st_ino) break;
      }
      const bool whole =
          ::pwrite(fd, rewritten.data(), rewritten.size(), 0) == static_cast<ssize_t>(rewritten.size());
      ::close(fd);
      ::_exit(whole ? 0 : 1);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    auto result =
        edit_tool->execute({{"file_path", path.string()}, {"edits", one_edit("first", "FIRST")}}, {});
    int status = 0;
    ::waitpid(holder, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Never the two glued together.
    EXPECT_EQ(read(path), "FIRST line\nsecond line\n");
    if (!result) {
      ++conflicts;
      EXPECT_EQ(result.error().message(),
                "Failed to write file: the file changed after it was read: another program changed it while "
                "it was replaced (it was rewritten); the file holds the new text alone, without that change");
    }
  }
  // The rewrite lands while the editor watches the old file.
  EXPECT_GT(conflicts, 0);
}

// A confined file that changed between the read and the write is refused
// for that cause, not as a path outside the working directory.
TEST_F(WriteRulesTest, ARefusalOfAChangedFileSaysSo) {
  const fs::path path = make_file("f.txt", "what is there now\n");
  auto checked = write_tool->check("f.txt");
  ASSERT_TRUE(checked.has_value());
  CheckedTarget target(std::move(*checked));
  ASSERT_TRUE(target.confined());
  auto opened = target.open_read();
  ASSERT_TRUE(opened.has_value());
  auto info = opened->info();
  ASSERT_TRUE(info.has_value());
  const std::string seen = "what was read before\n";
  ReadState state{&*opened, info->identity, info->modified, &seen};
  WholeFileWrite how;
  how.failure_prefix = "Failed to write file: ";
  how.read = &state;
  auto written = write_whole_file(target, "edited\n", how);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(),
            "Failed to write file: the file changed after it was read; nothing was written");
  EXPECT_EQ(read(path), "what is there now\n");
}

// The bound of 256 MiB is on the edited text: an edit whose result is
// exactly the bound goes in, one byte more does not.
TEST_F(WriteRulesTest, TheSizeBoundCountsTheResult) {
  constexpr std::size_t kBound = std::size_t{256} << 20;
  const std::string original(1 << 20, 'x');
  const std::pair<std::string, bool> cases[] = {
      {std::string(256, 'y'), true},   // 1 Mi × 256 = the bound
      {std::string(257, 'y'), false},  // past it
  };
  for (const auto& [replacement, fits] : cases) {
    SCOPED_TRACE(replacement.size());
    auto path = make_file("big.txt", original);
    auto result =
        edit_tool->execute({{"file_path", "big.txt"}, {"edits", one_edit("x", replacement, true)}}, {});
    EXPECT_EQ(result.has_value(), fits) << (result ? "" : result.error().message());
    EXPECT_EQ(fs::file_size(path), fits ? kBound : original.size());
  }
}

}  // namespace
}  // namespace torvik::tools::file
