#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "skills/cheatsheets.h"
#include "skills/embedded_files.h"
#include "skills/skills.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace torvik::skills {
namespace {

namespace fs = std::filesystem;
using torvik::testing::LogCapture;
using torvik::testing::read_file;
using torvik::testing::write_file;

const std::set<std::string> kBuiltinNames = {
    "cloudmusic",       "doc-convert",    "iqiyi",          "media-edit", "skill-creator",
    "varnhold-meeting", "varnhold-video", "windows-photos", "winget",     "yelk-music"};

std::string embedded(std::string_view path) { return std::string(*embedded_skill_file(path)); }

class SkillsReleaseTest : public ::testing::Test {
 protected:
  fs::path base() const { return home_.root() / "base"; }
  fs::path skills() const { return base() / "skills"; }
  fs::path outside() const { return home_.root() / "outside"; }

  std::unique_ptr<SkillRegistry> load() { return load_skills_at(base()); }

  torvik::testing::TempHome home_;
  LogCapture log_;
};

TEST_F(SkillsReleaseTest, FirstStartReleasesEveryBuiltinSkill) {
  auto registry = load();

  for (const auto& f : embedded_skill_files()) {
    fs::path on_disk = skills() / fs::path(std::string(f.path));
    if (f.path.ends_with("/.juvo_builtin")) {
      EXPECT_EQ(read_file(on_disk), "1\n") << f.path;
    } else {
      EXPECT_EQ(read_file(on_disk), f.bytes) << f.path;
    }
  }
  auto infos = registry->infos();
  ASSERT_EQ(infos.size(), kBuiltinNames.size());
  std::set<std::string> names;
  for (const auto& info : infos) {
    names.insert(info.name);
    EXPECT_EQ(info.source, "builtin");
    EXPECT_EQ(fs::path(info.path), skills() / info.name / "SKILL.md");
  }
  EXPECT_EQ(names, kBuiltinNames);
  EXPECT_EQ(log_.matching("已释放内置 Skill '").size(), kBuiltinNames.size());
  for (const auto& line : log_.lines()) EXPECT_EQ(line.target, "torvik::core::skills");
}

TEST_F(SkillsReleaseTest, SecondStartKeepsUnchangedCopies) {
  load();
  write_file(skills() / "winget" / "my_notes.md", "用户笔记");
  const auto before = fs::last_write_time(skills() / "winget" / "SKILL.md");
  LogCapture second;
  auto registry = load();
  EXPECT_FALSE(second.has("清理旧内置 Skill"));
  EXPECT_FALSE(second.has("已释放内置 Skill"));
  EXPECT_EQ(fs::last_write_time(skills() / "winget" / "SKILL.md"), before);
  EXPECT_EQ(read_file(skills() / "winget" / "my_notes.md"), "用户笔记");
  EXPECT_EQ(registry->size(), kBuiltinNames.size());
}

TEST_F(SkillsReleaseTest, EditsAreReplacedUnlessTheSizeIsKept) {
  load();
  const std::string original = embedded("winget/SKILL.md");
  write_file(skills() / "winget" / "SKILL.md", original + "多写一行\n");
  std::string same_size = embedded("iqiyi/SKILL.md");
  same_size.back() = '!';  // last byte was a line feed
  write_file(skills() / "iqiyi" / "SKILL.md", same_size);

  LogCapture second;
  load();
  EXPECT_EQ(read_file(skills() / "winget" / "SKILL.md"), original);
  EXPECT_TRUE(second.has("已更新内置 Skill 'winget'"));
  EXPECT_EQ(read_file(skills() / "iqiyi" / "SKILL.md"), same_size);
  EXPECT_EQ(second.matching("清理旧内置 Skill").size(), 1u);
}

TEST_F(SkillsReleaseTest, OtherMarkerVersionOrMissingFileRefreshes) {
  load();
  write_file(skills() / "media-edit" / ".juvo_builtin", "2");
  fs::remove(skills() / "doc-convert" / "scripts" / "install_deps.ps1");

  LogCapture second;
  load();
  EXPECT_EQ(read_file(skills() / "media-edit" / ".juvo_builtin"), "1\n");
  EXPECT_EQ(read_file(skills() / "doc-convert" / "scripts" / "install_deps.ps1"),
            embedded("doc-convert/scripts/install_deps.ps1"));
  EXPECT_TRUE(second.has("已更新内置 Skill 'media-edit'"));
  EXPECT_TRUE(second.has("已更新内置 Skill 'doc-convert'"));
  EXPECT_EQ(second.matching("清理旧内置 Skill").size(), 2u);
}

TEST_F(SkillsReleaseTest, RefreshKeepsFilesTheUserAdded) {
  load();
  write_file(skills() / "skill-creator" / "SKILL.md", "changed");
  write_file(skills() / "skill-creator" / "my.txt", "mine");
  write_file(skills() / "skill-creator" / "scripts" / "my_tool.py", "print(1)");
  write_file(skills() / "skill-creator" / "assets" / "logo.png", "png");

  load();
  EXPECT_EQ(read_file(skills() / "skill-creator" / "SKILL.md"), embedded("skill-creator/SKILL.md"));
  EXPECT_EQ(read_file(skills() / "skill-creator" / "my.txt"), "mine");
  EXPECT_EQ(read_file(skills() / "skill-creator" / "scripts" / "my_tool.py"), "print(1)");
  EXPECT_EQ(read_file(skills() / "skill-creator" / "assets" / "logo.png"), "png");
  EXPECT_EQ(read_file(skills() / "skill-creator" / "scripts" / "init_skill.py"),
            embedded("skill-creator/scripts/init_skill.py"));
}

TEST_F(SkillsReleaseTest, UserFolderWithBuiltinNameIsKeptAndNotReleased) {
  write_file(skills() / "winget" / "SKILL.md",
             "---\nname: winget\ndescription: 我自己的 winget 说明\n---\n正文");

  auto registry = load();
  EXPECT_FALSE(fs::exists(skills() / "winget" / ".juvo_builtin"));
  auto winget = registry->find("winget");
  ASSERT_TRUE(winget);
  EXPECT_TRUE(winget->is_user);
  EXPECT_EQ(winget->meta.description, "我自己的 winget 说明");
  EXPECT_EQ(skill_info_from_entry(*winget).source, "user");
  EXPECT_FALSE(log_.has("已释放内置 Skill 'winget'"));
  EXPECT_EQ(registry->size(), kBuiltinNames.size());

  // Deleting the marker turns a built-in copy into the user's skill.
  fs::remove(skills() / "iqiyi" / ".juvo_builtin");
  write_file(skills() / "iqiyi" / "SKILL.md", "---\nname: iqiyi\ndescription: 改过\n---\n");
  registry = load();
  EXPECT_EQ(registry->find("iqiyi")->meta.description, "改过");
  EXPECT_TRUE(registry->find("iqiyi")->is_user);
}

TEST_F(SkillsReleaseTest, RetiredBuiltinLosesOnlyItsMarkerAndSkillFile) {
  // Only the files the program wrote: the folder goes away entirely.
  write_file(skills() / "old-skill" / ".juvo_builtin", "1\n");
  write_file(skills() / "old-skill" / "SKILL.md", "---\nname: old-skill\ndescription: 旧\n---\n");
  // Anything else stays, even at a path a current built-in skill embeds.
  write_file(skills() / "gone" / ".juvo_builtin", "1\n");
  write_file(skills() / "gone" / "SKILL.md", "---\nname: gone\ndescription: 旧\n---\n");
  write_file(skills() / "gone" / "references" / "workflows.md", "my workflows");
  write_file(skills() / "gone" / "notes" / "mine.txt", "mine");

  auto registry = load();
  EXPECT_FALSE(fs::exists(skills() / "old-skill"));
  EXPECT_FALSE(fs::exists(skills() / "gone" / ".juvo_builtin"));
  EXPECT_FALSE(fs::exists(skills() / "gone" / "SKILL.md"));
  EXPECT_EQ(read_file(skills() / "gone" / "references" / "workflows.md"), "my workflows");
  EXPECT_EQ(read_file(skills() / "gone" / "notes" / "mine.txt"), "mine");
  EXPECT_FALSE(registry->find("old-skill"));
  EXPECT_FALSE(registry->find("gone"));
  EXPECT_TRUE(log_.has("删除已移除内置 Skill"));
}

TEST_F(SkillsReleaseTest, SymbolicLinksAreNeverFollowed) {
  load();
  // Targets outside the skills folder that must survive untouched.
  write_file(outside() / "precious.md", "---\nname: winget\ndescription: 我的\n---\n");
  write_file(outside() / "scripts" / "install_deps.ps1", "outside script");
  write_file(outside() / "linked-skill" / ".juvo_builtin", "1\n");
  write_file(outside() / "linked-skill" / "SKILL.md", "---\nname: old-linked\ndescription: 链接\n---\n");
  write_file(outside() / "refs" / "workflows.md", "outside refs");

  // A built-in SKILL.md replaced by a link, and a built-in subfolder replaced
  // by a link: the links give way to the built-in files, their targets stay.
  fs::remove(skills() / "winget" / "SKILL.md");
  fs::create_symlink(outside() / "precious.md", skills() / "winget" / "SKILL.md");
  write_file(skills() / "winget" / ".juvo_builtin", "0\n");
  fs::remove_all(skills() / "doc-convert" / "scripts");
  fs::create_directory_symlink(outside() / "scripts", skills() / "doc-convert" / "scripts");
  write_file(skills() / "doc-convert" / "SKILL.md", "changed");
  // A linked folder with a marker and a retired name: left alone.
  fs::create_directory_symlink(outside() / "linked-skill", skills() / "old-linked");
  // A retired folder whose subfolder is a link: nothing behind the link goes.
  write_file(skills() / "retired" / ".juvo_builtin", "1\n");
  fs::create_directory_symlink(outside() / "refs", skills() / "retired" / "references");

  LogCapture second;
  load();
  EXPECT_EQ(read_file(outside() / "precious.md"), "---\nname: winget\ndescription: 我的\n---\n");
  EXPECT_EQ(read_file(outside() / "scripts" / "install_deps.ps1"), "outside script");
  EXPECT_EQ(read_file(outside() / "linked-skill" / ".juvo_builtin"), "1\n");
  EXPECT_TRUE(fs::exists(outside() / "linked-skill" / "SKILL.md"));
  EXPECT_EQ(read_file(outside() / "refs" / "workflows.md"), "outside refs");

  EXPECT_FALSE(fs::is_symlink(skills() / "winget" / "SKILL.md"));
  EXPECT_EQ(read_file(skills() / "winget" / "SKILL.md"), embedded("winget/SKILL.md"));
  EXPECT_EQ(read_file(skills() / "winget" / ".juvo_builtin"), "1\n");
  EXPECT_FALSE(fs::is_symlink(skills() / "doc-convert" / "scripts"));
  EXPECT_EQ(read_file(skills() / "doc-convert" / "scripts" / "install_deps.ps1"),
            embedded("doc-convert/scripts/install_deps.ps1"));
  EXPECT_EQ(read_file(skills() / "doc-convert" / "SKILL.md"), embedded("doc-convert/SKILL.md"));
  EXPECT_TRUE(second.has("已更新内置 Skill 'winget'"));
  EXPECT_TRUE(second.has("已更新内置 Skill 'doc-convert'"));
  EXPECT_TRUE(fs::is_symlink(skills() / "old-linked"));
  EXPECT_FALSE(fs::exists(skills() / "retired" / ".juvo_builtin"));
  EXPECT_TRUE(fs::is_symlink(skills() / "retired" / "references"));

  // Every built-in file is back in place: nothing to refresh.
  LogCapture third;
  load();
  EXPECT_FALSE(third.has("清理旧内置 Skill"));
}

// A link in place of a built-in file (the marker included) or of a folder on
// its way, whatever the marker's version: the refresh removes the link
// itself, writes the built-in file and says so; the link's target stays.
TEST_F(SkillsReleaseTest, LinksInPlaceOfBuiltinFilesAreReplaced) {
  struct Case {
    const char* skill;
    const char* linked;  // below the skill's folder
    const char* file;    // the built-in file to find there afterwards
    const char* marker;  // the marker's text before the refresh
    bool folder;         // the link stands for a folder
  };
  const Case cases[] = {
      {"winget", "SKILL.md", "SKILL.md", "0\n", false},
      {"cloudmusic", "SKILL.md", "SKILL.md", "1\n", false},
      {"iqiyi", ".juvo_builtin", "SKILL.md", nullptr, false},
      {"skill-creator", "references/workflows.md", "references/workflows.md", "1\n", false},
      {"doc-convert", "scripts", "scripts/install_deps.ps1", "1\n", true},
  };
  load();
  for (const auto& c : cases) {
    const fs::path target = outside() / c.skill;
    const fs::path link = skills() / c.skill / c.linked;
    fs::remove_all(link);
    if (c.folder) {
      write_file(target / "kept.txt", "outside");
      fs::create_directory_symlink(target, link);
    } else {
      write_file(target, "0\n");
      fs::create_symlink(target, link);
    }
    if (c.marker) write_file(skills() / c.skill / ".juvo_builtin", c.marker);
  }

  LogCapture second;
  load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skill);
    const fs::path link = skills() / c.skill / c.linked;
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(read_file(skills() / c.skill / c.file), embedded(std::string(c.skill) + "/" + c.file));
    EXPECT_EQ(read_file(skills() / c.skill / ".juvo_builtin"), "1\n");
    EXPECT_EQ(read_file(c.folder ? outside() / c.skill / "kept.txt" : outside() / c.skill),
              c.folder ? "outside" : "0\n");
    EXPECT_TRUE(second.has("已更新内置 Skill '" + std::string(c.skill) + "'"));
  }
  LogCapture third;
  load();
  EXPECT_FALSE(third.has("清理旧内置 Skill"));
}

TEST_F(SkillsReleaseTest, FailedRefreshKeepsTheMarkerAndIsRetried) {
  load();
  // A file where the built-in's folder belongs: the reinstall fails.
  fs::remove_all(skills() / "doc-convert" / "scripts");
  write_file(skills() / "doc-convert" / "scripts", "in the way");
  write_file(skills() / "doc-convert" / ".juvo_builtin", "0\n");

  LogCapture second;
  auto registry = load();
  EXPECT_TRUE(second.has("覆盖内置 Skill 失败 doc-convert"));
  EXPECT_EQ(read_file(skills() / "doc-convert" / ".juvo_builtin"), "0\n");
  ASSERT_TRUE(registry->find("doc-convert"));
  EXPECT_FALSE(registry->find("doc-convert")->is_user);

  fs::remove(skills() / "doc-convert" / "scripts");
  LogCapture third;
  load();
  EXPECT_TRUE(third.has("已更新内置 Skill 'doc-convert'"));
  EXPECT_EQ(read_file(skills() / "doc-convert" / ".juvo_builtin"), "1\n");
  EXPECT_EQ(read_file(skills() / "doc-convert" / "scripts" / "install_deps.ps1"),
            embedded("doc-convert/scripts/install_deps.ps1"));
}

TEST_F(SkillsReleaseTest, FolderInPlaceOfABuiltinFileIsKept) {
  load();
  fs::remove(skills() / "winget" / "SKILL.md");
  write_file(skills() / "winget" / "SKILL.md" / "inner.txt", "user data");

  load();
  EXPECT_TRUE(log_.has("清理旧内置 Skill 失败"));
  EXPECT_EQ(read_file(skills() / "winget" / "SKILL.md" / "inner.txt"), "user data");
  // Nothing else of the folder was deleted.
  EXPECT_EQ(read_file(skills() / "winget" / ".juvo_builtin"), "1\n");
}

TEST_F(SkillsReleaseTest, ScanSkipsBrokenSkillsAndKeepsTheOthers) {
  load();
  fs::create_directories(skills() / "no-skill-md");
  write_file(skills() / "bad-name" / "SKILL.md", "---\nname: Bad\ndescription: x\n---\n");
  write_file(skills() / "no-end" / "SKILL.md", "---\nname: no-end\ndescription: x\n");
  write_file(skills() / "not-utf8" / "SKILL.md", "---\nname: not-utf8\ndescription: \xff\n---\n");
  write_file(skills() / "good" / "SKILL.md", "---\nname: good\ndescription: 好\n---\n用法");
  write_file(skills() / "loose-file.md", "not a folder");

  LogCapture scan;
  auto registry = load();
  EXPECT_EQ(registry->size(), kBuiltinNames.size() + 1);
  auto good = registry->find("good");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->body, "用法");
  EXPECT_TRUE(good->is_user);

  auto invalid = scan.matching(" 无效，已跳过: ");
  ASSERT_EQ(invalid.size(), 2u);
  for (const auto& line : invalid) EXPECT_EQ(line.level, log::Level::Warn);
  EXPECT_TRUE(scan.has("无效，已跳过: name 必须与目录名一致: name='Bad' dir='bad-name'"));
  EXPECT_TRUE(scan.has("无效，已跳过: 缺少 YAML frontmatter 结束标记 '---'"));
  EXPECT_TRUE(scan.has("读取 SKILL.md 失败 "));
  EXPECT_FALSE(scan.has("no-skill-md"));
  EXPECT_TRUE(scan.has("正在扫描本地 Skills 目录: "));
}

TEST_F(SkillsReleaseTest, UnknownBaseDirectoryGivesAnEmptyRegistry) {
  auto registry = load_skills_at(Result<fs::path>(fail("无法获取用户主目录")));
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_TRUE(log_.has("解压内置 Skills 失败: 无法获取用户主目录"));
  EXPECT_TRUE(log_.has("加载本地 Skills 失败: 无法获取用户主目录"));
  EXPECT_FALSE(skills_prompt_section(*registry));
}

TEST_F(SkillsReleaseTest, InstallFailureStopsTheSecondPassButTheScanRuns) {
  // A file where the skills folder should be: nothing can be installed.
  write_file(skills(), "not a folder");
  auto registry = load();
  EXPECT_EQ(log_.matching("解压内置 Skills 失败: ").size(), 1u);
  EXPECT_TRUE(log_.has("无法读取 Skills 目录 "));
  EXPECT_EQ(registry->size(), 0u);
}

// The only test of this binary that builds the process-wide registries: they
// live in the base directory under the temporary HOME.
TEST(ProcessRegistriesTest, BuiltOnceUnderTheBaseDirectory) {
  torvik::testing::TempHome home;
  const SkillRegistry& first = load_skills();
  const fs::path skills_dir = home.home() / "AppData" / "Local" / "juvo" / "skills";
  EXPECT_TRUE(fs::exists(skills_dir / "winget" / ".juvo_builtin"));
  EXPECT_EQ(first.size(), kBuiltinNames.size());

  // Never rebuilt: a skill added afterwards is seen only by the next process.
  write_file(skills_dir / "later" / "SKILL.md", "---\nname: later\ndescription: 后来\n---\n");
  EXPECT_EQ(&load_skills(), &first);
  EXPECT_FALSE(load_skills().find("later"));

  const CheatsheetRegistry& sheets = load_cheatsheets();
  EXPECT_EQ(&load_cheatsheets(), &sheets);
  EXPECT_TRUE(sheets.contains("git_basic"));

  // Another profile folder in the same process (the next test's temporary
  // home) gets registries of its own, built under its base directory.
  {
    torvik::testing::TempHome other;
    const fs::path other_skills = other.home() / "AppData" / "Local" / "juvo" / "skills";
    write_file(other.home() / "AppData" / "Local" / "juvo" / "cheatsheets" / "mine.md",
               "---\nkey: mine_sheet\n---\nbody\n");
    const SkillRegistry& second = load_skills();
    EXPECT_NE(&second, &first);
    EXPECT_TRUE(fs::exists(other_skills / "winget" / ".juvo_builtin"));
    const auto winget = second.find("winget");
    ASSERT_TRUE(winget);
    EXPECT_EQ(winget->path.parent_path().parent_path(), other_skills);
    EXPECT_NE(&load_cheatsheets(), &sheets);
    EXPECT_TRUE(load_cheatsheets().contains("mine_sheet"));
  }
  // Back under the first home, its registries are the ones built there.
  EXPECT_EQ(&load_skills(), &first);
  EXPECT_EQ(&load_cheatsheets(), &sheets);
  EXPECT_FALSE(sheets.contains("mine_sheet"));
}

}  // namespace
}  // namespace torvik::skills
