#pragma once

// Decoding one backslash escape of a JSON string, for the readers that scan
// JSON text straight into records (session lines, streamed reply chunks)
// instead of going through the general reader. Inline: it sits on their hot
// paths.

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace torvik::json {

namespace escape_detail {

// The four hex digits at `pos`, which moves past them; false when there are
// fewer than four or one is not a hex digit.
inline bool hex4(std::string_view text, std::size_t& pos, char32_t& unit) {
  if (text.size() - pos < 4) return false;
  unit = 0;
  for (int k = 0; k < 4; ++k) {
    const int d = text::hex_digit(text[pos++]);
    if (d < 0) return false;
    unit = unit * 16 + static_cast<char32_t>(d);
  }
  return true;
}

}  // namespace escape_detail

// The first byte in [p, end) that ends a run of plain JSON string text: a
// '"', a backslash or a control character below 0x20; `end` when there is
// none. Sixteen bytes at a time where the machine allows.
inline const char* find_string_stop(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // max(v, 0x1F) == 0x1F exactly for the unsigned bytes below 0x20.
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space);
    const __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

// What the one-letter escape "\\" + `c` stands for ('"', '\\', '/', b, f,
// n, r, t); 0 for 'u' and for letters JSON does not allow.
constexpr char simple_escape(char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
      return c;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// `text[pos]` is the backslash of an escape inside a JSON string. Appends
// what the escape stands for to `out` (a \uXXXX as UTF-8, a surrogate pair
// as the one character it encodes) and moves `pos` past it. False, with
// `pos` left anywhere, for an escape JSON does not allow: an unknown letter,
// fewer than four hex digits, or a lone or reversed surrogate.
inline bool decode_escape(std::string_view text, std::size_t& pos, std::string& out) {
  if (text.size() - pos < 2) return false;
  const char c = text[pos + 1];
  pos += 2;
  if (const char plain = simple_escape(c)) {
    out += plain;
    return true;
  }
  if (c != 'u') return false;
  char32_t cp = 0;
  if (!escape_detail::hex4(text, pos, cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (text.size() - pos < 2 || text[pos] != '\\' || text[pos + 1] != 'u') return false;
    pos += 2;
    char32_t low = 0;
    if (!escape_detail::hex4(text, pos, low) || low < 0xDC00 || low > 0xDFFF) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  text::append_utf8(cp, out);
  return true;
}

}  // namespace torvik::json
