#include "tools/system/text.h"

#include <array>
#include <cstdint>

#include "utils/encoding.h"

namespace torvik::tools::system {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the (well-formed) character starting at `i`; 0 length when the
// bytes there are not a whole character.
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& c) {
  auto b = static_cast<unsigned char>(text[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto cont = static_cast<unsigned char>(text[i + k]);
    if ((cont & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cont & 0x3F);
  }
  return len;
}

}  // namespace

std::size_t leading_space_length(std::string_view text) {
  if (text.empty()) return 0;
  char32_t c = 0;
  std::size_t len = decode_at(text, 0, c);
  return len != 0 && is_white_space(c) ? len : 0;
}

std::size_t trailing_space_length(std::string_view text) {
  // White-space characters are at most three bytes long.
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    std::size_t start = text.size() - len;
    auto lead = static_cast<unsigned char>(text[start]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    char32_t c = 0;
    if (decode_at(text, start, c) == len && is_white_space(c)) return len;
    return 0;
  }
  return 0;
}

std::string_view trim(std::string_view text) {
  while (std::size_t n = leading_space_length(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space_length(text)) text.remove_suffix(n);
  return text;
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    std::size_t n = leading_space_length(text.substr(i));
    if (n != 0) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line =
        nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string lower(std::string_view text) { return torvik::text::to_lower(text); }

std::string lossy_utf8(std::string_view bytes) {
  if (torvik::text::is_valid_utf8(bytes)) return std::string(bytes);
  return torvik::text::utf8_lossy(bytes);
}

}  // namespace torvik::tools::system
