#include "config/environment_refresh.h"

#include <set>
#include <vector>

#include "config/debug_format.h"
#include "platform/environment.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::config {
namespace {

constexpr std::string_view kLogTarget = "torvik::utils::env_refresh";
constexpr int kExpansionPasses = 4;
constexpr const char* kEssentialVariables[] = {"COMSPEC", "SystemRoot", "WINDIR", "PATH"};

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) { return ascii_upper(a) == ascii_upper(b); }

// Merges the search-path pieces in order, dropping blanks and pieces seen
// before (compared ignoring ASCII case, before any expansion).
std::string merge_paths(const std::vector<std::string_view>& sources, char separator) {
  std::vector<std::string> entries;
  std::set<std::string> seen;
  for (std::string_view source : sources) {
    std::size_t start = 0;
    while (start <= source.size()) {
      std::size_t end = source.find(separator, start);
      if (end == std::string_view::npos) end = source.size();
      std::string_view piece = text::trim_white_space(source.substr(start, end - start));
      if (!piece.empty() && seen.insert(ascii_upper(piece)).second) entries.emplace_back(piece);
      start = end + 1;
    }
  }
  std::string joined;
  for (const auto& e : entries) {
    if (!joined.empty()) joined += separator;
    joined += e;
  }
  return joined;
}

// One expansion pass of `value` against `snapshot`: every %NAME% with a later
// closing '%' is replaced by the snapshot's value (name matched ignoring ASCII
// case), else the process variable, else nothing.
std::string expand_once(std::string_view value, const EnvironmentMap& snapshot) {
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t open = value.find('%', i);
    if (open == std::string_view::npos) break;
    std::size_t close = value.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(value.substr(i, open - i));
    std::string_view name = value.substr(open + 1, close - open - 1);
    if (!name.empty()) {
      const std::string* found = nullptr;
      for (const auto& [k, v] : snapshot) {
        if (equals_ascii_ci(k, name)) {
          found = &v;
          break;
        }
      }
      if (found) {
        out += *found;
      } else if (auto process = platform::env::get(name)) {
        out += *process;
      }
    }
    i = close + 1;
  }
  out.append(value.substr(std::min(i, value.size())));
  return out;
}

bool has_name_ci(const EnvironmentMap& map, std::string_view name) {
  for (const auto& entry : map) {
    if (equals_ascii_ci(entry.first, name)) return true;
  }
  return false;
}

}  // namespace

EnvironmentMap refresh_environment(platform::EnvironmentSource& source, char path_separator) {
  EnvironmentMap map;
  std::optional<std::string> system_path;
  std::optional<std::string> user_path;

  if (auto values = source.machine_values()) {
    for (auto& v : *values) {
      if (equals_ascii_ci(v.name, "Path")) system_path = v.text;
      if (v.name == "USERNAME") continue;
      map.insert_or_assign(v.name, v.text);
    }
  }
  if (auto values = source.user_values()) {
    for (auto& v : *values) {
      if (equals_ascii_ci(v.name, "Path")) {
        user_path = v.text;
        continue;
      }
      map.insert_or_assign(v.name, v.text);
    }
  }

  if (system_path || user_path) {
    std::vector<std::string> extra;
    if (auto profile = platform::env::get("USERPROFILE")) {
      extra.push_back(*profile + "\\AppData\\Local\\Microsoft\\WinGet\\Links");
      extra.push_back(*profile + "\\AppData\\Local\\Programs\\MiKTeX\\miktex\\bin\\x64");
    }
    std::vector<std::string_view> sources;
    if (system_path) sources.push_back(*system_path);
    if (user_path) sources.push_back(*user_path);
    for (const auto& e : extra) sources.push_back(e);
    map.insert_or_assign("Path", merge_paths(sources, path_separator));
  }

  for (int pass = 0; pass < kExpansionPasses; ++pass) {
    const EnvironmentMap snapshot = map;
    for (auto& [name, value] : map) value = expand_once(value, snapshot);
  }

  for (const char* essential : kEssentialVariables) {
    if (has_name_ci(map, essential)) continue;
    if (auto process = platform::env::get(essential)) map.emplace(essential, *process);
  }

  log::debug(kLogTarget, "starting env filter");
  for (auto it = map.begin(); it != map.end();) {
    std::vector<std::string> reasons;
    if (it->first.empty()) reasons.push_back("empty key");
    if (it->first.find('=') != std::string::npos) reasons.push_back("key contains '='");
    if (it->first.find('\0') != std::string::npos) reasons.push_back("key contains NUL");
    if (it->second.find('\0') != std::string::npos) reasons.push_back("value contains NUL");
    if (reasons.empty()) {
      ++it;
      continue;
    }
    std::string list = "[";
    for (std::size_t i = 0; i < reasons.size(); ++i) list += (i ? ", " : "") + debug_text(reasons[i]);
    list += "]";
    // The value may be a secret: the warning names the variable and the reasons only.
    log::warn(kLogTarget, "Skipping environment variable {} due to invalid data ({})", debug_text(it->first),
              list);
    it = map.erase(it);
  }
  return map;
}

EnvironmentMap refresh_environment_from_registry() {
  auto source = platform::make_system_environment_source();
  return refresh_environment(*source);
}

void apply_environment(const EnvironmentMap& entries) {
  for (const auto& [name, value] : entries) platform::env::set_ignoring_case(name, value);
}

}  // namespace torvik::config
