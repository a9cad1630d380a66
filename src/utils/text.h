#pragma once

// Small helpers for UTF-8 text: ASCII and Unicode case, case-insensitive
// comparison, the white-space sets callers trim by, decoding UTF-8 one code
// point at a time (validation, lossy conversion, counting, cutting at a
// character start), and splitting and joining lines.
//
// One rule for ill-formed bytes holds throughout: a byte that is not part of
// a well-formed UTF-8 sequence is never white space and never a letter to
// fold; it is kept as it is unless a function says it replaces it. Decoding
// steps over ill-formed input one "maximal subpart" at a time (the longest
// start of a well-formed sequence, or one byte), as the Encoding Standard's
// UTF-8 decoder does, so a count of code points equals the number of
// characters utf8_lossy() would produce.
//
// The UTF-8 primitives are inline so that src/platform, which sits below this
// library, can use them without linking it. to_lower() is declared here and
// defined by the ICU wrapper (encoding.cpp). All functions are thread-safe.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::text {

// ---------------------------------------------------------------- ASCII case

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with A-Z turned into a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// True when `a` and `b` are equal with A-Z and a-z taken as the same.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// True when `text` starts with `prefix`, A-Z and a-z taken as the same.
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);

// The Unicode lower-case form (full case mapping, root locale) of UTF-8 text;
// ill-formed input is first made valid as utf8_lossy() does. Defined with
// the other ICU calls in encoding.cpp.
std::string to_lower(std::string_view utf8);

// `text` as one word for a POSIX shell: in single quotes, each ' written as
// '\''.
std::string sh_single_quoted(std::string_view text);

// The value of hexadecimal digit `c` (0-9, a-f, A-F), or -1.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---------------------------------------------------------------- white space
//
// Four white-space sets, each for the callers that need exactly it:
//   http      SP, HT                           (HTTP's optional white space)
//   web ASCII SP, HT, LF, FF, CR               (the web standards' ASCII white space)
//   ASCII     SP, HT, LF, VT, FF, CR           (C's isspace in the "C" locale)
//   Unicode   the White_Space property: U+0009..U+000D, U+0020, U+0085,
//             U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
//             U+205F, U+3000 (U+200B and U+FEFF are not white space)

constexpr bool is_http_space(char c) { return c == ' ' || c == '\t'; }

constexpr bool is_web_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` without SP and HT at the start, and without SP, HT, CR and LF at
// the end (what is left of a header line's ending goes too).
std::string_view trim_http_space(std::string_view text);

// `text` without web ASCII white space at either end.
std::string_view trim_web_ascii_space(std::string_view text);

// `text` without ASCII white space at either end.
std::string_view trim_ascii_space(std::string_view text);

// The first run of characters that are not ASCII white space ("" when there
// is none).
std::string_view first_ascii_word(std::string_view text);

// The length in bytes of the Unicode white-space character at the start
// (end) of `text`, 0 when there is none there.
std::size_t leading_white_space_length(std::string_view text);
std::size_t trailing_white_space_length(std::string_view text);

// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// trim_white_space() as a string of its own.
std::string trim_unicode_white_space(std::string_view utf8);

// True when `text` is empty or only Unicode white space.
bool is_blank(std::string_view text);

// The runs of `text` between Unicode white space.
std::vector<std::string_view> split_words(std::string_view text);

// ---------------------------------------------------------------- UTF-8

// How a UTF-8 sequence starting with byte `lead` goes on: how many
// continuation bytes follow and the range of the first of them (narrowed to
// rule out overlong forms, surrogates and code points above U+10FFFF).
// continuation < 0: `lead` cannot start a sequence; 0: an ASCII byte.
struct Utf8Lead {
  int continuation;
  unsigned char low;
  unsigned char high;
};

constexpr Utf8Lead utf8_lead(unsigned char lead) {
  if (lead < 0x80) return {0, 0x80, 0xBF};
  if (lead >= 0xC2 && lead <= 0xDF) return {1, 0x80, 0xBF};
  if (lead == 0xE0) return {2, 0xA0, 0xBF};
  if (lead == 0xED) return {2, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {2, 0x80, 0xBF};
  if (lead == 0xF0) return {3, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {3, 0x80, 0xBF};
  if (lead == 0xF4) return {3, 0x80, 0x8F};
  return {-1, 0, 0};
}

// Decodes the code point at `pos` (< text.size()) and advances `pos` past
// it. An ill-formed subpart (a byte that cannot start a sequence, or the
// start of a sequence broken off by a wrong byte or by the end of `text`)
// yields nullopt and is skipped as a whole; the byte that broke it off
// starts the next step.
constexpr std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const Utf8Lead shape = utf8_lead(lead);
  ++pos;
  if (shape.continuation == 0) return lead;
  if (shape.continuation < 0) return std::nullopt;
  char32_t cp = lead & (0x7F >> (shape.continuation + 1));
  for (int k = 0; k < shape.continuation; ++k) {
    if (pos >= text.size()) return std::nullopt;
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < (k == 0 ? shape.low : 0x80) || b > (k == 0 ? shape.high : 0xBF)) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
    ++pos;
  }
  return cp;
}

// The longest prefix of `text` of at most `max_bytes` bytes that does not
// end inside a well-formed character (ill-formed bytes count as characters
// of their own).
constexpr std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // A character is at most four bytes: its start is at most three back.
  for (std::size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
    std::size_t start = max_bytes - back;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;
    std::size_t pos = start;
    const bool whole = next_code_point(text, pos).has_value();
    return text.substr(0, whole && pos > max_bytes ? start : max_bytes);
  }
  return text.substr(0, max_bytes);
}

// True when `pos` is the end of `text` or holds a byte that is not a UTF-8
// continuation byte: cutting there splits no well-formed character.
constexpr bool is_char_boundary(std::string_view text, std::size_t pos) {
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// Where to cut `piece`, a piece taken from the front of a longer text, so
// that no character is split: before a sequence that starts well-formed and
// is broken off by the end of `piece`, else at its end (ill-formed bytes
// count as characters of their own).
constexpr std::size_t utf8_cut_point(std::string_view piece) {
  for (std::size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
    std::size_t start = piece.size() - back;
    if ((static_cast<unsigned char>(piece[start]) & 0xC0) == 0x80) continue;
    std::size_t pos = start;
    const bool whole = next_code_point(piece, pos).has_value();
    // Broken off by the end: every byte after the lead was a fitting one.
    const bool cut_off =
        !whole && pos == piece.size() && utf8_lead(static_cast<unsigned char>(piece[start])).continuation > 0;
    return cut_off ? start : piece.size();
  }
  return piece.size();
}

// Appends code point `cp` (at most U+10FFFF, not a surrogate) as UTF-8.
void append_utf8(char32_t cp, std::string& out);

// The number of bytes of `bytes` equal to `byte`.
std::size_t count_byte(std::string_view bytes, char byte);

// True when every byte of `bytes` is below 0x80.
bool is_ascii(std::string_view bytes);

// Length of the longest prefix of `bytes` made of whole, well-formed
// sequences.
std::size_t valid_utf8_prefix_length(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (shortest forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed subpart replaced by U+FFFD (`bytes` itself
// when it is valid).
std::string utf8_lossy(std::string_view bytes);

// The number of code points of `text`, an ill-formed subpart counting as
// one.
std::size_t count_code_points(std::string_view text);

// `text` unchanged when it has at most `max_chars` code points, else its
// first `max_chars` code points followed by "..." (an ill-formed subpart
// counts as one code point and is kept as it stands).
std::string truncate_chars(std::string_view text, std::size_t max_chars);
inline std::string truncate_chars_50(std::string_view text) { return truncate_chars(text, 50); }
inline std::string truncate_chars_100(std::string_view text) { return truncate_chars(text, 100); }

// ---------------------------------------------------------------- lines

// `text` split into lines at LF; a CR directly before an LF is dropped (a
// CR at the very end, with no LF after it, stays) and a final LF does not
// start an empty last line. "" gives no lines. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// As split_lines(), but one CR ending any line is dropped, the last line's
// too.
std::vector<std::string_view> split_lines_strip_cr(std::string_view text);

// `text` with every CR LF turned into LF (a lone CR stays).
std::string normalise_newlines(std::string_view text);

// A duration as a decimal number in the largest unit it reaches, among s,
// ms, µs and ns: "1.5s", "250ms", "2.5µs", "0ns".
std::string duration_text(std::chrono::nanoseconds duration);

// `time` as "YYYY-MM-DD HH:MM:SS" in UTC, whatever the process's time zone.
std::string utc_date_time_text(std::chrono::sys_seconds time);

// `text` with its control characters made visible, so that output from
// outside (a command's output) shown on a terminal cannot drive it: every C0
// control but line feed and tab becomes its caret form ("\x1b" is "^[", a
// lone CR "^M"; a CR right before a line feed is part of the line end and
// stays), DEL becomes "^?", and a C1 control (U+0080 to U+009F) becomes "M-"
// and the caret form of its low five bits ("M-^["). Everything else, bytes
// that are not well-formed UTF-8 included, is kept as it is.
std::string visible_controls(std::string_view text);

// The length of visible_controls(text), without making it.
std::size_t visible_controls_length(std::string_view text);

// Appends visible_controls(text) to `out`, so that a shown text can be made
// of several parts without copying them together first. `out` grows as
// append does: a caller that appends much reserves first
// (visible_controls_length).
void append_visible_controls(std::string_view text, std::string& out);

// The texts of `parts` joined with `separator` between them.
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

}  // namespace torvik::text
