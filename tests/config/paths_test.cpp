#include "config/paths.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "config_fixture.h"

namespace torvik::config {
namespace {

namespace fs = std::filesystem;
using testing::ConfigTest;

TEST(ProjectSlug, Table) {
  struct Case {
    const char* dir;
    const char* slug;
  };
  const Case cases[] = {
      {R"(C:\Users\me\work)", "C-Users-me-work"},
      {R"(D:\a--b\c)", "D-a-b-c"},
      {R"(\\server\share\dir)", "server-share-dir"},
      {R"(C:\)", "C"},
      {"C:\\a\\b", "C-a-b"},
      {"C\\a/b", "C-a-b"},  // same folder as C:\a\b
      {"/home/me/work", "home-me-work"},
      {"/", ""},
      {"\\", ""},
      {":", "unknown"},
      {"", "unknown"},
      {".", "."},
      {"a//b::c", "a-bc"},
  };
  for (const auto& c : cases) EXPECT_EQ(project_slug(c.dir), c.slug) << c.dir;
}

TEST_F(ConfigTest, BaseDirectoryIsCreatedUnderTheProfileFolder) {
  ASSERT_FALSE(fs::exists(base()));
  auto dir = user_base_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, base());
  EXPECT_TRUE(fs::is_directory(base()));
  EXPECT_EQ(base_dir().value(), base());
  EXPECT_EQ(env_file_path().value(), base() / ".env");
  EXPECT_EQ(config_toml_path().value(), base() / "config.toml");
  EXPECT_EQ(projects_dir(), base() / "projects");
  EXPECT_FALSE(fs::exists(base() / "projects"));  // projects_dir creates nothing
  // An existing directory is accepted silently.
  EXPECT_TRUE(user_base_dir());
  EXPECT_TRUE(renderer_->calls().empty());
}

TEST_F(ConfigTest, BlockedBaseDirectoryWarnsOnEveryCallAndFallsBack) {
  torvik::testing::write_file(home_.home() / "AppData" / "Local" / "juvo", "not a folder");
  EXPECT_FALSE(user_base_dir());
  auto err = base_dir();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "无法获取用户主目录");
  EXPECT_EQ(config_toml_path().error().message(), "无法获取用户主目录");
  EXPECT_EQ(env_file_path().error().message(), "无法获取用户主目录");
  EXPECT_EQ(scheduled_sessions_dir().error().message(), "无法获取用户主目录");
  EXPECT_EQ(projects_dir(), fs::path("projects"));

  auto calls = renderer_->calls();
  ASSERT_EQ(calls.size(), 6u);  // one warning per resolution
  std::string prefix = "line:警告: 无法创建基础目录 " + base().string() + ": ";
  for (const auto& c : calls) EXPECT_EQ(c.rfind(prefix, 0), 0u) << c;
}

// The session folders are owner-only when made here, whatever the umask;
// folders that exist keep their modes.
TEST_F(ConfigTest, ScheduledSessionsDirIsCreated) {
  torvik::testing::ScopedUmask umask(022);
  auto dir = scheduled_sessions_dir();
  ASSERT_TRUE(dir) << dir.error().to_string();
  EXPECT_EQ(*dir, base() / "sessions" / "scheduled");
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(torvik::testing::permission_bits(base() / "sessions"), 0700u);
  EXPECT_EQ(torvik::testing::permission_bits(*dir), 0700u);
  fs::permissions(*dir, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  ASSERT_TRUE(scheduled_sessions_dir());
  EXPECT_EQ(torvik::testing::permission_bits(*dir), 0750u);
}

TEST_F(ConfigTest, ScheduledSessionsDirCreationFailureNamesThePath) {
  torvik::testing::write_file(base() / "sessions", "file in the way");
  auto dir = scheduled_sessions_dir();
  ASSERT_FALSE(dir);
  std::string want = "无法创建计划任务会话目录 " + (base() / "sessions" / "scheduled").string() + ": ";
  EXPECT_EQ(dir.error().message().rfind(want, 0), 0u) << dir.error().message();
}

TEST_F(ConfigTest, SessionProjectDirFollowsTheWorkingDirectory) {
  torvik::testing::ScopedUmask umask(022);
  auto dir = session_project_dir();
  ASSERT_TRUE(dir) << dir.error().to_string();
  EXPECT_EQ(*dir, base() / "projects" / project_slug(home_.work().string()));
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(torvik::testing::permission_bits(base() / "projects"), 0700u);
  EXPECT_EQ(torvik::testing::permission_bits(*dir), 0700u);
}

TEST_F(ConfigTest, UnreadableWorkingDirectoryUsesTheProjectsFolder) {
  fs::path gone = home_.root() / "gone";
  fs::create_directories(gone);
  fs::current_path(gone);
  fs::remove(gone);
  auto dir = session_project_dir();
  fs::current_path(home_.work());
  ASSERT_TRUE(dir) << dir.error().to_string();
  EXPECT_TRUE(fs::equivalent(*dir, base() / "projects"));
}

TEST_F(ConfigTest, SessionProjectDirCreationErrorIsTheOsError) {
  torvik::testing::write_file(base() / "projects", "file in the way");
  auto dir = session_project_dir();
  ASSERT_FALSE(dir);
  EXPECT_FALSE(dir.error().message().empty());
}

}  // namespace
}  // namespace torvik::config
