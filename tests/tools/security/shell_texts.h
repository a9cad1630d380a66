#pragma once

// Building shell texts for the guards' tests.

#include <string>
#include <string_view>

#include "utils/text.h"

namespace torvik::tools::security {

// `content` as printf's format (and echo -e's text) writes it, single-quoted.
inline std::string printf_format(std::string_view content) {
  std::string out;
  for (char c : content) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out.push_back(c);
    }
  }
  return text::sh_single_quoted(out);
}

}  // namespace torvik::tools::security
