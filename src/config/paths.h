#pragma once

// The per-user base directory and the fixed paths below it. Every call
// resolves the directory anew (profile folder joined with AppData/Local/juvo)
// and creates it when missing; nothing is cached. All functions may run on any
// thread at once: directory creation is idempotent.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace torvik::config {

// The base directory, created with its parents when missing. Nullopt when the
// profile folder is unknown, or when the directory cannot be created (then the
// line "警告: 无法创建基础目录 {path}: {error}" is printed first).
std::optional<std::filesystem::path> user_base_dir();

// The base directory, or the Unavailable error "无法获取用户主目录".
Result<std::filesystem::path> base_dir();

// <base>/.env and <base>/config.toml; the base_dir error passes through.
Result<std::filesystem::path> env_file_path();
Result<std::filesystem::path> config_toml_path();

// <base>/projects, or the relative "projects" without a base directory.
// Creates nothing.
std::filesystem::path projects_dir();

// <base>/sessions/scheduled, created with its parents (a failed creation
// carries the OS error's kind and number).
Result<std::filesystem::path> scheduled_sessions_dir();

// The slug naming the session folder of a working directory given as text:
// ':' deleted, '\' and '/' turned into '-', runs of '-' collapsed, then
// "unknown" when empty, else leading and trailing '-' trimmed (which may
// leave it empty).
std::string project_slug(std::string_view working_dir);

// The longest file name the file systems take, in bytes.
inline constexpr std::size_t kMaxFolderNameBytes = 255;

// The name of the session folder of the working directory whose path is the
// bytes `working_dir`, as the system gives them: its slug (project_slug)
// when the path is well-formed UTF-8 and the slug fits in one file name
// (kMaxFolderNameBytes); otherwise the slug of its text (ill-formed bytes
// read as U+FFFD) cut to fit at a character boundary, without trailing '-',
// then "-" and the SHA-256 of the path's bytes in lower-case hexadecimal
// (the digest alone when nothing of the slug is left). So every folder keeps
// sessions of its own: a path whose slug is too long for one name, and paths
// that differ only in bytes that are not UTF-8. Every user of a session
// folder's name goes through this function.
std::string session_folder_name(std::string_view working_dir);

// projects_dir() joined with session_folder_name of the process's working
// directory ("." when it cannot be read), created with its parents.
Result<std::filesystem::path> session_project_dir();

// The name the session folder of `working_dir` had before names took the
// path's digest (the slug of its text, ill-formed bytes read as U+FFFD):
// nullopt when that is the name it has now, or did not fit in a file name
// (no sessions could be kept under it).
std::optional<std::string> earlier_session_folder_name(std::string_view working_dir);

// projects_dir() joined with earlier_session_folder_name of the process's
// working directory, when there is one and that folder exists (it is not
// made); nullopt otherwise.
std::optional<std::filesystem::path> earlier_session_project_dir();

}  // namespace torvik::config
