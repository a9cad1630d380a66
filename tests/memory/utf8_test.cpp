#include "memory/utf8.h"

#include <gtest/gtest.h>

namespace torvik::memory::utf8 {
namespace {

TEST(Utf8, ValidityLossyFormAndLength) {
  struct Case {
    std::string text;
    bool valid;
    std::string lossy;
    std::size_t code_points;
  };
  const std::vector<Case> cases = {
      {"", true, "", 0},
      {"abc", true, "abc", 3},
      {"记忆😀", true, "记忆😀", 3},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD", 2},      // overlong '/'
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 4},  // > U+10FFFF
      {"a\xE8\xAE", false, "a\xEF\xBF\xBD", 2},                 // truncated sequence at the end
      {"\xE8\xAE" "b", false, "\xEF\xBF\xBD" "b", 2},           // truncated sequence before ASCII
      {"\xFF", false, "\xEF\xBF\xBD", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid(c.text), c.valid) << c.lossy;
    EXPECT_EQ(to_valid_lossy(c.text), c.lossy);
    EXPECT_EQ(count_code_points(c.text), c.code_points) << c.lossy;
  }
}

}  // namespace
}  // namespace torvik::memory::utf8
