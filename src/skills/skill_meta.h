#pragma once

// The SKILL.md file of a skill: YAML front matter between two "---" lines,
// then the instructions for the model.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace torvik::skills {

// The front matter of SKILL.md. Other keys are ignored.
struct SkillMeta {
  std::string name;
  std::string description;
  std::optional<std::string> license;
  std::optional<std::string> compatibility;
  std::optional<std::map<std::string, std::string>> metadata;
  std::optional<std::string> allowed_tools;  // key "allowed-tools"
};

struct ParsedSkill {
  SkillMeta meta;
  std::string body;  // the lines after the front matter joined by LF, no final LF
};

// Parses and validates the text of a SKILL.md found in the folder named
// `dir_name`. The error message says what is wrong, in the words shown to the
// user ("name 必须与目录名一致: ...", "缺少 YAML frontmatter 结束标记 '---'", ...).
// A key given twice, a missing name or description, or a value of the wrong
// type makes the front matter unreadable. Every failure is InvalidArgument.
Result<ParsedSkill> parse_skill_md(std::string_view text, std::string_view dir_name);

}  // namespace torvik::skills
