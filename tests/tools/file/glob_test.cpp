#include "tools/file/glob.h"

#include <gtest/gtest.h>

namespace torvik::tools::file {
namespace {

TEST(Glob, MatchTable) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"*.txt", "a.txt", true},
      {"*.txt", "a.txt.bak", false},
      {"*.txt", ".txt", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c",
       "a\xE4\xBD\xA0"
       "c",
       true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[a-]", "-", true},
      {"*a*b*", "xxaxxbxx", true},
      {"*a*b*", "xxbxxaxx", false},
      {"**", "anything", true},
      {"Makefile", "Makefile", true},
      {"Makefile", "makefile", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
  };
  for (const auto& c : cases) {
    auto glob = Glob::compile(c.pattern);
    ASSERT_TRUE(glob.has_value()) << c.pattern;
    EXPECT_EQ(glob->matches(c.name), c.matches) << c.pattern << " ~ " << c.name;
  }
}

TEST(Glob, InvalidPatterns) {
  for (const char* pattern : {"[a-", "[", "[!", "a**", "***", ".*\\.rs", "[z-a]"}) {
    EXPECT_FALSE(Glob::compile(pattern).has_value()) << pattern;
  }
}

}  // namespace
}  // namespace torvik::tools::file
