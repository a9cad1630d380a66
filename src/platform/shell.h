#pragma once

// The command interpreter that runs the shell tool's commands on this
// platform, the line that tells the model which one it is, and the facts the
// tool reports about the paths a command names.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace torvik::platform {

enum class ShellKind {
  PowerShell,  // powershell -Command <command>
  Cmd,         // cmd /C <command>, the command appended verbatim
  PosixSh,     // /bin/sh -c <command>
};

// The interpreter for a command; `use_cmd` asks for cmd instead of
// PowerShell. Windows: PowerShell or cmd; Linux: POSIX sh either way.
ShellKind shell_kind(bool use_cmd);

// The interpreter that runs background commands (Windows: PowerShell; Linux:
// POSIX sh).
ShellKind background_shell_kind();

// The first line of the shell tool's description, naming the interpreter
// commands run under.
std::string_view shell_description_first_line();

// How the prompt's skills section names the folder of one skill (Windows:
// "%LOCALAPPDATA%/juvo/skills/<skill-name>/"; Linux: the same folder below
// $HOME).
std::string_view skill_folder_prompt_path();

// The agents' prompt section on installing software with this platform's
// package tools (Windows: winget, Chocolatey, Scoop; Linux: apt), beginning
// with its "### " heading and ending with a line break; line ends "\n".
std::string_view software_install_prompt_section();

// How the agents' prompts name the user's desktop folder (Windows:
// "%USERPROFILE%\Desktop"; Linux: "$HOME/Desktop").
std::string_view desktop_prompt_path();

// What the file system says about one path.
struct PathFacts {
  bool exists = false;   // anything is there (links followed)
  bool is_file = false;  // a regular file, not a directory and not a link
  std::optional<std::uint64_t>
      size_bytes;  // the reported size, directories included; nullopt when unreadable
};

PathFacts path_facts(const std::filesystem::path& path);

}  // namespace torvik::platform
