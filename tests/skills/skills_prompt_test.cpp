#include <gtest/gtest.h>

#include "skills/skills.h"

namespace torvik::skills {
namespace {

LoadedSkill skill(const std::string& name, const std::string& description, const std::string& path,
                  bool is_user) {
  LoadedSkill s;
  s.meta.name = name;
  s.meta.description = description;
  s.path = path;
  s.is_user = is_user;
  return s;
}

TEST(SkillsPromptTest, NoSectionWithoutSkills) {
  SkillRegistry registry;
  EXPECT_FALSE(skills_prompt_section(registry));
}

TEST(SkillsPromptTest, ListsSkillsSortedByNameWithEscapedValues) {
  SkillRegistry registry;
  registry.insert(skill("winget", "装软件", "/h/skills/winget/SKILL.md", false));
  registry.insert(skill("b-tool", "handles <tag> & co, \"q\" 'a'", "/h/skills/b-tool/SKILL.md", true));
  registry.insert(skill("a-tool", "first", "/h/skills/a&b/SKILL.md", true));

  auto section = skills_prompt_section(registry);
  ASSERT_TRUE(section);
  const std::string header =
      "## Skills\n"
      "\n"
      "Skills 是一组可选的本地能力/工作流指令包（每个 Skill 对应一个目录和一份 `SKILL.md`）。\n"
      "它们用于在特定任务场景下给你额外的规则、步骤或工具使用建议。\n"
      "\n"
      "你会在下方的 `<available_skills>` 列表里看到可用 Skill（包含 `name / description / path`）：\n"
      "- `name`：Skill 标识\n"
      "- `description`：简要说明\n"
      "- `path`：该 Skill 的 `SKILL.md` **绝对路径**\n"
      "\n"
      "### 如何使用 Skills\n"
      "1. **选择 Skill**：根据 `description` 判断是否有助于当前任务。\n"
      "2. **读取并遵循**：用 `read_file` / `read_file_by_lines` 读取该 Skill 的 `<path>`（即 "
      "`SKILL.md`），参考其中指令完成任务。\n"
      "3. **读取引用文件**：若 `SKILL.md` 引用 `references/`、`assets/`、`scripts/` 下的文件，请从 "
      "`SKILL.md` 路径推导其父目录，再用 read 工具读取对应文件（建议使用绝对路径）。\n"
      "\n"
      "### Skill 目录结构（约定）\n"
      "- `$HOME/AppData/Local/juvo/skills/<skill-name>/`\n"
      "  - `SKILL.md`\n"
      "  - `references/`\n"
      "  - `assets/`\n"
      "  - `scripts/`\n"
      "  - `.juvo_builtin` （文件存在代表内置skill）\n";
  const std::string list =
      "<available_skills>\n"
      "  <skill>\n"
      "    <name>a-tool</name>\n"
      "    <description>first</description>\n"
      "    <path>/h/skills/a&amp;b/SKILL.md</path>\n"
      "    <source>user</source>\n"
      "  </skill>\n"
      "  <skill>\n"
      "    <name>b-tool</name>\n"
      "    <description>handles &lt;tag&gt; &amp; co, &quot;q&quot; &apos;a&apos;</description>\n"
      "    <path>/h/skills/b-tool/SKILL.md</path>\n"
      "    <source>user</source>\n"
      "  </skill>\n"
      "  <skill>\n"
      "    <name>winget</name>\n"
      "    <description>装软件</description>\n"
      "    <path>/h/skills/winget/SKILL.md</path>\n"
      "    <source>builtin</source>\n"
      "  </skill>\n"
      "</available_skills>";
  EXPECT_EQ(*section, header + list);
}

TEST(SkillsPromptTest, InfoReplacesInvalidPathBytes) {
  auto info = skill_info_from_entry(skill("x", "d", std::string("/h/\xff/SKILL.md"), false));
  EXPECT_EQ(info.path, "/h/\xEF\xBF\xBD/SKILL.md");
  EXPECT_EQ(info.source, "builtin");
}

}  // namespace
}  // namespace torvik::skills
