#include "sandbox/path_rules.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "utils/text.h"

namespace torvik::sandbox {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool is_windows_absolute_path(std::string_view path) {
  if (path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && is_separator(path[2])) return true;
  if (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\")) return true;
  // UNC: two separators, then a server name and a share.
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    std::string_view rest = path.substr(2);
    std::size_t sep = rest.find_first_of("\\/");
    return sep != std::string_view::npos && sep > 0 && sep + 1 < rest.size() && !is_separator(rest[sep + 1]);
  }
  return false;
}

bool is_device_path(std::string_view path) {
  std::string lower = text::ascii_lower(path);
  return lower.starts_with("\\\\.\\") || lower.starts_with("\\\\?\\globalroot\\");
}

bool is_device_path_text(std::string_view path) { return is_device_path(text::trim_white_space(path)); }

bool is_absolute_policy_path(std::string_view path) { return path.starts_with('/'); }

bool path_can_be_granted(std::string_view path) {
  if (is_device_path_text(path)) return true;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(path), ec);
}

}  // namespace torvik::sandbox
