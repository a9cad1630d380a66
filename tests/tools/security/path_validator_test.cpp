#include "tools/security/path_validator.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "support/temp_home.h"

namespace torvik::tools::security {
namespace {

namespace fs = std::filesystem;

// root/
//   home/            $HOME
//     h.txt
//     to_outside ->  root/outside
//   work/            the tool's working directory
//     docs/notes.txt
//     to_docs ->     docs
//     to_outside ->  root/outside
//     loop ->        loop
//   outside/secret.txt
class PathValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(temp_.root());
    home_ = root_ / "home";
    work_ = root_ / "work";
    testing::write_file(home_ / "h.txt", "h");
    testing::write_file(work_ / "docs" / "notes.txt", "n");
    testing::write_file(root_ / "outside" / "secret.txt", "s");
    fs::create_directory_symlink(root_ / "outside", home_ / "to_outside");
    fs::create_directory_symlink("docs", work_ / "to_docs");
    fs::create_directory_symlink(root_ / "outside", work_ / "to_outside");
    fs::create_symlink("loop", work_ / "loop");
  }

  testing::TempHome temp_;
  fs::path root_, home_, work_;
};

TEST_F(PathValidatorTest, ResolvesAndConfinesPaths) {
  struct Case {
    std::string path;
    std::optional<fs::path> result;  // nullopt: refused as outside the working directory
  };
  const std::vector<Case> cases = {
      {"docs/notes.txt", work_ / "docs/notes.txt"},
      {"./docs/../docs/notes.txt", work_ / "docs/notes.txt"},
      {"docs/new.txt", work_ / "docs/new.txt"},          // does not exist yet
      {"docs/a/b/new.txt", work_ / "docs/a/b/new.txt"},  // nor do its parents
      {"docs/../../work/docs/x", work_ / "docs/x"},      // out and back in
      {"", work_},
      {"to_docs/notes.txt", work_ / "docs/notes.txt"},  // link inside
      {"../outside/secret.txt", std::nullopt},
      {"to_outside/secret.txt", std::nullopt},  // link leading out
      {"to_outside/new.txt", std::nullopt},
      {"missing/../../outside/x", std::nullopt},
      {(root_ / "outside/secret.txt").string(), root_ / "outside/secret.txt"},  // absolute: not confined
      {(work_ / "to_outside/new.txt").string(), root_ / "outside/new.txt"},
      {"/no-such-dir-h7/a/../b.txt", fs::path("/no-such-dir-h7/b.txt")},
      {"$HOME/h.txt", home_ / "h.txt"},  // pass-through folder
      {"%HOME%/new/deep.txt", home_ / "new/deep.txt"},
      {"${HOME}/../work/docs/notes.txt", work_ / "docs/notes.txt"},
      {"../home/h.txt", home_ / "h.txt"},               // relative, but under $HOME
      {"../home/to_outside/secret.txt", std::nullopt},  // judged where the link leads
      {"%NO_SUCH_H7_VAR%/a.txt", work_ / "%NO_SUCH_H7_VAR%/a.txt"},
      // Drive-looking text is a folder "x:" in the working directory here.
      {"x:/../docs/notes.txt", work_ / "docs/notes.txt"},
      {"x:/../../outside/secret.txt", std::nullopt},
      {"C:/../../../../../../../../../etc/hostname", std::nullopt},
      {"x:/../../home/h.txt", home_ / "h.txt"},  // under $HOME
  };
  for (const auto& c : cases) {
    auto result = validate_path(work_, c.path);
    if (c.result) {
      ASSERT_TRUE(result) << c.path << ": " << result.error().to_string();
      EXPECT_EQ(*result, *c.result) << c.path;
    } else {
      ASSERT_FALSE(result) << c.path << " gave " << *result;
      EXPECT_EQ(result.error().message(),
                "Path '" + c.path + "' (expanded: '" + c.path + "') is outside the working directory");
    }
  }
}

TEST_F(PathValidatorTest, OutsideMessageQuotesReceivedAndExpandedPath) {
  platform::env::set("H7_UP", "..");
  auto result = validate_path(work_, "%H7_UP%/outside/secret.txt");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Path '%H7_UP%/outside/secret.txt' (expanded: '../outside/secret.txt') is outside the working "
            "directory");
}

TEST_F(PathValidatorTest, ReportsResolutionFailures) {
  auto looped = validate_path(work_, "loop/x.txt");
  ASSERT_FALSE(looped);
  EXPECT_TRUE(looped.error().message().starts_with("Failed to canonicalize path: "))
      << looped.error().message();

  auto no_work = validate_path(root_ / "missing-work", "a.txt");
  ASSERT_FALSE(no_work);
  EXPECT_TRUE(no_work.error().message().starts_with("Failed to canonicalize working directory: "))
      << no_work.error().message();
}

TEST_F(PathValidatorTest, APassThroughFolderAtTheRootIsIgnored) {
  fs::create_directory_symlink("/", root_ / "to_root");
  for (const fs::path& home : {fs::path("/"), fs::path("//"), root_ / "to_root"}) {
    platform::env::set("HOME", home.string());
    auto result = validate_path(work_, "../outside/secret.txt");
    EXPECT_FALSE(result) << home << " gave " << *result;
    auto absolute = validate_path(work_, (root_ / "outside/secret.txt").string());
    EXPECT_TRUE(absolute) << home;
  }
}

TEST_F(PathValidatorTest, PassThroughFolderIsResolvedToo) {
  // $HOME given through a link still lets its files through.
  fs::create_directory_symlink(home_, root_ / "home_link");
  platform::env::set("HOME", (root_ / "home_link").string());
  auto result = validate_path(work_, "../home/h.txt");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, home_ / "h.txt");
}

TEST_F(PathValidatorTest, RefusesPathsHoldingANul) {
  // The file system would stop at the NUL while messages show the whole text.
  struct Case {
    std::string path;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {std::string("a.txt\0.md", 9), "a.txt\\0.md"},
      {std::string("docs/notes.txt\0", 15), "docs/notes.txt\\0"},
      {std::string("\0", 1), "\\0"},
      {std::string("$HOME/h.txt\0x", 13), "$HOME/h.txt\\0x"},
      {(root_ / "outside/a").string() + std::string("\0b", 2), (root_ / "outside/a").string() + "\\0b"},
  };
  for (const auto& c : cases) {
    auto result = validate_path(work_, c.path);
    ASSERT_FALSE(result) << c.shown << " gave " << *result;
    EXPECT_EQ(result.error().code(), ErrorCode::Refused) << c.shown;
    EXPECT_EQ(result.error().message(), "Path contains a NUL character: '" + c.shown + "'");
  }
}

TEST_F(PathValidatorTest, TheVerdictNamesTheFolderThePathWasConfinedTo) {
  struct Case {
    std::string path;
    fs::path folder;  // empty: accepted outside the folders
    fs::path below;
  };
  const std::vector<Case> cases = {
      {"docs/notes.txt", work_, "docs/notes.txt"},
      {"to_docs/new.txt", work_, "docs/new.txt"},
      {"docs/a/b/new.txt", work_, "docs/a/b/new.txt"},
      {"", work_, ""},
      {"x:/../docs/notes.txt", work_, "docs/notes.txt"},
      {"../home/h.txt", home_, "h.txt"},  // relative, let through as under $HOME
      {"$HOME/new/deep.txt", home_, "new/deep.txt"},
      {(work_ / "docs/notes.txt").string(), {}, {}},  // absolute: not confined
      {(root_ / "outside/secret.txt").string(), {}, {}},
  };
  for (const auto& c : cases) {
    auto checked = check_path(work_, c.path);
    ASSERT_TRUE(checked) << c.path << ": " << checked.error().to_string();
    EXPECT_EQ(checked->path, validate_path(work_, c.path).value()) << c.path;
    EXPECT_EQ(checked->folder, c.folder) << c.path;
    EXPECT_EQ(checked->below, c.below) << c.path;
    EXPECT_EQ(checked->confined(), !c.folder.empty()) << c.path;
  }
}

TEST_F(PathValidatorTest, AnUnconfinedVerdictRecordsWhatWasJudged) {
  auto existing = check_path(work_, (root_ / "outside/secret.txt").string());
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing->identity, platform::file_identity(root_ / "outside/secret.txt").value());
  EXPECT_EQ(existing->parent_identity, platform::file_identity(root_ / "outside").value());

  auto fresh = check_path(work_, (root_ / "outside/new.txt").string());
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->identity.has_value());
  EXPECT_EQ(fresh->parent_identity, platform::file_identity(root_ / "outside").value());

  auto nowhere = check_path(work_, "/no-such-dir-h7/b.txt");
  ASSERT_TRUE(nowhere);
  EXPECT_FALSE(nowhere->identity || nowhere->parent_identity);

  platform::env::set("H7_UP", "..");
  auto relative = check_path(work_, "docs/%H7_UP%/docs/notes.txt");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->outside_error().message(),
            "Path 'docs/%H7_UP%/docs/notes.txt' (expanded: 'docs/../docs/notes.txt') is outside the working "
            "directory");
  EXPECT_EQ(relative->outside_error().code(), ErrorCode::Refused);
}

TEST_F(PathValidatorTest, ResolvedOutsideFollowsLinksThatLeaveTheWorkingDirectory) {
  fs::create_directory_symlink("/", work_ / "slash_link");
  fs::create_symlink(root_ / "outside" / "absent", work_ / "dangling");
  struct Case {
    std::string path;
    std::optional<fs::path> resolved;
  };
  const std::vector<Case> cases = {
      {"to_outside/secret.txt", root_ / "outside/secret.txt"},
      {"to_outside/new/deep.txt", root_ / "outside/new/deep.txt"},  // the rest need not exist
      {"slash_link/etc/cron.d/x", fs::path("/etc/cron.d/x")},
      {(work_ / "slash_link/etc/passwd").string(), fs::path("/etc/passwd")},
      {"./docs/../slash_link/usr", fs::path("/usr")},
      {"dangling", root_ / "outside/absent"},
      {"to_docs/notes.txt", std::nullopt},  // a link that stays inside
      {"docs/notes.txt", std::nullopt},     // no link at all
      {"docs/new.txt", std::nullopt},
      {"../outside/secret.txt", std::nullopt},  // out by "..", not by a link
      {(root_ / "outside/secret.txt").string(), std::nullopt},
      {"loop/x", std::nullopt},  // cannot be resolved
      {std::string("to_outside\0x", 12), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolved_outside(work_, c.path), c.resolved) << c.path;
  }
}

}  // namespace
}  // namespace torvik::tools::security
