#include "uia/fuzzy_matcher.h"

#include <gtest/gtest.h>

namespace torvik::uia {
namespace {

struct ScoreCase {
  const char* query;
  const char* candidate;
  double score;
};

TEST(ChineseFuzzyMatcher, WorkedScores) {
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
