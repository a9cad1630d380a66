#include "skills/cheatsheets.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_home.h"

namespace torvik::skills {
namespace {

namespace fs = std::filesystem;
using torvik::testing::LogCapture;
using torvik::testing::write_file;

const std::vector<std::string> kBuiltinKeys = {"doc_convert", "git_basic", "media_edit", "windows_photos",
                                               "winget"};

TEST(CheatsheetParseTest, Table) {
  struct Case {
    std::string text;
    bool parsed;
    std::string key, description, body;
  };
  const Case cases[] = {
      {"---\nkey: k\ndescription: 说明\n---\n# 标题\n正文\n", true, "k", "说明", "# 标题\n正文"},
      {"---\r\nkey: k\r\ndesc: 简述\r\n---\r\na\r\nb\r\n", true, "k", "简述", "a\nb"},
      {"---\nkey: \"quoted\"\ndescription: 'single'\n---\n", true, "quoted", "single", ""},
      {"---\nkey: \"'both'\"\n---\n", true, "both", "", ""},
      {"---\nkey: \"\"x\"\"\n---\n", true, "x", "", ""},
      {"---\nkey:\n---\nbody", true, "", "", "body"},
      {"---\n# comment: no\n\nnot a pair\nkey: a: b\nother: ignored\n---\n", true, "a: b", "", ""},
      {"---\nkey: first\nkey: second\ndesc: one\ndescription: two\n---\n", true, "second", "two", ""},
      {"  ---  \n  key  :  spaced  \n --- \n  indented body  ", true, "spaced", "", "  indented body  "},
      {"---\nkey: k\n---\n\n---\nmore\n", true, "k", "", "\n---\nmore"},
      {"", false, "", "", ""},
      {"key: k\n---\n", false, "", "", ""},
      {"---\nkey: k\nno closing line\n", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto sheet = parse_cheatsheet(c.text);
    ASSERT_EQ(sheet.has_value(), c.parsed) << c.text;
    if (!sheet) continue;
    EXPECT_EQ(sheet->key, c.key) << c.text;
    EXPECT_EQ(sheet->description, c.description) << c.text;
    EXPECT_EQ(sheet->body, c.body) << c.text;
  }
}

TEST(CheatsheetParseTest, MissingKeyWarnsButMissingCloseIsSilent) {
  LogCapture log;
  EXPECT_FALSE(parse_cheatsheet("---\ndescription: 只有描述\n---\n正文"));
  auto warnings = log.matching("Cheatsheet Frontmatter 缺少 key 字段");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "torvik::core::cheatsheet");

  LogCapture quiet;
  EXPECT_FALSE(parse_cheatsheet("---\nkey: k\n"));
  EXPECT_FALSE(parse_cheatsheet("no front matter"));
  EXPECT_TRUE(quiet.lines().empty());
}

class CheatsheetLoadTest : public ::testing::Test {
 protected:
  fs::path base() const { return home_.root() / "base"; }
  fs::path folder() const { return base() / "cheatsheets"; }
  static std::string sheet(const std::string& key, const std::string& body) {
    return "---\nkey: " + key + "\ndescription: 本地\n---\n" + body;
  }

  torvik::testing::TempHome home_;
};

TEST_F(CheatsheetLoadTest, WithoutFolderOnlyTheBuiltinSheets) {
  auto registry = load_cheatsheets_at(base());
  EXPECT_EQ(registry->keys(), kBuiltinKeys);
  EXPECT_TRUE(registry->contains("winget"));
  EXPECT_FALSE(registry->contains("Winget"));
  EXPECT_FALSE(fs::exists(folder())) << "the built-in sheets are never written to disk";
}

TEST_F(CheatsheetLoadTest, LocalFilesOverrideByKey) {
  write_file(folder() / "winget.md", sheet("winget", "本地 winget"));
  write_file(folder() / "my_git.md", sheet("git_basic", "本地 git"));
  write_file(folder() / "extra.md", sheet("Media_Edit", "只是大小写不同"));
  write_file(folder() / "upper.MD", sheet("upper", "忽略"));
  write_file(folder() / "plain.txt", sheet("plain", "忽略"));
  write_file(folder() / "no_key.md", "---\ndesc: 没有 key\n---\n");
  write_file(folder() / "broken.md", "---\nkey: broken\n");
  fs::create_directories(folder() / "dir.md");

  LogCapture log;
  auto registry = load_cheatsheets_at(base());
  EXPECT_EQ(registry->get("winget")->body, "本地 winget");
  EXPECT_EQ(registry->get("winget")->description, "本地");
  EXPECT_EQ(registry->get("git_basic")->body, "本地 git");
  EXPECT_NE(registry->get("media_edit")->body, "只是大小写不同");
  EXPECT_EQ(registry->get("Media_Edit")->body, "只是大小写不同");
  EXPECT_FALSE(registry->contains("upper"));
  EXPECT_FALSE(registry->contains("plain"));
  EXPECT_FALSE(registry->contains("broken"));
  EXPECT_EQ(registry->keys().size(), kBuiltinKeys.size() + 1);

  EXPECT_TRUE(log.has("正在扫描本地 Cheatsheet 目录: "));
  EXPECT_TRUE(log.has("加载本地 Cheatsheet: winget (覆盖同名内置)"));
  EXPECT_TRUE(log.has("加载本地 Cheatsheet: Media_Edit (覆盖同名内置)"));
  EXPECT_EQ(log.matching("Cheatsheet Frontmatter 缺少 key 字段").size(), 1u);
}

TEST_F(CheatsheetLoadTest, LaterListedFileWinsForTheSameKey) {
  write_file(folder() / "one.md", sheet("dup", "one"));
  write_file(folder() / "two.md", sheet("dup", "two"));
  std::string last;
  for (const auto& entry : fs::directory_iterator(folder())) last = entry.path().stem().string();
  auto registry = load_cheatsheets_at(base());
  EXPECT_EQ(registry->get("dup")->body, last);
}

TEST_F(CheatsheetLoadTest, UnknownBaseDirectoryKeepsTheBuiltinSheets) {
  LogCapture log;
  auto registry = load_cheatsheets_at(Result<fs::path>(fail("无法获取用户主目录")));
  EXPECT_EQ(registry->keys(), kBuiltinKeys);
  EXPECT_TRUE(log.has("加载本地 Cheatsheets 失败: 无法获取用户主目录"));
}

TEST_F(CheatsheetLoadTest, KnownKeysKeepsTheRequestedOrder) {
  auto registry = load_cheatsheets_at(base());
  const std::vector<std::string> asked = {"winget", "nope", "WINGET", "git_basic", "winget"};
  EXPECT_EQ(registry->known_keys(asked), (std::vector<std::string>{"winget", "git_basic", "winget"}));
}

}  // namespace
}  // namespace torvik::skills
