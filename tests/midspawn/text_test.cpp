#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/command_line.h"
#include "core/environment_block.h"
#include "core/utf16.h"
#include "core/win32_error.h"

namespace torvik::midspawn {
namespace {

TEST(QuoteArgumentTest, WritesWhatTheWindowsParserReadsBack) {
  struct Case {
    std::u16string argument;
    std::u16string quoted;
  };
  const std::vector<Case> cases = {
      {u"C:\\Program Files\\", u"\"C:\\Program Files\\\\\""},
      {u"a\"b", u"\"a\\\"b\""},
      {u"C:\\dir\\file", u"C:\\dir\\file"},
      {u"", u"\"\""},
      {u"a\\\\\"b", u"\"a\\\\\\\\\\\"b\""},
      {u"\\\\srv\\share\\", u"\\\\srv\\share\\"},
      {u"\\\\srv\\my share\\", u"\"\\\\srv\\my share\\\\\""},
      {u"a\tb", u"\"a\tb\""},
      {u"x y", u"\"x y\""},
      {u"plain", u"plain"},
      {u"back\\\\ slash", u"\"back\\\\ slash\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_argument(c.argument), c.quoted) << utf16_to_utf8(c.argument);
  }
}

TEST(QuoteArgumentTest, CommandLineQuotesTheCommandAndEachArgument) {
  EXPECT_EQ(build_command_line(u"C:\\My Tools\\run.exe", {u"-v", u"", u"a b"}),
            u"\"C:\\My Tools\\run.exe\" -v \"\" \"a b\"");
  EXPECT_EQ(build_command_line(u"cmd", {}), u"cmd");
}

TEST(EnvironmentBlockTest, PairsInOrderEachTerminatedThenOneMoreZero) {
  const std::u16string block =
      build_environment_block({{u"B", u"2"}, {u"A", u"1"}, {u"NAME", u"caf\u00e9 \u20ac"}});
  const std::u16string expected(u"B=2\0A=1\0NAME=caf\u00e9 \u20ac\0\0", 21);
  EXPECT_EQ(block, expected);
  EXPECT_EQ(block.size(), 21u);
}

TEST(Utf16Test, ConvertsBothWays) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const std::vector<Case> cases = {
      {"plain ASCII", u"plain ASCII"},
      {"caf\xC3\xA9", u"caf\u00e9"},
      {"\xE2\x82\xAC", u"\u20ac"},
      {"\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}},
      {"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(Utf16Test, MalformedInputBecomesReplacementCharacters) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const std::vector<Case> from_utf8 = {
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"a\x80"
       "b",
       u"a\uFFFDb"},
      {"\xC3", u"\uFFFD"},
      {"\xE2\x82"
       "x",
       u"\uFFFDx"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : from_utf8) EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.utf8;

  EXPECT_EQ(utf16_to_utf8(std::u16string{u'a', 0xD800, u'b'}),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf16_to_utf8(std::u16string{0xDC00}), "\xEF\xBF\xBD");
  EXPECT_EQ(utf16_to_utf8(std::u16string{0xD83D}), "\xEF\xBF\xBD");
}

TEST(Win32ErrorTest, OperationAndSignedCode) {
  EXPECT_EQ(format_win32_error("CreatePipe(output)", 5), "CreatePipe(output) failed (error 5)");
  EXPECT_EQ(format_win32_error("CreateProcessAsUserW", -2147024891),
            "CreateProcessAsUserW failed (error -2147024891)");
}

}  // namespace
}  // namespace torvik::midspawn
