#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/file_handle.h"
#include "platform/known_folders.h"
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

TEST(ProfileFolderTest, ComesFromHome) {
  testing::TempHome home;
  auto folder = profile_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, home.home());
}

}  // namespace
}  // namespace torvik::platform
