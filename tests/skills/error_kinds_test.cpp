// The kinds of the skills' errors, and the read failure line that names the
// file once.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "config/debug_format.h"
#include "skills/embedded_files.h"
#include "skills/skill_meta.h"
#include "skills/skills.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace torvik::skills {
namespace {

namespace fs = std::filesystem;
using torvik::testing::write_file;

TEST(SkillErrorKinds, EveryRejectedSkillFileIsInvalid) {
  const char* cases[] = {
      "no front matter",
      "---\nname: x\n",
      "---\n[unclosed\n---\n",
      "---\n- a list\n---\n",
      "---\nname: x\nname: x\ndescription: d\n---\n",
      "---\nname: x\n---\n",
      "---\nname: [1]\ndescription: d\n---\n",
      "---\nname: Other\ndescription: d\n---\n",
      "---\nname: x\ndescription: d\nmetadata: 5\n---\n",
  };
  for (const char* text : cases) {
    auto r = parse_skill_md(text, "x");
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().is(ErrorCode::InvalidArgument)) << text << " -> " << r.error().to_string();
  }
  EXPECT_TRUE(parse_skill_md("---\nname: x\ndescription: d\n---\n", "x"));
}

class InstallErrorKindsTest : public ::testing::Test {
 protected:
  fs::path skills() const { return home_.root() / "skills"; }

  // The embedded paths of one built-in skill.
  static std::vector<std::string_view> files_of(std::string_view name) {
    std::vector<std::string_view> out;
    for (const auto& f : embedded_skill_files()) {
      if (f.path.starts_with(std::string(name) + "/")) out.push_back(f.path);
    }
    return out;
  }

  torvik::testing::TempHome home_;
  torvik::testing::LogCapture log_;
};

TEST_F(InstallErrorKindsTest, LinksAreRefusedAndThingsInTheWayAlreadyExist) {
  const auto files = files_of("doc-convert");
  ASSERT_FALSE(files.empty());
  fs::create_directories(skills());

  fs::create_directories(home_.root() / "elsewhere");
  fs::create_directory_symlink(home_.root() / "elsewhere", skills() / "doc-convert");
  auto linked = install_builtin_skill(skills(), "doc-convert", files, "1");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().is(ErrorCode::Refused)) << linked.error().to_string();
  EXPECT_TRUE(fs::is_empty(home_.root() / "elsewhere"));
  fs::remove(skills() / "doc-convert");

  write_file(skills() / "doc-convert" / "scripts", "in the way");
  auto blocked = install_builtin_skill(skills(), "doc-convert", files, "1");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is(ErrorCode::AlreadyExists)) << blocked.error().to_string();

  const fs::path file_as_dir = home_.root() / "plain";
  write_file(file_as_dir, "not a folder");
  auto no_dir = install_builtin_skill(file_as_dir, "doc-convert", files, "1");
  ASSERT_FALSE(no_dir);
  EXPECT_NE(no_dir.error().os_errno(), 0) << no_dir.error().to_string();
  EXPECT_EQ(no_dir.error().code(), error_code_from_errno(no_dir.error().os_errno()));
  EXPECT_EQ(no_dir.error().message().rfind("无法创建目录 ", 0), 0u) << no_dir.error().message();
}

TEST_F(InstallErrorKindsTest, ReadFailureLineNamesTheFileOnceWithTheCause) {
  const fs::path skill_md = skills() / "latin1" / "SKILL.md";
  write_file(skill_md, "---\nname: latin1\ndescription: caf\xe9\n---\n");
  SkillRegistry registry;
  scan_skills(skills(), registry);
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_TRUE(log_.has_message(log::Level::Warn, "读取 SKILL.md 失败 " + config::debug_path(skill_md) +
                                                     ": stream did not contain valid UTF-8"))
      << log_.text();
}

}  // namespace
}  // namespace torvik::skills
