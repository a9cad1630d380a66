#include "tools/params.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace torvik::tools::params {
namespace {

using json::Json;

// Values of the wrong JSON type count as absent, so the model's 3.0 or "3"
// never passes for a whole number.
TEST(ParamsTest, OptionalValuesAreReadLeniently) {
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const Json p = {{"s", "text"},    {"b", true}, {"n", 7},      {"neg", -2},
                  {"f", 3.0},       {"ns", "3"}, {"big", huge}, {"list", {"a", 1, "b"}},
                  {"null", nullptr}};
  struct Case {
    const char* key;
    std::optional<std::string> s;
    std::optional<bool> b;
    std::optional<std::uint64_t> u;
    std::optional<std::int64_t> i;
  };
  const Case cases[] = {
      {"s", "text", {}, {}, {}}, {"b", {}, true, {}, {}},  {"n", {}, {}, 7, 7},
      {"neg", {}, {}, {}, -2},   {"f", {}, {}, {}, {}},    {"ns", "3", {}, {}, {}},
      {"big", {}, {}, huge, {}}, {"null", {}, {}, {}, {}}, {"absent", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(optional_string(p, c.key), c.s);
    EXPECT_EQ(optional_bool(p, c.key), c.b);
    EXPECT_EQ(optional_uint(p, c.key), c.u);
    EXPECT_EQ(optional_int(p, c.key), c.i);
  }
  EXPECT_EQ(string_list(p, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(string_list(p, "s"));
  EXPECT_FALSE(optional_string(Json::array({"s"}), "s"));
}

TEST(ParamsTest, RequiredValuesFailWithTheToolsText) {
  const Json p = {{"path", "a.txt"}, {"count", 3}, {"edits", Json::array()}};
  ASSERT_TRUE(required_string(p, "path"));
  EXPECT_EQ(*required_string(p, "path"), "a.txt");
  EXPECT_TRUE(required_array(p, "edits"));

  auto missing = required_string(p, "content");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorCode::InvalidArgument));
  EXPECT_EQ(missing.error().message(), "Missing required parameter 'content'");

  auto wrong_type = required_string(p, "count", "Missing 'count' parameter");
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().message(), "Missing 'count' parameter");

  auto not_array = required_array(p, "path", "Missing edits array");
  ASSERT_FALSE(not_array);
  EXPECT_TRUE(not_array.error().is(ErrorCode::InvalidArgument));
  EXPECT_EQ(not_array.error().message(), "Missing edits array");
  EXPECT_FALSE(required_string(Json("path"), "path"));
}

}  // namespace
}  // namespace torvik::tools::params
