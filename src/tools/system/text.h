#pragma once

// Small text helpers shared by the system tools. Internal to this library.
// Texts are UTF-8; "white space" is Unicode White_Space.

#include <string>
#include <string_view>
#include <vector>

namespace torvik::tools::system {

// The length in bytes of the white-space character at the start of `text`,
// 0 when it does not start with one.
std::size_t leading_space_length(std::string_view text);

// The length in bytes of the white-space character at the end of `text`, 0
// when it does not end with one.
std::size_t trailing_space_length(std::string_view text);

// `text` without white space at either end.
std::string_view trim(std::string_view text);

// True when `text` is empty or only white space.
bool is_blank(std::string_view text);

// The white-space-separated words of `text`.
std::vector<std::string_view> split_words(std::string_view text);

// Lines as the shell tool counts them: a line ends at a line feed, one
// carriage return directly before it is removed, and a final line feed does
// not start an empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

// The texts joined with `separator` between them.
template <class Range>
std::string join(const Range& parts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out += separator;
    out += part;
    first = false;
  }
  return out;
}

// Unicode lower case of `text`.
std::string lower(std::string_view text);

// `text` as valid UTF-8: itself when it is, otherwise with every ill-formed
// sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace torvik::tools::system
