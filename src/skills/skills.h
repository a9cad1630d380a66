#pragma once

// Skills: folders of instructions for the model, each with a SKILL.md, kept in
// the "skills" folder of the base directory. The program carries built-in
// skills and keeps copies of them there, marked by a ".juvo_builtin" file;
// every folder without the marker belongs to the user. Once per process the
// built-in copies are released (created, refreshed or removed) and all folders
// are scanned into a registry of valid skills, which the agents list in their
// system prompt and the window app shows.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skills/skill_meta.h"
#include "utils/result.h"

namespace torvik::skills {

// Log target of every line written while releasing and scanning skills.
inline constexpr std::string_view kSkillsLogTarget = "torvik::core::skills";

// Name of the marker file of a built-in skill's folder.
inline constexpr std::string_view kBuiltinMarker = ".juvo_builtin";

// One registry entry.
struct LoadedSkill {
  SkillMeta meta;
  std::string body;
  std::filesystem::path path;  // the SKILL.md file
  bool is_user = false;        // the folder had no marker when it was scanned
};

// One entry of a skill list.
struct SkillInfo {
  std::string name;
  std::string description;
  std::string path;    // the SKILL.md path as UTF-8 (invalid sequences replaced)
  std::string source;  // "user" or "builtin"
};

SkillInfo skill_info_from_entry(const LoadedSkill& entry);

// Skills by name. Filled once by the load; afterwards only read. Thread-safe:
// readers take a shared lock and get copies.
class SkillRegistry {
 public:
  // Every entry as a list item, in ascending byte order of the name.
  std::vector<SkillInfo> infos() const;
  std::optional<LoadedSkill> find(std::string_view name) const;
  std::size_t size() const;

  // Puts `skill` under its name, replacing an entry of the same name.
  void insert(LoadedSkill skill);

 private:
  friend void scan_skills(const std::filesystem::path& skills_dir, SkillRegistry& registry);

  mutable std::shared_mutex mutex_;
  std::map<std::string, LoadedSkill, std::less<>> skills_;
};

// The process-wide registry: on first use releases the built-in skills into
// <base>/skills and scans that folder; every later call for the same base
// directory returns the same registry, never rebuilt (a changed profile
// folder gets a registry of its own). Concurrent first callers wait for one
// load. Blocking file work on the calling thread.
const SkillRegistry& load_skills();

// One release and scan for the base directory `base` (an error: the warnings
// are logged and the registry is empty). load_skills() calls it once per
// base directory.
std::unique_ptr<SkillRegistry> load_skills_at(const Result<std::filesystem::path>& base);

// The built-in version of a skill: its embedded marker, trimmed, or "1" when
// that is missing or empty.
std::string builtin_skill_version(std::string_view name);

// Brings the built-in copies in `skills_dir` up to date: refreshes built-in
// folders whose marker version or files differ from the program's, removes
// built-in folders of skills the program no longer carries, and installs
// built-in skills that have no folder. A folder without the marker is never
// touched; one with a built-in skill's name keeps that skill from being
// installed. Refreshing deletes only the files the program embeds for that
// skill, keeping the marker until the new one is written, so a refresh that
// fails is tried again on the next start. Removing a retired skill deletes
// its SKILL.md and then its marker (then the folder if it became empty).
// Symbolic links are never followed, replaced or removed: a built-in file at
// or behind a link the user placed is skipped with a warning. Every file the
// user added stays. Failures are logged, not returned.
void release_builtin_skills(const std::filesystem::path& skills_dir);

// Writes the built-in skill `name` into `skills_dir`/`name`: each of `files`
// (embedded paths, "name/...") replaces the file at its place, then the marker
// is written as `version` + LF. Files the user added stay. A file whose place
// is, or lies behind, a symbolic link is skipped with a warning: the link
// stays and nothing is written through it. Fails with Refused when the
// skill's folder or its marker is a link, AlreadyExists when something other
// than a folder stands where one is needed, and with the OS error's kind and
// number when a folder cannot be created or a file written.
Status install_builtin_skill(const std::filesystem::path& skills_dir, std::string_view name,
                             std::span<const std::string_view> files, std::string_view version);

// Adds every valid skill folder of `skills_dir` to `registry`, logging (and
// skipping) the invalid ones. Holds the registry's write lock while it scans.
void scan_skills(const std::filesystem::path& skills_dir, SkillRegistry& registry);

// The "## Skills" section of the system prompt listing the registry's skills
// by name, or nullopt when the registry is empty.
std::optional<std::string> skills_prompt_section(const SkillRegistry& registry);

}  // namespace torvik::skills
