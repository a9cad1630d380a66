#include "uia/fuzzy_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace torvik::uia {
namespace {

struct ScoreCase {
  const char* query;
  const char* candidate;
  double score;
};

TEST(ChineseFuzzyMatcher, TheScoresOfLabels) {
  const ChineseFuzzyMatcher m = new_chinese_fuzzy_matcher();
  const ScoreCase cases[] = {
      {"保存", "保存", 1.0},
      {"ok", "OK", 0.95},
      {"设置", "设定", 0.9},
      {"设定", "设置", 0.9},
      {"确定", "确定按钮", 0.95},
      {"保存", "保存(S)", 0.95},
      {"保存", "保存文件", 0.775},
      {"1", "12", 0.0},
      {"1", "1号", 0.0},
      {"1", "1a", 0.5},
      {"123", "1234", 0.8125},
      {"+", "加", 0.9},
      {"+", "plus", 0.0},
      {"", "ab", 0.5},
      {"", "abc", 0.0},
      {"", "12", 0.0},
      {"X", "乘", 0.9},
      {"x", "✕", 0.9},
      {"X", "*", 0.9},
      {"x", "乘以", 0.9},
      {"确定", "OK", 0.9},
      {"保存", "save", 0.9},
      {"确定", "确定按钮按钮", 0.95},
      {"确定按钮", "确定按钮按钮", 0.7 + 0.15 * 12.0 / 18.0},
      {"保存", "保存 (S)", 0.95},
      {"保存", "保存（S）", 0.7 + 0.15 * 6.0 / 13.0},
      {"abcd", "abxy", 0.5},
      // Labels whose numbers differ, or that hold the same characters in
      // another order, stay below the 0.8 at which a click takes a label,
      // whatever their overlap (in brackets: the score without that rule).
      {"row 12", "Row 21", 0.6},                // [1.0 overlap]
      {"Row 13", "Row 31", 0.6},                // [1.0 overlap]
      {"List Row 150", "List Row 15", 0.6},     // [0.8375 containment]
      {"Row 12", "Row 120", 0.6},               // [0.829 containment]
      {"Alpha Row 400", "Alpha Row 004", 0.6},  // [1.0 overlap]
      {"Beta Row 205", "Tree Row 025", 0.6},    // [0.833 overlap]
      {"Page 1 of 3", "Page 3 of 1", 0.6},      // [1.0 overlap]
      {"Save File", "File Save", 0.6},          // [1.0 overlap]
      {"123", "321", 0.6},                      // [1.0 overlap]
      {"12", "21", 0.0},                        // short number, all digits
      {"Row 7", "Row ７", 0.6},                 // another digit is another number
      // Equal but for case beats any overlap: a near-copy scores 0.94 at most.
      {"row 12", "Row 12", 0.95},
      {"Open the settings dialog", "Open the settings dialig", 0.94},  // [0.958 overlap]
      // Labels with the same numbers keep their scores.
      {"Row 12", "Row 12 (R)", 0.95},
      {"Row 12", "Row 12 details", 0.7 + 0.15 * 6.0 / 14.0},
      {"Tab 2", "Tap 2", 0.8},
  };
  for (const ScoreCase& c : cases) {
    EXPECT_DOUBLE_EQ(m.match_score(c.query, c.candidate), c.score) << c.query << " / " << c.candidate;
  }
}

// A label names the element only by the rules that take it for the name
// itself; a label that differs in a letter or a digit is another element's,
// however high it scores.
TEST(ChineseFuzzyMatcher, ANearLabelNamesAnotherElement) {
  const ChineseFuzzyMatcher m = new_chinese_fuzzy_matcher();
  struct Case {
    const char* query;
    const char* candidate;
  };
  const Case same[] = {
      {"Save", "Save"},
      {"row 12", "Row 12"},
      {"确定", "OK"},
      {"设定", "设置"},
      {"确定", "确定按钮"},
      {"保存", "保存(S)"},
      {"保存", "保存 (S)"},
      {"Save", "Save (&S)"},
      {"Row 12", "Row 12 (R)"},
      {"+", "加"},
      {"X", "乘"},
      {"ÄB", "äb"},
      {"Save", "Save…"},
      {"Open", "Open..."},
      {"Name", "Name:"},
      {"名称", "名称："},
      {"Select  All", "Select All"},
      {"Save…", "save"},
  };
  for (const Case& c : same)
    EXPECT_TRUE(m.names_same_element(c.query, c.candidate)) << c.query << " / " << c.candidate;

  // Generated: negating prefixes, words before and after, the opposite
  // word, numerals one up or down in Arabic, Chinese and Roman digits.
  std::vector<std::pair<std::string, std::string>> other;
  for (const std::string name : {"Install", "Connect", "Select All", "Save", "Enable notifications"}) {
    std::string lower_first = name;
    lower_first[0] = static_cast<char>(name[0] - 'A' + 'a');
    for (const char* prefix : {"Un", "Dis", "De", "Re"}) other.emplace_back(name, prefix + lower_first);
    for (const char* word : {" As…", " All", " Now", " (Advanced)", "(S) Now"})
      other.emplace_back(name, name + word);
    other.emplace_back(name, "Auto " + name);
  }
  for (const std::string name : {"保存文件", "确定", "连接"}) {
    for (const char* prefix : {"不", "未", "取消"}) other.emplace_back(name, prefix + name);
    other.emplace_back(name, name + "夹");
  }
  const std::pair<const char*, const char*> opposites[] = {{"Turn on Wi-Fi", "Turn off Wi-Fi"},
                                                           {"Show hidden files", "Hide hidden files"},
                                                           {"Enable notifications", "Disable notifications"},
                                                           {"打开", "关闭"}};
  for (const auto& [a, b] : opposites) {
    other.emplace_back(a, b);
    other.emplace_back(b, a);
  }
  const char* const chinese[] = {"十", "十一", "十二", "二十一", "一百二十", "一百二十一", "一百一十九"};
  for (const char* a : chinese) {
    for (const char* b : chinese) {
      if (std::string_view(a) != b)
        other.emplace_back(std::string("第") + a + "章", std::string("第") + b + "章");
    }
  }
  const char* const roman[] = {"I", "II", "III", "IV", "X", "XI", "XII"};
  for (const char* a : roman) {
    for (const char* b : roman) {
      if (std::string_view(a) != b) other.emplace_back(std::string("Part ") + a, std::string("Part ") + b);
    }
  }
  for (int n : {1, 9, 12, 99}) {
    for (int d : {-1, 1, 10}) other.emplace_back(fmt::format("Track {}", n), fmt::format("Track {}", n + d));
  }
  for (const auto& [query, candidate] : other) {
    EXPECT_FALSE(m.names_same_element(query, candidate)) << query << " / " << candidate;
    EXPECT_FALSE(m.names_same_element(candidate, query)) << candidate << " / " << query;
  }
}

TEST(ChineseFuzzyMatcher, SimilarityRules) {
  ChineseFuzzyMatcher m = new_chinese_fuzzy_matcher();
  EXPECT_EQ(m.synonyms.size(), 41u);
  EXPECT_DOUBLE_EQ(m.similarity("", "abc"), 0.7);
  EXPECT_DOUBLE_EQ(m.similarity("", ""), 1.0);
  EXPECT_DOUBLE_EQ(m.similarity("ok", "确定"), 0.9);  // reverse look-up
  EXPECT_DOUBLE_EQ(m.similarity("ÄB", "äb"), 0.95);   // full Unicode lower-casing
  EXPECT_DOUBLE_EQ(m.similarity("aab", "abb"), 2.0 * 2 / 6);
  // Containment never exceeds 0.85.
  EXPECT_LT(m.similarity("abcdefghij", "abcdefghijk"), 0.85);
  m.enable_synonyms = false;
  EXPECT_LT(m.similarity("设置", "设定"), 0.9);
}

}  // namespace
}  // namespace torvik::uia
