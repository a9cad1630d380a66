#include "config/text.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

namespace torvik::config {
namespace {

// Length of the white-space character at the start of `s`, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2 &&
      (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0)) {
    return 2;
  }
  if (s.size() >= 3) {
    std::string_view t = s.substr(0, 3);
    static constexpr std::string_view kThree[] = {
        "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
        "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto w : kThree) {
      if (t == w) return 3;
    }
  }
  return 0;
}

// Length of the white-space character at the end of `s`, or 0.
std::size_t trailing_space(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (leading_space(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  // The path is a context line, so that callers which already name the file
  // can show the cause alone; to_string() reads "<path>: <cause>".
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return fail(Error::from_errno(EISDIR, std::make_error_code(std::errc::is_a_directory).message())
                    .context(path.string()));
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::from_errno(errno, std::strerror(errno)).context(path.string()));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(Error::from_errno(errno, std::strerror(errno)).context(path.string()));
  if (!is_valid_utf8(text)) {
    return fail(
        Error(ErrorCode::InvalidArgument, "stream did not contain valid UTF-8").context(path.string()));
  }
  return text;
}

}  // namespace torvik::config
