#include "uia/app_scanner.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "platform/environment.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::uia {

namespace {

constexpr std::string_view kTarget = "torvik::tools::categories::windows::app_scanner";

// A desktop entry's string value with its escapes (\s \n \t \r \\) read.
std::string unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

// The locale keys of a LANG value, most specific first:
// lang_COUNTRY@MODIFIER, lang_COUNTRY, lang@MODIFIER, lang.
std::vector<std::string> locale_keys(std::string_view lang) {
  if (lang.empty() || lang == "C" || lang == "POSIX") return {};
  std::string_view modifier;
  if (auto at = lang.find('@'); at != std::string_view::npos) {
    modifier = lang.substr(at + 1);
    lang = lang.substr(0, at);
  }
  if (auto dot = lang.find('.'); dot != std::string_view::npos) lang = lang.substr(0, dot);
  std::string_view country;
  if (auto underscore = lang.find('_'); underscore != std::string_view::npos) {
    country = lang.substr(underscore + 1);
    lang = lang.substr(0, underscore);
  }
  if (lang.empty()) return {};
  std::vector<std::string> keys;
  const std::string base(lang);
  if (!country.empty() && !modifier.empty())
    keys.push_back(base + "_" + std::string(country) + "@" + std::string(modifier));
  if (!country.empty()) keys.push_back(base + "_" + std::string(country));
  if (!modifier.empty()) keys.push_back(base + "@" + std::string(modifier));
  keys.push_back(base);
  return keys;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buffer).str();
}

// The absolute folders of a colon-separated list, in order.
std::vector<std::filesystem::path> absolute_entries(std::string_view list) {
  std::vector<std::filesystem::path> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(start, end - start);
    if (!entry.empty() && entry.front() == '/') out.emplace_back(std::string(entry));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> desktop_entry_name(std::string_view text, std::string_view lang) {
  std::map<std::string, std::string, std::less<>> keys;
  bool in_entry_group = false;
  bool seen_group = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_ascii_space(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Only the first group, [Desktop Entry], describes the application.
      if (seen_group && in_entry_group) break;
      seen_group = true;
      in_entry_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry_group) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(text::trim_ascii_space(line.substr(0, eq)));
    std::string_view value = text::trim_ascii_space(line.substr(eq + 1));
    keys.emplace(std::move(key), std::string(value));  // the first of a key counts
  }
  auto value_of = [&](std::string_view key) -> std::optional<std::string> {
    auto it = keys.find(key);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  };
  if (value_of("Type") != "Application") return std::nullopt;
  if (value_of("Hidden") == "true" || value_of("NoDisplay") == "true") return std::nullopt;
  for (const std::string& locale : locale_keys(lang)) {
    if (auto name = value_of("Name[" + locale + "]"); name && !name->empty()) return unescape(*name);
  }
  auto name = value_of("Name");
  if (!name || name->empty()) return std::nullopt;
  return unescape(*name);
}

std::vector<std::filesystem::path> application_dirs() {
  std::vector<std::filesystem::path> dirs;
  std::string data_dirs =
      platform::env::get_non_empty("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
  std::vector<std::filesystem::path> system = absolute_entries(data_dirs);
  for (auto it = system.rbegin(); it != system.rend(); ++it) dirs.push_back(*it / "applications");
  std::optional<std::filesystem::path> home;
  if (auto data_home = platform::env::get_non_empty("XDG_DATA_HOME");
      data_home && data_home->front() == '/') {
    home = *data_home;
  } else if (auto user_home = platform::env::get_non_empty("HOME")) {
    home = std::filesystem::path(*user_home) / ".local" / "share";
  }
  if (home) dirs.push_back(*home / "applications");
  return dirs;
}

void scan_application_dir(const std::filesystem::path& directory, InstalledApps& apps) {
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) return;
  const std::string lang = platform::env::get("LANG").value_or("");
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::filesystem::directory_entry& entry = *it;
    std::error_code type_ec;
    if (entry.is_symlink(type_ec)) continue;
    if (entry.is_directory(type_ec)) {
      scan_application_dir(entry.path(), apps);
      continue;
    }
    const std::string file_name = entry.path().filename().string();
    if (!file_name.ends_with(".desktop") || !entry.is_regular_file(type_ec)) continue;
    auto content = read_file(entry.path());
    if (!content) continue;
    auto name = desktop_entry_name(*content, lang);
    if (!name) continue;
    apps.insert_or_assign(*name, Win32App{*name, *name, entry.path().string()});
  }
}

InstalledApps scan_installed_apps(AppScanner& scanner) {
  const auto now = scanner.clock ? scanner.clock() : std::chrono::steady_clock::now();
  if (scanner.apps && scanner.last_scan &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *scanner.last_scan) < kAppCacheLifetime) {
    log::debug(kTarget, "使用缓存的已安装应用列表 ({} 个应用)", scanner.apps->size());
    return *scanner.apps;
  }
  InstalledApps apps;
  for (const std::filesystem::path& dir : application_dirs()) scan_application_dir(dir, apps);
  log::debug(kTarget, "扫描完成，发现 {} 个已安装应用", apps.size());
  scanner.apps = apps;
  scanner.last_scan = now;
  return apps;
}

}  // namespace torvik::uia
