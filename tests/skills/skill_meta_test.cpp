#include "skills/skill_meta.h"

#include <gtest/gtest.h>

namespace torvik::skills {
namespace {

std::string skill_md(const std::string& front_matter, const std::string& body = "正文\n") {
  return "---\n" + front_matter + "---\n" + body;
}

std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(SkillMetaTest, ValidationTable) {
  struct Case {
    std::string dir;
    std::string text;
    std::string error;  // "" when the file is valid; otherwise the start of the message
  };
  const std::string desc = "description: 说明\n";
  const Case cases[] = {
      {"ok-skill-1", skill_md("name: ok-skill-1\n" + desc), ""},
      // Name rules, checked in order: length, folder, edges, characters / '--'.
      {"My-Skill", skill_md("name: My-Skill\n" + desc), "name 只能包含小写字母、数字和 '-'"},
      {"a--b", skill_md("name: a--b\n" + desc), "name 不能包含连续的 '--'"},
      {"a-b--c_d", skill_md("name: a-b--c_d\n" + desc), "name 不能包含连续的 '--'"},
      {"a_b--c", skill_md("name: a_b--c\n" + desc), "name 只能包含小写字母、数字和 '-'"},
      {"-ab", skill_md("name: -ab\n" + desc), "name 不能以 '-' 开头或结尾"},
      {"ab-", skill_md("name: ab-\n" + desc), "name 不能以 '-' 开头或结尾"},
      {"winget", skill_md("name: other\n" + desc), "name 必须与目录名一致: name='other' dir='winget'"},
      {"Winget", skill_md("name: winget\n" + desc), "name 必须与目录名一致: name='winget' dir='Winget'"},
      {std::string(65, 'a'), skill_md("name: " + std::string(65, 'a') + "\n" + desc), "name 长度必须为 1-64"},
      {std::string(64, 'a'), skill_md("name: " + std::string(64, 'a') + "\n" + desc), ""},
      {"x", skill_md("name: \"\"\n" + desc), "name 长度必须为 1-64"},
      // Length is checked before the folder name.
      {"y", skill_md("name: " + std::string(65, 'y') + "\n" + desc), "name 长度必须为 1-64"},
      // description: trimmed, 1..1024 bytes.
      {"d", skill_md("name: d\ndescription: " + repeat("说", 342) + "\n"), "description 长度必须为 1-1024"},
      {"d", skill_md("name: d\ndescription: " + repeat("说", 341) + "\n"), ""},
      {"d", skill_md("name: d\ndescription: \"   \"\n"), "description 长度必须为 1-1024"},
      {"d", skill_md("name: d\ndescription: \"\u3000说明\u3000\"\n"), ""},
      // compatibility: absent fine, present must be 1..500 bytes after trimming.
      {"c", skill_md("name: c\n" + desc + "compatibility:\n"), "compatibility 长度必须为 1-500"},
      {"c", skill_md("name: c\n" + desc + "compatibility: \"\"\n"), "compatibility 长度必须为 1-500"},
      {"c", skill_md("name: c\n" + desc + "compatibility: " + std::string(501, 'w') + "\n"),
       "compatibility 长度必须为 1-500"},
      {"c", skill_md("name: c\n" + desc + "compatibility: Windows 10+\n"), ""},
      // Optional keys and ignored keys.
      {"o",
       skill_md("name: o\n" + desc +
                "license: MIT\nallowed-tools: shell\nmetadata:\n  author: me\n  v: 1\n"
                "extra: [1, 2]\n"),
       ""},
      // Structure of the file.
      {"s", "", "缺少 YAML frontmatter 起始标记 '---'"},
      {"s", "name: s\n", "缺少 YAML frontmatter 起始标记 '---'"},
      {"s", "---\nname: s\n" + desc + "body\n", "缺少 YAML frontmatter 结束标记 '---'"},
      {"s", "  ---  \nname: s\n" + desc + " --- \nbody", ""},
      // Unreadable front matter: syntax, duplicates, wrong types, missing keys.
      {"s", skill_md("name: s\n" + desc + "name: s\n"), "YAML frontmatter 解析失败: "},
      {"s", skill_md("name: s\n" + desc + "metadata:\n  a: x\n  a: y\n"), "YAML frontmatter 解析失败: "},
      {"s", skill_md("name: [s]\n" + desc), "YAML frontmatter 解析失败: "},
      {"s", skill_md("name: s\ndescription: {a: b}\n"), "YAML frontmatter 解析失败: "},
      {"s", skill_md("name: s\n" + desc + "metadata: text\n"), "YAML frontmatter 解析失败: "},
      {"s", skill_md("name: s\n" + desc + "metadata:\n  a:\n    b: c\n"), "YAML frontmatter 解析失败: "},
      {"s", skill_md("name: s\n"), "YAML frontmatter 解析失败: "},
      {"s", skill_md(desc), "YAML frontmatter 解析失败: "},
      {"s", skill_md(""), "YAML frontmatter 解析失败: "},
      {"s", skill_md("name: s\n" + desc + "bad: [unclosed\n"), "YAML frontmatter 解析失败: "},
  };
  for (const auto& c : cases) {
    auto r = parse_skill_md(c.text, c.dir);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << "\n-> " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.text << "\n-> " << r.error().message();
    }
  }
}

TEST(SkillMetaTest, ReadsFieldsAndBody) {
  auto r = parse_skill_md(
      "---\nname: demo\ndescription: \"演示: 用法\"\nlicense: MIT\ncompatibility: ' Win11 '\n"
      "allowed-tools: shell read_file\nmetadata:\n  author: me\n  version: 2\n---\n\n# 标题\n正文\n\n",
      "demo");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->meta.name, "demo");
  EXPECT_EQ(r->meta.description, "演示: 用法");
  EXPECT_EQ(r->meta.license, "MIT");
  EXPECT_EQ(r->meta.compatibility, " Win11 ");
  EXPECT_EQ(r->meta.allowed_tools, "shell read_file");
  ASSERT_TRUE(r->meta.metadata);
  EXPECT_EQ(r->meta.metadata->at("author"), "me");
  EXPECT_EQ(r->meta.metadata->at("version"), "2");
  // The lines after the closing marker, joined by LF, without a final LF.
  EXPECT_EQ(r->body, "\n# 标题\n正文\n");
}

TEST(SkillMetaTest, CrlfParsesLikeLf) {
  const std::string lf = "---\nname: crlf\ndescription: 行尾\n---\n第一行\n第二行\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto a = parse_skill_md(lf, "crlf");
  auto b = parse_skill_md(crlf, "crlf");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(a->meta.description, b->meta.description);
  EXPECT_EQ(a->body, b->body);
  EXPECT_EQ(b->body, "第一行\n第二行");
}

TEST(SkillMetaTest, EmptyBodyAndAbsentOptionals) {
  auto r = parse_skill_md("---\nname: e\ndescription: d\n---", "e");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "");
  EXPECT_FALSE(r->meta.license);
  EXPECT_FALSE(r->meta.compatibility);
  EXPECT_FALSE(r->meta.metadata);
  EXPECT_FALSE(r->meta.allowed_tools);
}

}  // namespace
}  // namespace torvik::skills
