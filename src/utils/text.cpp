#include "utils/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>
#include <simdjson.h>

namespace torvik::text {

// ---------------------------------------------------------------- ASCII case

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

// ---------------------------------------------------------------- white space

namespace {

template <class Pred>
std::string_view trim_by(std::string_view text, Pred is_space) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string_view trim_http_space(std::string_view text) {
  while (!text.empty() && is_http_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && (is_http_space(text.back()) || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string_view trim_web_ascii_space(std::string_view text) { return trim_by(text, is_web_ascii_space); }

std::string_view trim_ascii_space(std::string_view text) { return trim_by(text, is_ascii_space); }

std::string_view first_ascii_word(std::string_view text) {
  text = trim_ascii_space(text);
  std::size_t end = 0;
  while (end < text.size() && !is_ascii_space(text[end])) ++end;
  return text.substr(0, end);
}

std::size_t leading_white_space_length(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t pos = 0;
  std::optional<char32_t> c = next_code_point(text, pos);
  return c && is_white_space(*c) ? pos : 0;
}

std::size_t trailing_white_space_length(std::string_view text) {
  // White-space characters are at most three bytes long.
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    std::size_t start = text.size() - len;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;  // look further back
    std::size_t pos = start;
    std::optional<char32_t> c = next_code_point(text, pos);
    return c && pos == text.size() && is_white_space(*c) ? len : 0;
  }
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = leading_white_space_length(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_white_space_length(text)) text.remove_suffix(n);
  return text;
}

std::string trim_unicode_white_space(std::string_view utf8) { return std::string(trim_white_space(utf8)); }

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    if (std::size_t n = leading_white_space_length(text.substr(i))) {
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

// ---------------------------------------------------------------- UTF-8

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

bool block_is_ascii(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & kHighBits) == 0;
}

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

}  // namespace

std::size_t count_byte(std::string_view bytes, char byte) {
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
  // Sixteen bytes at a time: each match subtracts -1 from its byte lane, and
  // the lanes are summed before any can pass 255.
  const __m128i needle = _mm_set1_epi8(byte);
  const __m128i zero = _mm_setzero_si128();
  while (n - i >= 16) {
    __m128i lanes = zero;
    const std::size_t blocks = std::min<std::size_t>((n - i) / 16, 255);
    for (std::size_t b = 0; b < blocks; ++b, i += 16) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(block, needle));
    }
    __m128i sums = _mm_sad_epu8(lanes, zero);
    count += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < n; ++i) count += p[i] == byte ? 1 : 0;
  return count;
}

bool is_ascii(std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    if (!block_is_ascii(bytes.data() + i)) return false;
  }
  for (; i < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) >= 0x80) return false;
  }
  return true;
}

namespace {

// utf8_lead() of every byte, looked up instead of worked out.
constexpr std::array<Utf8Lead, 256> kUtf8Leads = [] {
  std::array<Utf8Lead, 256> table{};
  for (int b = 0; b < 256; ++b) table[static_cast<std::size_t>(b)] = utf8_lead(static_cast<unsigned char>(b));
  return table;
}();

}  // namespace

std::size_t valid_utf8_prefix_length(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (true) {
    // ASCII runs: sixteen bytes at a time, then byte by byte.
    while (i + 16 <= n && block_is_ascii(bytes.data() + i) && block_is_ascii(bytes.data() + i + 8)) i += 16;
    while (i < n && s[i] < 0x80) ++i;
    if (i == n) return n;
    const Utf8Lead shape = kUtf8Leads[s[i]];
    if (shape.continuation < 0 || n - i <= static_cast<std::size_t>(shape.continuation)) return i;
    if (s[i + 1] < shape.low || s[i + 1] > shape.high) return i;
    for (int k = 2; k <= shape.continuation; ++k) {
      if ((s[i + static_cast<std::size_t>(k)] & 0xC0) != 0x80) return i;
    }
    i += static_cast<std::size_t>(shape.continuation) + 1;
  }
}

bool is_valid_utf8(std::string_view bytes) {
  // simdjson checks with the widest vector unit the processor has.
  return simdjson::validate_utf8(bytes.data(), bytes.size());
}

std::string utf8_lossy(std::string_view bytes) {
  std::size_t valid = valid_utf8_prefix_length(bytes);
  if (valid == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  out.append(bytes.substr(0, valid));
  std::size_t pos = valid;
  while (pos < bytes.size()) {
    std::size_t start = pos;
    if (next_code_point(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      out.append(kReplacementUtf8);
    }
  }
  return out;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    (void)next_code_point(text, pos);
    ++count;
  }
  return count;
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < max_chars && pos < text.size(); ++count) {
    (void)next_code_point(text, pos);
  }
  if (pos >= text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  out += "...";
  return out;
}

// ---------------------------------------------------------------- lines

namespace {

std::vector<std::string_view> split_at_lf(std::string_view text, bool strip_final_cr) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if ((lf != std::string_view::npos || strip_final_cr) && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) { return split_at_lf(text, false); }

std::vector<std::string_view> split_lines_strip_cr(std::string_view text) { return split_at_lf(text, true); }

std::string normalise_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string duration_text(std::chrono::nanoseconds duration) {
  const auto ns = duration.count();
  if (ns >= 1'000'000'000) return fmt::format("{}s", static_cast<double>(ns) / 1e9);
  if (ns >= 1'000'000) return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
  if (ns >= 1'000) return fmt::format("{}µs", static_cast<double>(ns) / 1e3);
  return fmt::format("{}ns", ns);
}

std::string utc_date_time_text(std::chrono::sys_seconds time) {
  using namespace std::chrono;
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

namespace {

// True for the bytes visible_controls may rewrite: the C0 controls, DEL and
// the lead byte of a C1 control. Every other byte is copied as it is.
constexpr bool may_be_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F || byte == 0xC2; }

// Walks `text` in visible_controls' terms: `plain(run)` for each run of bytes
// kept as they are, `control(byte, c1)` for each control made visible (`c1`:
// the second byte of a C1 control, `byte` its lead).
template <class Plain, class Control>
void walk_controls(std::string_view text, Plain&& plain, Control&& control) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && !may_be_control(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) plain(text.substr(i, run - i));
    if (run == text.size()) return;
    i = run;
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const bool line_end = byte == '\n' || (byte == '\r' && next == '\n');
    if ((byte < 0x20 && byte != '\t' && !line_end) || byte == 0x7F) {
      control(byte, false);
      ++i;
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      control(next, true);
      i += 2;
    } else {
      plain(text.substr(i, 1));
      ++i;
    }
  }
}

}  // namespace

std::size_t visible_controls_length(std::string_view text) {
  std::size_t length = 0;
  walk_controls(
      text, [&](std::string_view run) { length += run.size(); },
      [&](unsigned char, bool c1) { length += c1 ? 4 : 2; });
  return length;
}

void append_visible_controls(std::string_view text, std::string& out) {
  walk_controls(
      text, [&](std::string_view run) { out.append(run); },
      [&](unsigned char byte, bool c1) {
        if (c1) {
          out += "M-^";
          out += static_cast<char>((byte - 0x80) | 0x40);
        } else {
          out += '^';
          out += static_cast<char>(byte ^ 0x40);
        }
      });
}

std::string visible_controls(std::string_view text) {
  std::string out;
  // Most texts hold no control: one walk, grown only for those that do.
  out.reserve(text.size());
  append_visible_controls(text, out);
  return out;
}

std::string sh_single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace torvik::text
