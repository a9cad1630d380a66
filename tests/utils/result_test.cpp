#include "utils/result.h"

#include <gtest/gtest.h>

namespace torvik {
namespace {

Result<int> parse_port(int v) {
  if (v <= 0) return failf("port {} is not positive", v);
  return v;
}

TEST(ResultTest, ContextChainPrintsOutermostFirst) {
  auto r = context(context(parse_port(-1), "reading settings"), "starting up");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "port -1 is not positive");
  EXPECT_EQ(r.error().to_string(), "starting up: reading settings: port -1 is not positive");
  EXPECT_EQ(*context(parse_port(8), "unused"), 8);
}

}  // namespace
}  // namespace torvik
