#include "skills/skills.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "config/debug_format.h"
#include "config/paths.h"
#include "config/text_file.h"
#include "platform/files.h"
#include "platform/shell.h"
#include "skills/embedded_files.h"
#include "skills/per_base_registry.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::skills {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = kSkillsLogTarget;

// A built-in skill: its name, its embedded paths ("name/...") in set order and
// its version.
struct BuiltinSkill {
  std::string name;
  std::vector<std::string_view> files;
  std::string version;
};

std::string_view first_component(std::string_view path) { return path.substr(0, path.find('/')); }

// The part of an embedded path below the skill's folder ("SKILL.md").
std::string_view path_in_skill(std::string_view path) {
  std::size_t slash = path.find('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
}

std::vector<BuiltinSkill> builtin_skills() {
  std::vector<BuiltinSkill> skills;
  for (const auto& file : embedded_skill_files()) {
    std::string_view name = first_component(file.path);
    if (skills.empty() || skills.back().name != name) skills.push_back({std::string(name), {}, {}});
    skills.back().files.push_back(file.path);
  }
  for (auto& skill : skills) skill.version = builtin_skill_version(skill.name);
  return skills;
}

fs::file_status link_status(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec);
}

// Something (file, folder, link, even a dangling one) is at `p`.
bool entry_exists(const fs::path& p) {
  auto st = link_status(p);
  return fs::exists(st);
}

bool is_real_dir(const fs::path& p) { return fs::is_directory(link_status(p)); }

// `folder` joined with the '/'-separated `rel`, or nullopt when a component
// between them is not a real folder (a link is never followed).
std::optional<fs::path> reach_without_links(const fs::path& folder, std::string_view rel) {
  fs::path p = folder;
  while (true) {
    std::size_t slash = rel.find('/');
    p /= fs::path(std::string(rel.substr(0, slash)));
    if (slash == std::string_view::npos) return p;
    if (!is_real_dir(p)) return std::nullopt;
    rel.remove_prefix(slash + 1);
  }
}

// A symbolic link stands at `rel` in `folder` or at one of the folders on its
// way. What it points to is the user's: the program never writes or deletes
// behind it (an installation replaces the link itself).
bool behind_link(const fs::path& folder, std::string_view rel) {
  fs::path p = folder;
  while (true) {
    std::size_t slash = rel.find('/');
    p /= fs::path(std::string(rel.substr(0, slash)));
    auto st = link_status(p);
    if (fs::is_symlink(st)) return true;
    if (slash == std::string_view::npos || !fs::is_directory(st)) return false;
    rel.remove_prefix(slash + 1);
  }
}

// The installed copy in `folder` matches the program's: every embedded file
// other than the marker is a regular file (reached without links) of the same
// size. A link in place of a file or of a folder on its way is a mismatch.
bool files_match(const fs::path& folder, const BuiltinSkill& skill) {
  for (std::string_view file : skill.files) {
    std::string_view rel = path_in_skill(file);
    if (rel == kBuiltinMarker) continue;
    auto bytes = embedded_skill_file(file);
    if (!bytes) continue;
    auto p = reach_without_links(folder, rel);
    if (!p || !fs::is_regular_file(link_status(*p))) return false;
    std::error_code ec;
    auto size = fs::file_size(*p, ec);
    if (ec || size != bytes->size()) return false;
  }
  return true;
}

// Deletes from `folder` the files at `paths` (relative, '/'-separated), the
// marker last of all, then every folder on their way that became empty, then
// `folder` itself if empty. A link at a file's place or on its way is the
// user's and stays, with everything behind it. A real folder standing where a
// file belongs holds the user's files: then nothing is deleted and the error
// says so. The marker goes last so that a folder whose removal stopped part
// way is still the program's and is dealt with again on the next start.
Status remove_embedded_files(const fs::path& folder, const std::set<std::string>& paths) {
  std::vector<fs::path> targets;
  std::optional<fs::path> marker;
  std::set<fs::path> parents;
  for (const auto& rel : paths) {
    if (behind_link(folder, rel)) continue;
    auto p = reach_without_links(folder, rel);
    if (!p) continue;
    auto st = link_status(*p);
    if (!fs::exists(st)) continue;
    if (fs::is_directory(st)) {
      return failf(ErrorCode::AlreadyExists, "{} 是目录，其中的文件不属于内置 Skill", config::debug_path(*p));
    }
    if (rel == kBuiltinMarker) {
      marker = *p;
      continue;
    }
    targets.push_back(*p);
    for (fs::path parent = p->parent_path(); parent != folder && parent.has_relative_path();
         parent = parent.parent_path()) {
      parents.insert(parent);
    }
  }
  if (marker) targets.push_back(*marker);
  for (const auto& p : targets) {
    std::error_code ec;
    fs::remove(p, ec);
    if (ec) return fail(Error::from_errno(ec.value(), ec.message()).context(config::debug_path(p)));
  }
  // Deepest first, so a folder emptied by its children's removal goes too.
  std::vector<fs::path> folders(parents.begin(), parents.end());
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  folders.push_back(folder);
  for (const auto& dir : folders) {
    std::error_code ec;
    if (is_real_dir(dir) && fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
  }
  return {};
}

// A folder the OS would not create, with the OS error's kind and number.
std::unexpected<Error> cannot_create(const fs::path& dir, const std::error_code& ec) {
  return fail(Error::from_errno(ec.value(),
                                fmt::format("无法创建目录 {}: {}", config::debug_path(dir), ec.message())));
}

// The program never writes through a link the user put in its place.
std::unexpected<Error> refused_link(const fs::path& p) {
  return failf(ErrorCode::Refused, "{} 是符号链接", config::debug_path(p));
}

// Makes every folder between `folder` and the file `rel` a real folder:
// missing ones are created, and a link in a folder's place is removed (the
// link itself, never what it points to) and replaced by a folder. Anything
// else in a folder's place is an error and stays.
Status ensure_real_folders(const fs::path& folder, std::string_view rel) {
  fs::path p = folder;
  for (std::size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/')) {
    p /= fs::path(std::string(rel.substr(0, slash)));
    rel.remove_prefix(slash + 1);
    std::error_code ec;
    auto st = link_status(p);
    if (fs::is_directory(st)) continue;
    if (fs::is_symlink(st)) {
      fs::remove(p, ec);
      if (ec) return fail(Error::from_errno(ec.value(), ec.message()).context(config::debug_path(p)));
    } else if (fs::exists(st)) {
      return failf(ErrorCode::AlreadyExists, "{} 不是目录", config::debug_path(p));
    }
    fs::create_directory(p, ec);
    if (ec) return cannot_create(p, ec);
  }
  return {};
}

std::string error_text(const Error& e) { return e.to_string(); }

void refresh_builtin(const fs::path& skills_dir, const fs::path& folder, const BuiltinSkill& skill) {
  log::info(kTarget, "清理旧内置 Skill {}", config::debug_path(folder));
  // The marker stays until the reinstall writes the new one: a refresh that
  // fails part way is tried again on the next start.
  std::set<std::string> own;
  for (std::string_view file : skill.files) {
    if (auto rel = path_in_skill(file); rel != kBuiltinMarker) own.emplace(rel);
  }
  if (auto removed = remove_embedded_files(folder, own); !removed) {
    log::warn(kTarget, "清理旧内置 Skill 失败 {}: {}", config::debug_path(folder),
              error_text(removed.error()));
    return;
  }
  if (auto installed = install_builtin_skill(skills_dir, skill.name, skill.files, skill.version);
      !installed) {
    log::warn(kTarget, "覆盖内置 Skill 失败 {}: {}", skill.name, error_text(installed.error()));
    return;
  }
  log::info(kTarget, "已更新内置 Skill '{}'", skill.name);
}

// A built-in skill the program no longer carries loses the two files the
// program certainly wrote, its marker and SKILL.md (the folder too, if that
// leaves it empty). Its other files may as well be the user's: they stay.
void remove_retired_builtin(const fs::path& folder) {
  log::info(kTarget, "删除已移除内置 Skill {}", config::debug_path(folder));
  if (auto removed = remove_embedded_files(folder, {std::string(kBuiltinMarker), "SKILL.md"}); !removed) {
    log::warn(kTarget, "删除多余内置 Skill 失败 {}: {}", config::debug_path(folder),
              error_text(removed.error()));
  }
}

std::string trimmed_marker(const fs::path& marker) {
  auto content = config::read_text_file(marker);
  if (!content) return {};
  return std::string(text::trim_white_space(*content));
}

std::string xml_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

constexpr std::string_view kPromptHeaderStart =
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
    "2. **读取并遵循**：用 `read_file` / `read_file_by_lines` 读取该 Skill 的 `<path>`（即 `SKILL.md`），"
    "参考其中指令完成任务。\n"
    "3. **读取引用文件**：若 `SKILL.md` 引用 `references/`、`assets/`、`scripts/` 下的文件，请从 `SKILL.md` "
    "路径推导其父目录，再用 read 工具读取对应文件（建议使用绝对路径）。\n"
    "\n"
    "### Skill 目录结构（约定）\n"
    "- `";
constexpr std::string_view kPromptHeaderEnd =
    "`\n"
    "  - `SKILL.md`\n"
    "  - `references/`\n"
    "  - `assets/`\n"
    "  - `scripts/`\n"
    "  - `.juvo_builtin` （文件存在代表内置skill）\n";

}  // namespace

SkillInfo skill_info_from_entry(const LoadedSkill& entry) {
  return SkillInfo{entry.meta.name, entry.meta.description, text::utf8_lossy(entry.path.native()),
                   entry.is_user ? "user" : "builtin"};
}

std::vector<SkillInfo> SkillRegistry::infos() const {
  std::shared_lock lock(mutex_);
  std::vector<SkillInfo> out;
  out.reserve(skills_.size());
  for (const auto& [name, skill] : skills_) out.push_back(skill_info_from_entry(skill));
  return out;
}

std::optional<LoadedSkill> SkillRegistry::find(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = skills_.find(name);
  if (it == skills_.end()) return std::nullopt;
  return it->second;
}

std::size_t SkillRegistry::size() const {
  std::shared_lock lock(mutex_);
  return skills_.size();
}

void SkillRegistry::insert(LoadedSkill skill) {
  std::unique_lock lock(mutex_);
  std::string name = skill.meta.name;
  skills_.insert_or_assign(std::move(name), std::move(skill));
}

std::string builtin_skill_version(std::string_view name) {
  auto marker = embedded_skill_file(std::string(name) + "/" + std::string(kBuiltinMarker));
  if (!marker) return "1";
  std::string version(text::trim_white_space(text::utf8_lossy(*marker)));
  return version.empty() ? "1" : version;
}

Status install_builtin_skill(const fs::path& skills_dir, std::string_view name,
                             std::span<const std::string_view> files, std::string_view version) {
  std::error_code ec;
  fs::create_directories(skills_dir, ec);
  if (ec) return cannot_create(skills_dir, ec);
  const fs::path folder = skills_dir / fs::path(std::string(name));
  if (fs::is_symlink(link_status(folder))) return refused_link(folder);
  fs::create_directories(folder, ec);
  if (ec) return cannot_create(folder, ec);

  for (std::string_view file : files) {
    auto bytes = embedded_skill_file(file);
    if (!bytes) continue;
    std::string_view rel = path_in_skill(file);
    if (rel.empty() || rel == kBuiltinMarker) continue;
    // A link in place of the file is replaced by the file, never written
    // through.
    const fs::path destination = folder / fs::path(std::string(rel));
    JUVO_TRY(ensure_real_folders(folder, rel));
    JUVO_TRY(platform::write_file_atomic(destination, *bytes));
  }
  // The marker last, once every file is in place: it records the version
  // the folder now holds, so a failure above leaves the old one and the
  // folder is refreshed again on the next start.
  return platform::write_file_atomic(folder / kBuiltinMarker, std::string(version) + "\n");
}

void release_builtin_skills(const fs::path& skills_dir) {
  const auto builtins = builtin_skills();
  auto builtin_named = [&](std::string_view name) -> const BuiltinSkill* {
    for (const auto& b : builtins) {
      if (b.name == name) return &b;
    }
    return nullptr;
  };

  // First pass: bring existing built-in folders up to date. Only real folders
  // are considered; a link in the skills folder is the user's.
  std::set<std::string> user_owned;
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(skills_dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) entries.clear();
  for (const auto& folder : entries) {
    if (!is_real_dir(folder)) continue;
    const std::string name = folder.filename().native();
    if (!text::is_valid_utf8(name)) continue;
    const BuiltinSkill* builtin = builtin_named(name);
    const bool marked = entry_exists(folder / kBuiltinMarker);
    if (marked && builtin) {
      if (trimmed_marker(folder / kBuiltinMarker) == builtin->version && files_match(folder, *builtin))
        continue;
      refresh_builtin(skills_dir, folder, *builtin);
    } else if (marked) {
      remove_retired_builtin(folder);
    } else if (builtin) {
      user_owned.insert(name);
    }
  }

  // Second pass: install the built-in skills that have no folder.
  for (const auto& builtin : builtins) {
    if (user_owned.contains(builtin.name) || entry_exists(skills_dir / builtin.name)) continue;
    if (auto installed = install_builtin_skill(skills_dir, builtin.name, builtin.files, builtin.version);
        !installed) {
      log::warn(kTarget, "解压内置 Skills 失败: {}", error_text(installed.error()));
      return;
    }
    log::info(kTarget, "已释放内置 Skill '{}'", builtin.name);
  }
}

void scan_skills(const fs::path& skills_dir, SkillRegistry& registry) {
  log::info(kTarget, "正在扫描本地 Skills 目录: {}", config::debug_path(skills_dir));
  std::unique_lock lock(registry.mutex_);
  std::error_code ec;
  fs::directory_iterator it(skills_dir, ec);
  if (ec) {
    log::warn(kTarget, "无法读取 Skills 目录 {}: {}", config::debug_path(skills_dir), ec.message());
    return;
  }
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path folder = it->path();
    std::error_code dir_ec;
    if (!it->is_directory(dir_ec)) continue;  // follows links: a linked skill folder is read
    const std::string folder_name = folder.filename().native();
    if (!text::is_valid_utf8(folder_name)) continue;

    const fs::path skill_md = folder / "SKILL.md";
    auto content = config::read_text_file(skill_md);
    if (!content && content.error().is(ErrorCode::NotFound)) continue;  // a folder without a skill
    if (!content) {
      // The reader's context line is the path, which the line already shows:
      // the cause alone follows it.
      log::warn(kTarget, "读取 SKILL.md 失败 {}: {}", config::debug_path(skill_md),
                content.error().message());
      continue;
    }
    auto parsed = parse_skill_md(*content, folder_name);
    if (!parsed) {
      log::warn(kTarget, "Skill {} 无效，已跳过: {}", config::debug_path(skill_md), parsed.error().message());
      continue;
    }
    log::debug(kTarget, "加载本地 Skill: {} ({})", parsed->meta.name, folder_name);
    LoadedSkill skill{std::move(parsed->meta), std::move(parsed->body), skill_md,
                      !entry_exists(folder / kBuiltinMarker)};
    std::string name = skill.meta.name;
    registry.skills_.insert_or_assign(std::move(name), std::move(skill));
  }
}

std::unique_ptr<SkillRegistry> load_skills_at(const Result<fs::path>& base) {
  auto registry = std::make_unique<SkillRegistry>();
  if (base) {
    release_builtin_skills(*base / "skills");
  } else {
    log::warn(kTarget, "解压内置 Skills 失败: {}", error_text(base.error()));
    log::warn(kTarget, "加载本地 Skills 失败: {}", error_text(base.error()));
    return registry;
  }
  const fs::path skills_dir = *base / "skills";
  std::error_code ec;
  if (!fs::exists(skills_dir, ec)) return registry;
  scan_skills(skills_dir, *registry);
  return registry;
}

const SkillRegistry& load_skills() { return detail::per_base_registry(&load_skills_at); }

std::optional<std::string> skills_prompt_section(const SkillRegistry& registry) {
  auto infos = registry.infos();
  if (infos.empty()) return std::nullopt;
  std::stable_sort(infos.begin(), infos.end(),
                   [](const SkillInfo& a, const SkillInfo& b) { return a.name < b.name; });
  std::string out(kPromptHeaderStart);
  out += platform::skill_folder_prompt_path();
  out += kPromptHeaderEnd;
  out += "<available_skills>\n";
  for (const auto& info : infos) {
    out += "  <skill>\n";
    out += "    <name>" + xml_escape(info.name) + "</name>\n";
    out += "    <description>" + xml_escape(info.description) + "</description>\n";
    out += "    <path>" + xml_escape(info.path) + "</path>\n";
    out += "    <source>" + xml_escape(info.source) + "</source>\n";
    out += "  </skill>\n";
  }
  out += "</available_skills>";
  return out;
}

}  // namespace torvik::skills
