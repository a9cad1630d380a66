#pragma once

// The per-user base directory and the fixed paths below it. Every call
// resolves the directory anew (profile folder joined with AppData/Local/juvo)
// and creates it when missing; nothing is cached. All functions may run on any
// thread at once: directory creation is idempotent.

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

// projects_dir() joined with the slug of the process's working directory
// ("." when it cannot be read), created with its parents.
Result<std::filesystem::path> session_project_dir();

}  // namespace torvik::config
