#include "skills/embedded_files.h"

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "skills/cheatsheets.h"
#include "skills/skill_meta.h"
#include "skills/skills.h"

namespace torvik::skills {
namespace {

TEST(EmbeddedFilesTest, SkillSetIsSortedAndHoldsTheTenSkills) {
  auto files = embedded_skill_files();
  EXPECT_EQ(files.size(), 27u);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                             [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; }));
  std::map<std::string, int> per_skill;
  for (const auto& f : files) per_skill[std::string(f.path.substr(0, f.path.find('/')))]++;
  const std::map<std::string, int> expected = {
      {"cloudmusic", 2},    {"doc-convert", 3},      {"iqiyi", 2},          {"media-edit", 2},
      {"skill-creator", 8}, {"varnhold-meeting", 2}, {"varnhold-video", 2}, {"windows-photos", 2},
      {"winget", 2},        {"yelk-music", 2},
  };
  EXPECT_EQ(per_skill, expected);
}

TEST(EmbeddedFilesTest, LookupByExactPathAfterBackslashes) {
  auto a = embedded_skill_file("skill-creator/scripts/init_skill.py");
  auto b = embedded_skill_file("skill-creator\\scripts\\init_skill.py");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->data(), b->data());
  EXPECT_FALSE(embedded_skill_file("skill-creator/scripts"));
  EXPECT_FALSE(embedded_skill_file("Winget/SKILL.md"));
  EXPECT_FALSE(embedded_skill_file("/winget/SKILL.md"));
  EXPECT_FALSE(embedded_skill_file(""));
  EXPECT_TRUE(embedded_cheatsheet_file("winget.md"));
  EXPECT_FALSE(embedded_cheatsheet_file("winget"));
}

TEST(EmbeddedFilesTest, MarkersHoldVersionOne) {
  for (const auto& f : embedded_skill_files()) {
    if (!f.path.ends_with("/.juvo_builtin")) continue;
    EXPECT_TRUE(f.bytes == "1" || f.bytes == "1\r\n") << f.path;
    EXPECT_EQ(builtin_skill_version(f.path.substr(0, f.path.find('/'))), "1");
  }
  EXPECT_EQ(builtin_skill_version("not-built-in"), "1");
}

// Every built-in SKILL.md passes the same validation as a user's.
TEST(EmbeddedFilesTest, BuiltinSkillFilesAreValid) {
  for (const auto& f : embedded_skill_files()) {
    if (!f.path.ends_with("/SKILL.md")) continue;
    std::string dir(f.path.substr(0, f.path.find('/')));
    auto parsed = parse_skill_md(f.bytes, dir);
    ASSERT_TRUE(parsed) << f.path << ": " << parsed.error().message();
    EXPECT_FALSE(parsed->body.empty()) << f.path;
    if (dir == "skill-creator") {
      EXPECT_TRUE(parsed->meta.license) << "skill-creator names its license";
    }
  }
}

TEST(EmbeddedFilesTest, BuiltinCheatsheetsCarryTheirKeys) {
  auto files = embedded_cheatsheet_files();
  ASSERT_EQ(files.size(), 5u);
  std::vector<std::string> names, keys;
  for (const auto& f : files) {
    names.emplace_back(f.path);
    auto sheet = parse_cheatsheet(f.bytes);
    ASSERT_TRUE(sheet) << f.path;
    EXPECT_FALSE(sheet->description.empty()) << f.path;
    EXPECT_FALSE(sheet->body.empty()) << f.path;
    keys.push_back(sheet->key);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"doc_convert.md", "git_basic.md", "media_edit.md",
                                             "windows_photos.md", "winget.md"}));
  EXPECT_EQ(keys,
            (std::vector<std::string>{"doc_convert", "git_basic", "media_edit", "windows_photos", "winget"}));
}

}  // namespace
}  // namespace torvik::skills
