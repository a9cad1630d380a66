#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/file_handle.h"
#include "platform/known_folders.h"
#include "support/process_mark.h"
#include "support/temp_home.h"

namespace torvik::platform {
namespace {

namespace fs = std::filesystem;

TEST(WriteFileAtomicTest, ReplacesWholeFileOwnerOnlyAndLeavesNoTemporaryFile) {
  testing::TempHome home;
  fs::path file = home.work() / "config.toml";
  testing::write_file(file, "old contents that are longer");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(file, "new", FileAccess::UserOnly));
  EXPECT_EQ(testing::read_file(file), "new");
  EXPECT_EQ(testing::permission_bits(file), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(home.work()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomicTest, ReplacesASymbolicLinkWithoutWritingThroughIt) {
  testing::TempHome home;
  fs::path target = home.home() / "elsewhere.txt";
  testing::write_file(target, "old");
  fs::path link = home.work() / "config.toml";
  fs::create_symlink(target, link);
  ASSERT_TRUE(write_file_atomic(link, "new", FileAccess::UserOnly));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(testing::read_file(link), "new");
  EXPECT_EQ(testing::read_file(target), "old");
}

TEST(WriteFileAtomicTest, MissingFolderIsAnError) {
  testing::TempHome home;
  auto status = write_file_atomic(home.work() / "missing" / "f", "x");
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("cannot create"), std::string::npos);
}

TEST(AppendToFileTest, CreatesTheFileThenAppendsWholeBuffers) {
  testing::TempHome home;
  fs::path file = home.work() / "log.jsonl";
  const std::string big(1 << 20, 'x');
  ASSERT_TRUE(append_to_file(file, "first\n"));
  ASSERT_TRUE(append_to_file(file, big));
  ASSERT_TRUE(append_to_file(file, ""));
  ASSERT_TRUE(append_to_file(file, "\nlast\n"));
  EXPECT_EQ(testing::read_file(file), "first\n" + big + "\nlast\n");

  auto status = append_to_file(home.work() / "missing" / "f", "x");
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("cannot open"), std::string::npos);
}

// Under a umask that lets others read, UserOnly still creates owner-only
// files and folders, and leaves the modes of existing ones alone.
TEST(UserOnlyFilesTest, NewFilesAndFoldersAreOwnerOnlyExistingOnesKeepTheirModes) {
  testing::TempHome home;
  testing::ScopedUmask umask(022);
  const fs::path existing = home.work() / "existing";
  ASSERT_TRUE(create_folders(existing));
  EXPECT_EQ(testing::permission_bits(existing), 0755u);

  const fs::path deep = existing / "a" / "b";
  ASSERT_TRUE(create_folders(deep, FileAccess::UserOnly));
  EXPECT_EQ(testing::permission_bits(existing), 0755u);
  EXPECT_EQ(testing::permission_bits(existing / "a"), 0700u);
  EXPECT_EQ(testing::permission_bits(deep), 0700u);
  ASSERT_TRUE(create_folders(deep, FileAccess::UserOnly));  // already there

  ASSERT_TRUE(append_to_file(deep / "new.jsonl", "x\n", FileAccess::UserOnly));
  EXPECT_EQ(testing::permission_bits(deep / "new.jsonl"), 0600u);
  ASSERT_TRUE(append_to_file(existing / "old.jsonl", "x\n"));
  EXPECT_EQ(testing::permission_bits(existing / "old.jsonl"), 0644u);
  ASSERT_TRUE(append_to_file(existing / "old.jsonl", "y\n", FileAccess::UserOnly));
  EXPECT_EQ(testing::permission_bits(existing / "old.jsonl"), 0644u);
  EXPECT_EQ(testing::read_file(existing / "old.jsonl"), "x\ny\n");

  // A file in the way is an error with the OS's number and text.
  testing::write_file(home.work() / "file", "in the way");
  auto blocked = create_folders(home.work() / "file" / "sub", FileAccess::UserOnly);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().os_errno(), ENOTDIR);
  EXPECT_EQ(blocked.error().message(), std::strerror(ENOTDIR));
}

// Whether a file is open elsewhere is told by a lease taken and given back;
// another process opening the file while the lease is held makes the
// kernel send this process the lease signal, which must not end it. In a
// child process, whose end the test sees: it asks again and again while
// another process keeps opening the file under a second name, and then
// gets the signal once more for certain.
TEST(OpenedElsewhereTest, TheLeaseSignalNeverEndsTheProcess) {
  testing::TempHome home;
  const fs::path file = home.work() / "f.txt";
  const fs::path other = home.work() / "g.txt";
  testing::write_file(file, "x");
  fs::create_hard_link(file, other);
  pid_t child = ::fork();
  if (child == 0) {
    pid_t opener = ::fork();
    if (opener == 0) {
      for (;;) {
        int fd = ::open(other.c_str(), O_RDONLY);
        if (fd >= 0) ::close(fd);
        if (::getppid() == 1) ::_exit(0);
      }
    }
    auto opened = File::open_read(file);
    if (!opened) ::_exit(2);
    int answered = 0;
    for (int i = 0; i < 20000; ++i) answered += opened->opened_elsewhere().has_value() ? 1 : 0;
    ::kill(opener, SIGKILL);
    ::waitpid(opener, nullptr, 0);
    auto alone = opened->opened_elsewhere();
    ::raise(SIGIO);
    ::_exit(answered == 20000 && alone && !*alone ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by " << strsignal(WTERMSIG(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A mark of the same form that names another process: another start time,
// or the same start time in another boot.
std::string other_start(const std::string& mark) { return testing::mark_of_another_start(mark); }
std::string other_boot(const std::string& mark) { return "x" + mark.substr(1); }

// `sleep` started under a name with spaces and parentheses, so that its
// stat line's command name holds ") (".
class OddlyNamedSleeper {
 public:
  explicit OddlyNamedSleeper(const fs::path& folder) {
    const fs::path program = folder / "a) b (c";
    fs::create_symlink("/bin/sleep", program);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(program.c_str(), program.c_str(), "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until it runs as that name.
    for (int i = 0; i < 6000; ++i) {
      std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "a) b (c") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~OddlyNamedSleeper() { end(); }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Whether a process id still names the process a mark was taken from: this
// process, a living other one, one that has ended; the mark its own, one of
// another start or boot, or none (where the id alone decides).
TEST(SameProcessTest, TheMarkTellsAProcessFromAnotherGivenItsId) {
  testing::TempHome home;
  const std::string own = current_process_mark();
  ASSERT_EQ(own, testing::proc_process_mark(::getpid()));
  OddlyNamedSleeper other(home.work());
  ASSERT_GT(other.pid(), 0);
  const std::string theirs = testing::proc_process_mark(other.pid());
  ASSERT_NE(theirs, own);
  const auto self = current_process_id();
  const auto living = static_cast<std::uint32_t>(other.pid());
  struct Case {
    const char* name;
    std::uint32_t pid;
    std::string mark;
    bool same;
  };
  const Case cases[] = {
      {"this process, its mark", self, own, true},
      {"this process, a mark of another start", self, other_start(own), false},
      {"this process, a mark of another boot", self, other_boot(own), false},
      {"this process, no mark", self, "", true},
      {"a living process, its mark", living, theirs, true},
      {"a living process, this process's mark", living, own, false},
      {"a living process, a mark of another start", living, other_start(theirs), false},
      {"a living process, no mark", living, "", true},
      {"no process", 0, "", false},
      // Numbered in another namespace, an id tells nothing here: whatever
      // holds it (or nothing), the process cannot be told gone.
      {"this process's id, a mark of another namespace", self, testing::mark_in_another_namespace(own), true},
      {"no process, a mark of another namespace", 0, testing::mark_in_another_namespace(own), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_same_process(c.pid, c.mark), c.same);
  }
  other.end();
  EXPECT_FALSE(is_same_process(living, theirs));
  EXPECT_FALSE(is_same_process(living, ""));
  EXPECT_TRUE(is_same_process(living, testing::mark_in_another_namespace(theirs)));
}

TEST(ProfileFolderTest, ComesFromHome) {
  testing::TempHome home;
  auto folder = profile_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, home.home());
}

}  // namespace
}  // namespace torvik::platform
