#include "session/truncate.h"

#include <gtest/gtest.h>

#include <string>

namespace torvik::session {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(TruncateMiddle, CutsAsTheTableSays) {
  const std::string cjk = "ab\n" + repeat("你", 300) + "\n" + repeat("你", 300) + "\nend";
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    TruncateKind kind;
    std::size_t head_end;
    std::size_t tail_start;
    std::string marker;
  };
  const Case cases[] = {
      {"fits", "hello", 5, TruncateKind::Unchanged, 0, 0, ""},
      {"empty", "", 0, TruncateKind::Unchanged, 0, 0, ""},
      // Count re-rendered from 750 (whole text) to 501 (what was removed).
      {"ascii without line feeds", std::string(3000, 'x'), 1024, TruncateKind::Cut, 499, 2501,
       "…501 tokens 被截断…"},
      // A shorter marker leaves one more byte for the tail.
      {"spill size", std::string(70000, 'a'), 64000, TruncateKind::Cut, 31986, 38013, "…1507 tokens 被截断…"},
      // Head ends after its last line feed, tail starts after its first.
      {"lines", repeat("abc\n", 1000), 1000, TruncateKind::Cut, 484, 3516, "…758 tokens 被截断…"},
      // The head budget ends inside a three-byte character: cut at that
      // character's start although the head holds a line feed; the tail
      // budget starts on a character and moves past the next line feed.
      {"head inside a character", cjk, 1000, TruncateKind::Cut, 486, 1805, "…330 tokens 被截断…"},
      {"marker just fits", std::string(100, 'a'), 26, TruncateKind::Cut, 0, 99, "…25 tokens 被截断…"},
      {"marker does not fit", std::string(100, 'a'), 25, TruncateKind::MarkerOnly, 0, 0,
       "…25 tokens 被截断…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TruncateResult r = truncate_middle(c.text, c.limit);
    EXPECT_EQ(r.kind, c.kind);
    switch (c.kind) {
      case TruncateKind::Unchanged:
        EXPECT_EQ(r.text, c.text);
        break;
      case TruncateKind::MarkerOnly:
        EXPECT_EQ(r.text, c.marker);
        break;
      case TruncateKind::Cut:
        EXPECT_EQ(r.head_end, c.head_end);
        EXPECT_EQ(r.tail_start, c.tail_start);
        EXPECT_EQ(r.text, c.text.substr(0, c.head_end) + c.marker + "\n" + c.text.substr(c.tail_start));
        EXPECT_LE(r.text.size(), c.limit + 1);
        break;
    }
  }
}

TEST(TruncateMiddle, CutTextOfAsciiIsExactlyTheLimitPlusTheLineFeed) {
  EXPECT_EQ(truncate_middle(std::string(3000, 'x'), 1024).text.size(), 1025u);
  EXPECT_EQ(truncate_middle(std::string(70000, 'a'), 64000).text.size(), 64001u);
}

TEST(TruncateMiddle, NeverSplitsAMultiByteCharacter) {
  const std::string text = repeat("é你😀", 500);
  for (std::size_t limit : {100u, 101u, 102u, 103u, 777u}) {
    TruncateResult r = truncate_middle(text, limit);
    ASSERT_EQ(r.kind, TruncateKind::Cut);
    auto starts_char = [&](std::size_t p) {
      return p >= text.size() || (static_cast<unsigned char>(text[p]) & 0xC0) != 0x80;
    };
    EXPECT_TRUE(starts_char(r.head_end)) << limit;
    EXPECT_TRUE(starts_char(r.tail_start)) << limit;
  }
}

}  // namespace
}  // namespace torvik::session
