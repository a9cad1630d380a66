#include "config/paths.h"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "utils/hash.h"
#include "utils/text.h"

#include <optional>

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

// A path of `bytes` bytes: "/" and then components of 40 'a's, the last
// filled up with `fill`.
std::string path_of_length(std::size_t bytes, char fill = 'a') {
  std::string path;
  while (path.size() + 41 < bytes) path += "/" + std::string(40, 'a');
  path += "/";
  path += std::string(bytes - path.size(), fill);
  return path;
}

// The session folder's name: the slug wherever it fits in one file name and
// the path is UTF-8, else a name that fits and tells the path apart from
// every other; the same path always gives the same name.
TEST(SessionFolderName, Table) {
  const std::string digest_of_ff = utils::sha256_hex("/a\xff");
  struct Case {
    std::string path;
    bool as_slug;  // the name is project_slug of the path
  };
  std::vector<Case> cases = {
      {"/home/me/work", true},
      {"/", true},
      {".", true},
      {"/home/\xe4\xbd\xa0\xe5\xa5\xbd", true},  // 你好
      {path_of_length(250), true},
      {path_of_length(255), true},
      {path_of_length(256), true},  // the leading '/' is dropped from the slug
      {path_of_length(257), false},
      {path_of_length(257, 'b'), false},
      {path_of_length(300), false},
      {path_of_length(5000), false},
      {"/" + std::string(300, '-') + "x", true},  // dashes collapse: the slug is short
      {"/a/" + std::string(85, '\x01') + "\xe4\xbd\xa0" + std::string(200, 'z'), false},
      {"/a\xff", false},
      {"/a\xfe", false},
      {"/a\xef\xbf\xbd", true},  // the U+FFFD that "/a\xff" reads as
      {"/a/\xff\xff\xff", false},
      {"/a/\xff", false},
      {"/\xff", false},
      {std::string("/a\xc0\x80"), false},  // an overlong NUL
      {"/" + std::string(300, 'x') + "\xff", false},
  };
  // Paths of up to 254 characters after the first '/', each a long folder
  // of its own, at every length around the limit.
  for (std::size_t n = 240; n <= 270; ++n) cases.push_back({path_of_length(n, 'q'), n <= 256});
  // A multi-byte character lying across the cut.
  for (std::size_t pad = 0; pad < 4; ++pad) {
    std::string path = "/" + std::string(185 + pad, 'p');
    for (int i = 0; i < 40; ++i) path += "\xe4\xbd\xa0";
    cases.push_back({path, false});
  }

  std::map<std::string, std::string> owner;  // name -> the path that has it
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.path.substr(0, 60)) + " of " + std::to_string(c.path.size()));
    const std::string name = session_folder_name(c.path);
    EXPECT_EQ(name, session_folder_name(c.path));
    EXPECT_LE(name.size(), kMaxFolderNameBytes);
    EXPECT_TRUE(text::is_valid_utf8(name));
    EXPECT_EQ(name.find('/'), std::string::npos);
    if (c.as_slug) {
      EXPECT_EQ(name, project_slug(c.path));
    } else {
      EXPECT_NE(name, project_slug(text::utf8_lossy(c.path)));
      const std::string digest = utils::sha256_hex(c.path);
      ASSERT_GE(name.size(), digest.size());
      EXPECT_EQ(name.substr(name.size() - digest.size()), digest);
      // What stands before the digest is the slug's beginning.
      const std::string kept = name.substr(0, name.size() - digest.size());
      const std::string slug = project_slug(text::utf8_lossy(c.path));
      EXPECT_EQ(slug.rfind(kept.empty() ? kept : kept.substr(0, kept.size() - 1), 0), 0u);
    }
    auto [it, fresh] = owner.emplace(name, c.path);
    EXPECT_TRUE(fresh || it->second == c.path) << "shared with another path";
  }
  EXPECT_EQ(session_folder_name("/a\xff"), "a\xef\xbf\xbd-" + digest_of_ff);
}

// The name a folder's sessions were kept under before names took the
// path's digest: only paths whose name changed and whose earlier name fit
// in a file name have one.
TEST(SessionFolderNames, TheEarlierNameIsTheSlugOfAPathThatIsNotUtf8) {
  const std::string long_name(300, 'L');
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> earlier;
  };
  const Case cases[] = {
      {"UTF-8, fits", "/home/u/项目", std::nullopt},
      {"not UTF-8", "/a\xff", std::string("a\xef\xbf\xbd")},
      {"UTF-8, too long for one name", "/" + long_name, std::nullopt},
      {"not UTF-8 and too long", "/" + long_name + "\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(earlier_session_folder_name(c.path), c.earlier);
  }
}

// A working folder whose slug is over one file name's length, and one whose
// path is not UTF-8, each get a folder of their own that the system takes.
TEST_F(ConfigTest, SessionProjectDirOfLongAndNonUtf8Paths) {
  std::string long_name(200, 'L');
  const std::vector<fs::path> folders = {
      home_.work() / long_name / long_name,
      home_.work() / long_name / (long_name + "2"),
      home_.work() / "x\xff",
      home_.work() / "x\xfe",
  };
  std::set<fs::path> made;
  for (const fs::path& folder : folders) {
    fs::create_directories(folder);
    fs::current_path(folder);
    auto dir = session_project_dir();
    fs::current_path(home_.work());
    ASSERT_TRUE(dir) << dir.error().to_string();
    EXPECT_EQ(*dir, base() / "projects" / session_folder_name(folder.native()));
    EXPECT_TRUE(fs::is_directory(*dir));
    made.insert(*dir);
  }
  EXPECT_EQ(made.size(), folders.size());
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
  EXPECT_EQ(*dir, base() / "projects" / session_folder_name(home_.work().string()));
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
