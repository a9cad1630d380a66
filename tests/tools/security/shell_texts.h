#pragma once

// Building shell texts for the guards' tests.

#include <map>
#include <string>
#include <string_view>

#include "platform/environment.h"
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

// Sets HOME in the environment map for a test's lifetime (the filter reads
// the home folder's path from it).
class HomeFolder {
 public:
  explicit HomeFolder(const char* path) { platform::env::set("HOME", path); }
  ~HomeFolder() { platform::env::replace_all(saved_); }
  HomeFolder(const HomeFolder&) = delete;
  HomeFolder& operator=(const HomeFolder&) = delete;

 private:
  std::map<std::string, std::string> saved_ = platform::env::snapshot();
};

}  // namespace torvik::tools::security
