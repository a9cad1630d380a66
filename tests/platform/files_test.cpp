#include "platform/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "support/temp_home.h"

namespace torvik::platform {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(WriteFileAtomicTest, ReplacesWholeFileOwnerOnlyAndLeavesNoTemporaryFile) {
  testing::TempHome home;
  fs::path file = home.work() / "config.toml";
  testing::write_file(file, "old contents that are longer");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(file, "new", FileAccess::UserOnly));
  EXPECT_EQ(testing::read_file(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);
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

TEST(ProfileFolderTest, ComesFromHome) {
  testing::TempHome home;
  auto folder = profile_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, home.home());
}

}  // namespace
}  // namespace torvik::platform
