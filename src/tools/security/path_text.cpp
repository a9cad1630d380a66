#include "tools/security/path_text.h"

#include <array>
#include <vector>

#include "tools/security/pattern_table.h"
#include "utils/text.h"

namespace torvik::tools::security {
namespace {

constexpr std::array<const char*, 3> kVariablePatterns = {
    R"(%([^%]+)%)",
    R"(\$\{([^}]+)\})",
    R"(\$([A-Za-z_][A-Za-z0-9_]*))",
};

const PatternTable& variable_patterns() {
  static const PatternTable patterns = compile_patterns(kVariablePatterns);
  return patterns;
}

// Replaces every match of `re` (left to right, not overlapping) by the value
// of the variable its first group names, when that value is usable.
std::string replace_variables(std::string_view text, const regex::Regex& re,
                              const EnvironmentLookup& lookup) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto match = re.find(text, pos);
    if (!match) break;
    out.append(text.substr(pos, match->start() - pos));
    auto value = lookup((*match)[1]);
    if (value && text::is_valid_utf8(*value)) {
      out += *value;
    } else {
      out.append((*match)[0]);
    }
    pos = match->end();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

bool is_drive(std::string_view text) {
  return text.size() == 2 && text[1] == ':' &&
         ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// The components of `path`: an optional drive, an optional root (given as
// "/"), then the non-empty names between separators.
std::vector<std::string_view> components(std::string_view path, std::string_view separators) {
  std::vector<std::string_view> out;
  if (path.size() >= 2 && is_drive(path.substr(0, 2))) {
    out.push_back(path.substr(0, 2));
    path.remove_prefix(2);
  }
  if (!path.empty() && separators.find(path.front()) != std::string_view::npos) out.push_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of(separators, start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string expand_environment_variables(std::string_view path, const EnvironmentLookup& lookup) {
  std::string expanded(path);
  for (const auto& re : variable_patterns()) expanded = replace_variables(expanded, re, lookup);
  return expanded;
}

bool looks_relative(std::string_view expanded) {
  for (std::string_view absolute : {"/", "C:\\", "D:\\", "E:\\", "F:\\"}) {
    if (expanded.starts_with(absolute)) return false;
  }
  // The second character, counted in code points.
  if (expanded.empty()) return true;
  std::size_t second = 0;
  (void)text::next_code_point(expanded, second);
  return !(second < expanded.size() && expanded[second] == ':');
}

bool path_starts_with(std::string_view path, std::string_view prefix, std::string_view separators) {
  auto whole = components(path, separators);
  auto head = components(prefix, separators);
  if (head.size() > whole.size()) return false;
  for (std::size_t i = 0; i < head.size(); ++i) {
    bool same = i == 0 && is_drive(head[i]) && is_drive(whole[i])
                    ? text::ascii_lower(head[i][0]) == text::ascii_lower(whole[i][0])
                    : head[i] == whole[i];
    if (!same) return false;
  }
  return true;
}

std::string normalize_absolute_lexically(std::string_view path) {
  std::string root;
  std::string_view separators;
  char separator = '/';
  if (path.size() >= 3 && is_drive(path.substr(0, 2)) && (path[2] == '\\' || path[2] == '/')) {
    root = std::string(path.substr(0, 2)) + "\\";
    separators = "\\/";
    separator = '\\';
  } else if (path.starts_with('/')) {
    root = "/";
    separators = "/";
  } else {
    return std::string(path);
  }
  auto parts = components(path, separators);
  // Leading drive and root are given by `root`.
  std::size_t first_name = separator == '\\' ? 2 : 1;
  std::vector<std::string_view> names;
  for (std::size_t i = first_name; i < parts.size(); ++i) {
    auto part = parts[i];
    if (part == ".") continue;
    if (part == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(part);
  }
  std::string out = root;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(separator);
    out.append(names[i]);
  }
  return out;
}

}  // namespace torvik::tools::security
