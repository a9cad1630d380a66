#include "memory/utf8.h"

#include <gtest/gtest.h>

namespace torvik::memory::utf8 {
namespace {

TEST(Utf8, CodePointsAndIllFormedSubparts) {
  struct Case {
    std::string text;
    std::size_t code_points;  // an ill-formed subpart counts as one
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {"记忆😀", 3},
      {"\xC0\xAF", 2},          // overlong '/'
      {"\xED\xA0\x80", 3},      // surrogate
      {"\xF4\x90\x80\x80", 4},  // above U+10FFFF
      {"a\xE8\xAE", 2},         // truncated at the end
      {"\xE8\xAE"
       "b",
       2},  // truncated before ASCII
      {"\xFF", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(count_code_points(c.text), c.code_points) << c.text;

  std::size_t pos = 0;
  const std::string mixed = "a\xFF记";
  EXPECT_EQ(next_code_point(mixed, pos), U'a');
  EXPECT_EQ(next_code_point(mixed, pos), std::nullopt);
  EXPECT_EQ(next_code_point(mixed, pos), U'记');
  EXPECT_EQ(pos, mixed.size());
}

}  // namespace
}  // namespace torvik::memory::utf8
