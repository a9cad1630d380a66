#include "utils/desktop_entry.h"

#include "utils/text.h"

namespace torvik::text {

std::string unescape_desktop_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[++i];
    switch (next) {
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
        out += next;
    }
  }
  return out;
}

std::map<std::string, std::string, std::less<>> desktop_entry_keys(std::string_view text) {
  std::map<std::string, std::string, std::less<>> keys;
  bool in_entry = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim_ascii_space(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    keys.emplace(std::string(trim_ascii_space(line.substr(0, eq))),
                 std::string(trim_ascii_space(line.substr(eq + 1))));
  }
  return keys;
}

}  // namespace torvik::text
