#pragma once

// UTF-8 <-> UTF-16 conversion for the launchers' portable code, which keeps
// Windows' wide strings as char16_t on every build.

#include <string>
#include <string_view>

namespace torvik::midspawn {

// Decodes UTF-8 into UTF-16 code units. Each malformed sequence (a stray
// continuation byte, a cut sequence, an overlong form, an encoded surrogate,
// a value above U+10FFFF) becomes one U+FFFD, as the system's own converter
// does, and decoding goes on after it.
std::u16string utf8_to_utf16(std::string_view text);

// Encodes UTF-16 code units as UTF-8. A surrogate without its partner
// becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace torvik::midspawn
