#include "uia/fuzzy_matcher.h"

#include <gtest/gtest.h>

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
