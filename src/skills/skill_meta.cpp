#include "skills/skill_meta.h"

#include <span>
#include <vector>

#include "utils/text.h"
#include "utils/yaml.h"

namespace torvik::skills {
namespace {

// The text of a scalar; a null value (an empty "key:") reads as empty text.
Result<std::string> text_value(const yaml::Node& node, std::string_view key) {
  if (node.kind == yaml::Node::Kind::Null) return std::string();
  if (node.kind != yaml::Node::Kind::Scalar)
    return failf(ErrorCode::InvalidArgument, "字段 `{}` 必须是文本", key);
  return node.scalar;
}

Result<SkillMeta> read_meta(const std::string& yaml_text) {
  JUVO_ASSIGN_OR_RETURN(const yaml::Node root, yaml::load(yaml_text));
  if (root.kind != yaml::Node::Kind::Mapping)
    return fail(ErrorCode::InvalidArgument, "frontmatter 必须是 YAML 映射");

  JUVO_ASSIGN_OR_RETURN(const auto entries, yaml::mapping_entries(root));
  SkillMeta meta;
  bool has_name = false, has_description = false;
  for (const auto& [key, value] : entries) {
    auto set_text = [&](std::string& out) -> Status {
      JUVO_ASSIGN_OR_RETURN(out, text_value(value, key));
      return {};
    };
    auto set_optional = [&](std::optional<std::string>& out) -> Status {
      std::string t;
      JUVO_TRY(set_text(t));
      out = std::move(t);
      return {};
    };
    Status s;
    if (key == "name") {
      has_name = true;
      s = set_text(meta.name);
    } else if (key == "description") {
      has_description = true;
      s = set_text(meta.description);
    } else if (key == "license") {
      s = set_optional(meta.license);
    } else if (key == "compatibility") {
      s = set_optional(meta.compatibility);
    } else if (key == "allowed-tools") {
      s = set_optional(meta.allowed_tools);
    } else if (key == "metadata") {
      if (value.kind == yaml::Node::Kind::Null) continue;
      if (value.kind != yaml::Node::Kind::Mapping) {
        return fail(ErrorCode::InvalidArgument, "字段 `metadata` 必须是文本到文本的映射");
      }
      JUVO_ASSIGN_OR_RETURN(const auto items, yaml::mapping_entries(value));
      std::map<std::string, std::string> metadata;
      for (const auto& [k, v] : items) {
        JUVO_ASSIGN_OR_RETURN(metadata[k], text_value(v, "metadata." + k));
      }
      meta.metadata = std::move(metadata);
    }
    JUVO_TRY(std::move(s));
  }
  if (!has_name) return fail(ErrorCode::InvalidArgument, "缺少字段 `name`");
  if (!has_description) return fail(ErrorCode::InvalidArgument, "缺少字段 `description`");
  return meta;
}

// The first rule the meta breaks, in the order the rules are checked.
Status validate(const SkillMeta& meta, std::string_view dir_name) {
  const std::string& name = meta.name;
  if (name.empty() || name.size() > 64) return fail(ErrorCode::InvalidArgument, "name 长度必须为 1-64");
  if (name != dir_name)
    return failf(ErrorCode::InvalidArgument, "name 必须与目录名一致: name='{}' dir='{}'", name, dir_name);
  if (name.front() == '-' || name.back() == '-')
    return fail(ErrorCode::InvalidArgument, "name 不能以 '-' 开头或结尾");
  char previous = 0;
  for (char c : name) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return fail(ErrorCode::InvalidArgument, "name 只能包含小写字母、数字和 '-'");
    if (c == '-' && previous == '-') return fail(ErrorCode::InvalidArgument, "name 不能包含连续的 '--'");
    previous = c;
  }
  std::size_t description = text::trim_white_space(meta.description).size();
  if (description < 1 || description > 1024)
    return fail(ErrorCode::InvalidArgument, "description 长度必须为 1-1024");
  if (meta.compatibility) {
    std::size_t compatibility = text::trim_white_space(*meta.compatibility).size();
    if (compatibility < 1 || compatibility > 500)
      return fail(ErrorCode::InvalidArgument, "compatibility 长度必须为 1-500");
  }
  return {};
}

}  // namespace

Result<ParsedSkill> parse_skill_md(std::string_view content, std::string_view dir_name) {
  const std::string normalised = text::normalise_newlines(content);
  const auto lines = text::split_lines_strip_cr(normalised);
  if (lines.empty() || text::trim_white_space(lines[0]) != "---")
    return fail(ErrorCode::InvalidArgument, "缺少 YAML frontmatter 起始标记 '---'");

  std::size_t close = 1;
  while (close < lines.size() && text::trim_white_space(lines[close]) != "---") ++close;
  if (close == lines.size()) return fail(ErrorCode::InvalidArgument, "缺少 YAML frontmatter 结束标记 '---'");

  std::string front_matter;
  for (std::size_t i = 1; i < close; ++i) {
    front_matter += lines[i];
    front_matter += '\n';
  }
  auto meta = read_meta(std::string(text::trim_white_space(front_matter)));
  if (!meta)
    return failf(ErrorCode::InvalidArgument, "YAML frontmatter 解析失败: {}", meta.error().to_string());
  JUVO_TRY(validate(*meta, dir_name));

  ParsedSkill parsed;
  parsed.meta = std::move(*meta);
  parsed.body = text::join(std::span(lines).subspan(close + 1), "\n");
  return parsed;
}

}  // namespace torvik::skills
