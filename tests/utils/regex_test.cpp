#include "utils/regex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace torvik::regex {
namespace {

TEST(RegexTest, CompileErrorsCarryRe2Text) {
  struct Case {
    const char* pattern;
    bool case_insensitive;
    const char* error;
  };
  const Case cases[] = {
      {"(x", false, "missing ): (x"},
      {"[", false, "missing ]: ["},
      {"a**", false, "bad repetition operator: **"},
      // The case flag is a "(?i)" prefix, and the error quotes it.
      {"(x", true, "missing ): (?i)(x"},
  };
  for (const auto& c : cases) {
    auto re = Regex::compile(c.pattern, {.case_insensitive = c.case_insensitive});
    ASSERT_FALSE(re) << c.pattern;
    EXPECT_EQ(re.error().message(), c.error) << c.pattern;
  }
}

TEST(RegexTest, PartialMatchFlagsAndAnchors) {
  struct Case {
    const char* pattern;
    bool case_insensitive;
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      {"abc", false, "xABCx", false},
      {"abc", true, "xABCx", true},
      {"(?i)abc", false, "xABCx", true},
      {"(?-i)abc", true, "ABC", false},
      {"^b", false, "ab", false},
      {"a.c", false, "a\nc", false},
      {"(?s)a.c", false, "a\nc", true},
      {"^.$", false, "\xC3\xA9", true},  // one code point, two bytes
      {"b", false, std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    auto re = Regex::compile(c.pattern, {.case_insensitive = c.case_insensitive});
    ASSERT_TRUE(re) << c.pattern;
    EXPECT_EQ(re->partial_match(c.text), c.matches) << c.pattern << " / " << c.text;
  }
}

TEST(RegexTest, MultiLineAndNeverNewline) {
  // With both, a text of lines matches when one of its lines does.
  const Options both{.case_insensitive = false, .multi_line = true, .never_newline = true};
  struct Case {
    const char* pattern;
    Options options;
    bool matches;
  };
  const std::string text = "one\ntwo words\n\nthree";
  const Case cases[] = {
      {"^two", {}, false},
      {"^two", {.multi_line = true}, true},
      {"words$", {.multi_line = true}, true},
      {"one\\stwo", {}, true},
      {"one\\stwo", both, false},
      {"one[^x]two", both, false},
      {"(?s)one.two", both, false},
      {"one\\ntwo", both, false},
      {"^$", both, true},
      {"^THREE$", {.case_insensitive = true, .multi_line = true, .never_newline = true}, true},
  };
  for (const auto& c : cases) {
    auto re = Regex::compile(c.pattern, c.options);
    ASSERT_TRUE(re) << c.pattern;
    EXPECT_EQ(re->partial_match(text), c.matches) << c.pattern;
  }
}

TEST(RegexTest, FindGivesPositionsAndGroups) {
  auto vars = Regex::fixed(R"(\$\{([^}]+)\})");
  const std::string text = "x ${HOME} y ${PATH}";
  auto first = vars.find(text);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->start(), 2u);
  EXPECT_EQ(first->end(), 9u);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0], "${HOME}");
  EXPECT_EQ((*first)[1], "HOME");
  auto second = vars.find(text, first->end());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->start(), 12u);
  EXPECT_EQ((*second)[1], "PATH");
  EXPECT_FALSE(vars.find(text, second->end()));

  // A group that took no part is empty.
  auto either = Regex::fixed("(a)|(b)");
  auto b = either.find("xb");
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 3u);
  EXPECT_TRUE((*b)[1].empty());
  EXPECT_EQ((*b)[2], "b");
}

TEST(RegexTest, FindKeepsTheTextBeforeStartAsContext) {
  struct Case {
    const char* pattern;
    const char* text;
    std::size_t start;
    std::optional<std::size_t> found_at;
  };
  const Case cases[] = {
      {"^a", "aa", 0, 0}, {"^a", "aa", 1, std::nullopt}, {R"(\bb)", "ab b", 1, 3},
      {"", "ab", 2, 2},   {"", "ab", 3, std::nullopt},  // past the end
  };
  for (const auto& c : cases) {
    auto found = Regex::fixed(c.pattern).find(c.text, c.start);
    ASSERT_EQ(found.has_value(), c.found_at.has_value()) << c.pattern << " @" << c.start;
    if (found) {
      EXPECT_EQ(found->start(), *c.found_at) << c.pattern << " @" << c.start;
    }
  }
}

TEST(RegexTest, ReplaceAllIsLiteral) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* replacement;
    const char* result;
  };
  const Case cases[] = {
      {"<[^>]+>", "<b>x</b> y<br/>", "", "x y"},
      {R"((\d))", "a1b2", R"(\1)", R"(a\1b\1)"},
      {"x*", "abc", "-", "-a-b-c-"},
      {"(?i)é", "Éé", "e", "ee"},
      {"z", "abc", "-", "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Regex::fixed(c.pattern).replace_all(c.text, c.replacement), c.result) << c.pattern;
  }
}

TEST(RegexTest, MovedRegexKeepsMatching) {
  std::vector<Regex> table;
  table.push_back(Regex::fixed("one"));
  table.push_back(Regex::fixed("two"));
  Regex taken = std::move(table[1]);
  table[1] = Regex::fixed("three");
  EXPECT_TRUE(taken.partial_match("a two"));
  EXPECT_TRUE(table[1].partial_match("three"));
  EXPECT_TRUE(table[0].partial_match("one"));
}

TEST(RegexDeathTest, FixedPatternThatDoesNotCompileAborts) {
  EXPECT_DEATH(Regex::fixed("(x"), "missing \\): \\(x");
}

}  // namespace
}  // namespace torvik::regex
