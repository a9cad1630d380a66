#include "config/paths.h"

#include <system_error>

#include <fmt/format.h>

#include "display/registry.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace torvik::config {

namespace fs = std::filesystem;

std::optional<fs::path> user_base_dir() {
  auto profile = platform::profile_folder();
  if (!profile) return std::nullopt;
  fs::path dir = *profile / "AppData" / "Local" / "juvo";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    display::display_print_line(fmt::format("警告: 无法创建基础目录 {}: {}", dir.string(), ec.message()));
    return std::nullopt;
  }
  return dir;
}

Result<fs::path> base_dir() {
  if (auto dir = user_base_dir()) return *dir;
  return fail(ErrorCode::Unavailable, "无法获取用户主目录");
}

Result<fs::path> env_file_path() {
  JUVO_ASSIGN_OR_RETURN(fs::path dir, base_dir());
  return dir / ".env";
}

Result<fs::path> config_toml_path() {
  JUVO_ASSIGN_OR_RETURN(fs::path dir, base_dir());
  return dir / "config.toml";
}

fs::path projects_dir() {
  if (auto dir = user_base_dir()) return *dir / "projects";
  return fs::path("projects");
}

Result<fs::path> scheduled_sessions_dir() {
  JUVO_ASSIGN_OR_RETURN(fs::path dir, base_dir());
  fs::path sessions = dir / "sessions" / "scheduled";
  // Conversations are the user's own: folders made here are owner-only.
  if (Status made = platform::create_folders(sessions, platform::FileAccess::UserOnly); !made) {
    return fail(Error::from_errno(
        made.error().os_errno(),
        fmt::format("无法创建计划任务会话目录 {}: {}", sessions.string(), made.error().message())));
  }
  return sessions;
}

std::string project_slug(std::string_view working_dir) {
  std::string text;
  text.reserve(working_dir.size());
  for (char c : working_dir) {
    if (c == ':') continue;
    char out = (c == '\\' || c == '/') ? '-' : c;
    if (out == '-' && !text.empty() && text.back() == '-') continue;
    text += out;
  }
  if (text.empty()) return "unknown";
  auto first = text.find_first_not_of('-');
  if (first == std::string::npos) return "";
  auto last = text.find_last_not_of('-');
  return text.substr(first, last - first + 1);
}

std::string session_folder_name(std::string_view working_dir) {
  std::string slug = project_slug(text::utf8_lossy(working_dir));
  if (slug.size() <= kMaxFolderNameBytes && text::is_valid_utf8(working_dir)) return slug;
  // "-" and 64 hexadecimal digits follow the part of the slug kept.
  constexpr std::size_t kKept = kMaxFolderNameBytes - 65;
  std::string name(text::utf8_prefix(slug, kKept));
  while (!name.empty() && name.back() == '-') name.pop_back();
  if (!name.empty()) name += '-';
  return name + utils::sha256_hex(working_dir);
}

std::optional<std::string> earlier_session_folder_name(std::string_view working_dir) {
  std::string earlier = project_slug(text::utf8_lossy(working_dir));
  if (earlier.size() > kMaxFolderNameBytes || earlier == session_folder_name(working_dir)) return std::nullopt;
  return earlier;
}

namespace {

// The process's working directory, "." when it cannot be read.
fs::path working_directory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

}  // namespace

Result<fs::path> session_project_dir() {
  fs::path dir = projects_dir() / session_folder_name(working_directory().native());
  JUVO_TRY(platform::create_folders(dir, platform::FileAccess::UserOnly));
  return dir;
}

std::optional<fs::path> earlier_session_project_dir() {
  const auto name = earlier_session_folder_name(working_directory().native());
  if (!name) return std::nullopt;
  fs::path dir = projects_dir() / *name;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

}  // namespace torvik::config
