#pragma once

// The built-in skill and cheat-sheet files compiled into the program
// (generated at build time from src/skills/embedded). Read-only, valid for the
// whole process, safe to read from any thread.

#include <optional>
#include <span>
#include <string_view>

namespace torvik::skills {

struct EmbeddedFile {
  std::string_view path;   // relative, components separated by '/'
  std::string_view bytes;  // the file's exact contents
};

// Every built-in skill file, path relative to the skills folder
// ("winget/SKILL.md"); the first component is the skill's name. Sorted by path
// in byte order.
std::span<const EmbeddedFile> embedded_skill_files();

// The bytes of one built-in skill file, looked up by exact path after every
// '\' has been turned into '/'; nullopt for a path not in the set.
std::optional<std::string_view> embedded_skill_file(std::string_view relative_path);

// The built-in cheat sheets by file name ("winget.md"), sorted by name.
std::span<const EmbeddedFile> embedded_cheatsheet_files();

// One built-in cheat sheet by exact name (after '\' becomes '/'), or nullopt.
std::optional<std::string_view> embedded_cheatsheet_file(std::string_view name);

}  // namespace torvik::skills
