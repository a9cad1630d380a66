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

namespace {

// `arg` without its field codes ("%%" kept as "%"); nullopt when the
// argument was a field code alone.
std::optional<std::string> without_field_codes(const std::string& arg) {
  static constexpr std::string_view kCodes = "fFuUdDnNickvm";
  if (arg.size() == 2 && arg[0] == '%' && kCodes.find(arg[1]) != std::string_view::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < arg.size(); ++i) {
    if (arg[i] == '%' && i + 1 < arg.size()) {
      if (arg[i + 1] == '%') out += '%';
      ++i;
      continue;
    }
    out += arg[i];
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> desktop_exec_arguments(std::string_view exec) {
  std::vector<std::string> args;
  std::string current;
  bool in_word = false;
  bool quoted = false;
  auto finish = [&] {
    if (in_word) {
      if (auto kept = without_field_codes(current)) args.push_back(std::move(*kept));
    }
    current.clear();
    in_word = false;
  };
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() &&
                 std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        current += exec[++i];
      } else {
        current += c;
      }
    } else if (c == ' ' || c == '\t') {
      finish();
    } else if (c == '"') {
      quoted = true;
      in_word = true;
    } else {
      current += c;
      in_word = true;
    }
  }
  if (quoted) return std::nullopt;
  finish();
  if (args.empty() || args.front().empty()) return std::nullopt;
  return args;
}

}  // namespace torvik::text
