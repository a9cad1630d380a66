#include "utils/text.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace torvik::text {
namespace {

using Lines = std::vector<std::string_view>;

// ---------------------------------------------------------------- case

TEST(TextCase, AsciiLowerTouchesOnlyAsciiLetters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"AbC-Z@[`", "abc-z@[`"},                  // '@' and '[' border A..Z
      {"\xC3\x84\xC3\x96", "\xC3\x84\xC3\x96"},  // Ä Ö stay
      {"I\xFF\x80Q", "i\xFF\x80q"},              // ill-formed bytes kept
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_lower(c.in), c.out) << c.in;
}

TEST(TextCase, UnicodeLowerFoldsBeyondAscii) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ABC", "abc"},
      {"\xC3\x84rger", "\xC3\xA4rger"},                          // Ärger
      {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86"},  // ΣΟΦ
      {"A\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},  // ill-formed bytes become U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(TextCase, CaseInsensitiveComparisonIsAsciiOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"abc", "abcd", false},
      {"@", "`", false},                // neighbours of A and a
      {"[", "{", false},                // neighbours of Z and z
      {"\xC3\x84", "\xC3\xA4", false},  // Ä ä: not ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ignore_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equals_ignore_ascii_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_TRUE(starts_with_ignore_ascii_case("SHA256//key", "sha256//"));
  EXPECT_TRUE(starts_with_ignore_ascii_case("x", ""));
  EXPECT_FALSE(starts_with_ignore_ascii_case("sha", "sha256//"));
}

// ---------------------------------------------------------------- white space

TEST(TextWhiteSpace, AsciiSetsDifferAtTheirBorders) {
  struct Case {
    char c;
    bool http, web, ascii;
  } cases[] = {
      {' ', true, true, true},       {'\t', true, true, true},      {'\n', false, true, true},
      {'\f', false, true, true},     {'\r', false, true, true},     {'\v', false, false, true},
      {'\0', false, false, false},   {'\x1C', false, false, false}, {'x', false, false, false},
      {'\xA0', false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_http_space(c.c), c.http) << int(c.c);
    EXPECT_EQ(is_web_ascii_space(c.c), c.web) << int(c.c);
    EXPECT_EQ(is_ascii_space(c.c), c.ascii) << int(c.c);
  }
}

TEST(TextWhiteSpace, AsciiTrims) {
  struct Case {
    std::string_view in, http, web, ascii;
  } cases[] = {
      {"", "", "", ""},
      {" \tv a\t ", "v a", "v a", "v a"},
      {"\vv\v", "\vv\v", "\vv\v", "v"},
      {"\r\nv\r\n", "\r\nv", "v", "v"},  // HTTP drops a line ending's rest at the end only
      {"\xC2\xA0v", "\xC2\xA0v", "\xC2\xA0v", "\xC2\xA0v"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_http_space(c.in), c.http) << c.in;
    EXPECT_EQ(trim_web_ascii_space(c.in), c.web) << c.in;
    EXPECT_EQ(trim_ascii_space(c.in), c.ascii) << c.in;
  }
}

TEST(TextWhiteSpace, FirstAsciiWord) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {"rm -rf /", "rm"},
      {"\v\fsudo\tls", "sudo"},
      {"\xE3\x80\x80x y", "\xE3\x80\x80x"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_ascii_word(c.in), c.out) << c.in;
}

TEST(TextWhiteSpace, UnicodeSetBorders) {
  struct Case {
    char32_t c;
    bool white;
  } cases[] = {
      {0x08, false},   {0x09, true},   {0x0D, true},    {0x0E, false},   {0x1F, false},   {0x20, true},
      {0x84, false},   {0x85, true},   {0xA0, true},    {0xA1, false},   {0x1680, true},  {0x180E, false},
      {0x1FFF, false}, {0x2000, true}, {0x200A, true},  {0x200B, false}, {0x2028, true},  {0x2029, true},
      {0x202F, true},  {0x205F, true}, {0x2060, false}, {0x3000, true},  {0xFEFF, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_white_space(c.c), c.white) << std::hex << unsigned(c.c);
}

TEST(TextWhiteSpace, UnicodeTrimAndLengths) {
  struct Case {
    std::string_view in, trimmed;
    std::size_t leading, trailing;
  } cases[] = {
      {"", "", 0, 0},
      {" x ", "x", 1, 1},
      {"\xC2\x85x\xC2\xA0", "x", 2, 2},                                  // U+0085, U+00A0
      {"\xE3\x80\x80x\xE2\x80\xAF", "x", 3, 3},                          // U+3000, U+202F
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", 0, 0},  // U+200B, U+FEFF are not
      {"\x85x\xA0", "\x85x\xA0", 0, 0},                                  // bare Latin-1 bytes are ill-formed
      {"\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0", 0, 0},  // overlong spaces are not white space
      {"\xE3\x80 ", "\xE3\x80", 0, 1},                           // a cut-off sequence stays
      {" \x80\xE3\x80\x80", "\x80", 1, 3},                       // a stray continuation byte stays
      {"\xE3\x80\x80", "", 3, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.trimmed) << c.in;
    EXPECT_EQ(trim_unicode_white_space(c.in), c.trimmed) << c.in;
    EXPECT_EQ(leading_white_space_length(c.in), c.leading) << c.in;
    EXPECT_EQ(trailing_white_space_length(c.in), c.trailing) << c.in;
    EXPECT_EQ(is_blank(c.in), c.trimmed.empty()) << c.in;
  }
}

TEST(TextWhiteSpace, SplitWords) {
  struct Case {
    std::string_view in;
    Lines words;
  } cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"a b", {"a", "b"}},
      {"\xE3\x80\x80git\xC2\xA0status  -s\n", {"git", "status", "-s"}},
      {"a\xE2\x80\x8B"
       "b",
       {"a\xE2\x80\x8B"
        "b"}},  // U+200B joins
      {"\xFF \xFF", {"\xFF", "\xFF"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_words(c.in), c.words) << c.in;
}

// ---------------------------------------------------------------- UTF-8

struct Decoded {
  std::vector<std::optional<char32_t>> points;
  std::vector<std::size_t> ends;  // position after each step
};

Decoded decode_all(std::string_view text) {
  Decoded d;
  std::size_t pos = 0;
  while (pos < text.size()) {
    d.points.push_back(next_code_point(text, pos));
    d.ends.push_back(pos);
  }
  return d;
}

TEST(TextUtf8, NextCodePointStepsOverMaximalSubparts) {
  constexpr std::nullopt_t bad = std::nullopt;
  struct Case {
    std::string_view in;
    std::vector<std::optional<char32_t>> points;
    std::vector<std::size_t> ends;
  } cases[] = {
      {"a", {U'a'}, {1}},
      {"\xC3\xA4\xE4\xBD\xA0\xF0\x9F\x98\x80", {0xE4, 0x4F60, 0x1F600}, {2, 5, 9}},
      {"\x80", {bad}, {1}},                                      // stray continuation
      {"\xC0\xAF", {bad, bad}, {1, 2}},                          // overlong lead
      {"\xE0\x80\xAF", {bad, bad, bad}, {1, 2, 3}},              // overlong: 0x80 below E0's range
      {"\xED\xA0\x80", {bad, bad, bad}, {1, 2, 3}},              // surrogate
      {"\xF4\x90\x80\x80", {bad, bad, bad, bad}, {1, 2, 3, 4}},  // above U+10FFFF
      {"\xE4\xBD"
       "a",
       {bad, U'a'},
       {2, 3}},                      // broken off: 'a' starts afresh
      {"\xF0\x9F\x98", {bad}, {3}},  // cut off by the end
      {"\xF5\xFF", {bad, bad}, {1, 2}},
  };
  for (const auto& c : cases) {
    Decoded d = decode_all(c.in);
    EXPECT_EQ(d.points, c.points) << c.in;
    EXPECT_EQ(d.ends, c.ends) << c.in;
  }
}

TEST(TextUtf8, ValidityLossyAndCount) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
    std::size_t count;
  } cases[] = {
      {"", true, "", 0},
      {"plain ascii text that is longer than eight", true, "plain ascii text that is longer than eight", 42},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", true, "\xE4\xBD\xA0\xE5\xA5\xBD", 2},
      {"abcdefgh\xFF", false, "abcdefgh\xEF\xBF\xBD", 9},
      {"\xE4\xBD"
       "a",
       false,
       "\xEF\xBF\xBD"
       "a",
       2},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD", 2},
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},
      {"x\xF0\x9F\x98", false, "x\xEF\xBF\xBD", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
    EXPECT_EQ(count_code_points(c.in), c.count) << c.in;
    EXPECT_EQ(count_code_points(c.in), count_code_points(utf8_lossy(c.in))) << c.in;
  }
  EXPECT_EQ(valid_utf8_prefix_length("abcdefgh\xE4\xBD\xA0\xFFz"), 11u);
  EXPECT_TRUE(is_ascii("0123456789abcdef\x7F"));
  EXPECT_FALSE(is_ascii("0123456789abcdef\x80"));
  EXPECT_FALSE(
      is_ascii("\x80"
               "0123456789"));
}

TEST(TextUtf8, ValidityOfLongTextsAgreesWithTheStepwiseCheck) {
  // Long enough for the vector check's blocks: a fault anywhere is found.
  std::string text;
  for (int i = 0; i < 60; ++i) text += "\xE6\xB1\x89\xE5\xAD\x97 and ASCII \xF0\x9F\x98\x80 ";
  EXPECT_TRUE(is_valid_utf8(text));
  const std::string faults[] = {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xE6\xB1"};
  for (const auto& fault : faults) {
    for (std::size_t pos = 0; pos <= text.size(); pos += 97) {
      std::string bad = text.substr(0, pos) + fault + text.substr(pos);
      EXPECT_EQ(is_valid_utf8(bad), valid_utf8_prefix_length(bad) == bad.size()) << pos;
      EXPECT_FALSE(is_valid_utf8(bad)) << pos;
    }
  }
}

TEST(TextBytes, CountByteCountsEveryOccurrence) {
  // Sizes around the 16-byte blocks, and runs long enough to need more
  // than one sum of the byte lanes.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 255u * 16u, 255u * 16u + 1u, 10000u}) {
    EXPECT_EQ(count_byte(std::string(n, '\n'), '\n'), n) << n;
    std::string mixed;
    std::size_t expected = 0;
    for (std::size_t i = 0; i < n; ++i) {
      bool hit = i % 7 == 3;
      mixed += hit ? '\n' : static_cast<char>('\x80' + i % 50);
      expected += hit ? 1 : 0;
    }
    EXPECT_EQ(count_byte(mixed, '\n'), expected) << n;
    EXPECT_EQ(count_byte(mixed, '\xFF'), 0u) << n;
  }
}

TEST(TextUtf8, AppendUtf8EncodesEveryLength) {
  std::string out;
  for (char32_t cp : {U'A', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                      char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    out.clear();
    append_utf8(cp, out);
    std::size_t pos = 0;
    EXPECT_EQ(next_code_point(out, pos), cp);
    EXPECT_EQ(pos, out.size());
  }
}

TEST(TextUtf8, PrefixNeverEndsInsideACharacter) {
  struct Case {
    std::string_view in;
    std::size_t max;
    std::string_view out;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"a\xE4\xBD\xA0", 1, "a"},
      {"a\xE4\xBD\xA0", 2, "a"},
      {"a\xE4\xBD\xA0", 3, "a"},
      {"a\xE4\xBD\xA0"
       "b",
       4, "a\xE4\xBD\xA0"},
      {"\xF0\x9F\x98\x80", 3, ""},
      {"a\xE4\xBD"
       "b",
       2, "a\xE4"},  // ill-formed: the bytes are characters of their own
      {"\x80\x80\x80\x80\x80", 3, "\x80\x80\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.in, c.max), c.out) << c.in << " " << c.max;
}

TEST(TextUtf8, CutPointBacksOffACutOffSequence) {
  struct Case {
    std::string_view piece;
    std::size_t cut;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"ab\xE4", 2},
      {"ab\xE4\xBD", 2},
      {"ab\xE4\xBD\xA0", 5},
      {"a\xF0\x9F\x98", 1},
      {"a\xF0\x9F\x98\x80", 5},
      {"ab\xFF", 3},      // not a lead byte: nothing to wait for
      {"ab\xE0\x80", 4},  // already ill-formed: nothing to wait for
      {"\x80\x80\x80", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_cut_point(c.piece), c.cut) << c.piece;
}

// ---------------------------------------------------------------- lines

TEST(TextLines, SplitLinesCrRules) {
  struct Case {
    std::string_view in;
    Lines lines, strip_cr;
  } cases[] = {
      {"", {}, {}},
      {"\n", {""}, {""}},
      {"a", {"a"}, {"a"}},
      {"a\n", {"a"}, {"a"}},
      {"a\n\n", {"a", ""}, {"a", ""}},
      {"a\r\nb\r\n", {"a", "b"}, {"a", "b"}},
      {"a\r\nb\r", {"a", "b\r"}, {"a", "b"}},  // the final CR: the one difference
      {"a\rb\n", {"a\rb"}, {"a\rb"}},          // an inner CR is text
      {"a\r\r\n", {"a\r"}, {"a\r"}},           // one CR only
      {"\r", {"\r"}, {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_lines(c.in), c.lines) << c.in;
    EXPECT_EQ(split_lines_strip_cr(c.in), c.strip_cr) << c.in;
  }
}

TEST(TextLines, NormaliseAndJoin) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"a\r\nb", "a\nb"},
      {"a\rb\r", "a\rb\r"},
      {"\r\r\n\n", "\r\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_newlines(c.in), c.out) << c.in;

  EXPECT_EQ(join(Lines{}, ", "), "");
  EXPECT_EQ(join(Lines{"a"}, ", "), "a");
  EXPECT_EQ(join(std::vector<std::string>{"a", "", "b"}, "\n"), "a\n\nb");
  EXPECT_EQ(join(split_lines("x\r\ny\n"), "\n"), "x\ny");
}

TEST(TextUtf8, TruncateCharsCountsCodePoints) {
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "\xE4\xB8\xAD";  // 中
  EXPECT_EQ(truncate_chars_50(fifty), fifty);
  EXPECT_EQ(truncate_chars_50(fifty + "x"), fifty + "...");
  EXPECT_EQ(truncate_chars_100(""), "");
  EXPECT_EQ(truncate_chars("abcd", 3), "abc...");
  EXPECT_EQ(truncate_chars("abc", 3), "abc");
}

// ---------------------------------------------------------------- time

TEST(TextTime, UtcDateTimeText) {
  using namespace std::chrono;
  struct Case {
    sys_seconds time;
    std::string text;
  } cases[] = {
      {sys_seconds{}, "1970-01-01 00:00:00"},
      {sys_days{year{2026} / 12 / 15} + hours{10} + minutes{35} + seconds{35}, "2026-12-15 10:35:35"},
      {sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59}, "2024-02-29 23:59:59"},
      {sys_seconds{seconds{253402300799}}, "9999-12-31 23:59:59"},
      {sys_seconds{seconds{-1}}, "1969-12-31 23:59:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_date_time_text(c.time), c.text);
}

// ---------------------------------------------------------------- controls

TEST(TextControls, ControlCharactersAreMadeVisible) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain 文字\ttab\nnext", "plain 文字\ttab\nnext"},  // line feed and tab stay
      {"\x1b]52;c;SGVsbG8=\x07", "^[]52;c;SGVsbG8=^G"},    // the clipboard
      {"\x1b[2J\x1b]0;title\x07", "^[[2J^[]0;title^G"},    // a cleared screen, a title
      {std::string("a\0b", 3), "a^@b"},
      {"\x1f\x7f", "^_^?"},
      {"line\r\nover\rwrite\r", "line\r\nover^Mwrite^M"},  // only a CR ending a line stays
      {"\xC2\x9B"
       "2J \xC2\x80 \xC2\x9F \xC2\xA0",
       "M-^[2J M-^@ M-^_ \xC2\xA0"},         // C1; no-break space stays
      {"\xC2 \x9B \xFF", "\xC2 \x9B \xFF"},  // ill-formed bytes are kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visible_controls(c.in), c.out) << c.in;
    EXPECT_EQ(visible_controls_length(c.in), c.out.size()) << c.in;
    // Appended after what `out` already holds.
    std::string out = "kept:";
    append_visible_controls(c.in, out);
    EXPECT_EQ(out, "kept:" + c.out) << c.in;
  }
}

}  // namespace
}  // namespace torvik::text
