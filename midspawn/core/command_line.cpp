#include "command_line.h"

namespace torvik::midspawn {

std::u16string quote_argument(std::u16string_view argument) {
  if (!argument.empty() && argument.find_first_of(u" \t\"") == std::u16string_view::npos) {
    return std::u16string(argument);
  }
  std::u16string out = u"\"";
  std::size_t backslashes = 0;
  for (const char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      out.append(backslashes * 2 + 1, u'\\');
    } else {
      out.append(backslashes, u'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, u'\\');
  out.push_back(u'"');
  return out;
}

std::u16string build_command_line(std::u16string_view command, const std::vector<std::u16string>& args) {
  std::u16string line = quote_argument(command);
  for (const auto& arg : args) {
    line.push_back(u' ');
    line += quote_argument(arg);
  }
  return line;
}

}  // namespace torvik::midspawn
