#include "utils/json.h"

#include <gtest/gtest.h>

namespace torvik::json {
namespace {

TEST(StrictJsonTest, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool ok;
    std::string error_part;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[1,2,{"c":null}]})", true, ""},
      {R"({"a":1,"a":2})", false, "duplicate key \"a\""},
      {R"({"x":{"a":1,"b":{"a":2,"a":3}}})", false, "duplicate key"},
      {R"([{"a":1},{"a":2}])", true, ""},  // same key in sibling objects is fine
      {R"({"a":1} trailing)", false, "invalid JSON"},
      {R"({"a":)", false, "invalid JSON"},
      {"", false, "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
    }
  }
}

TEST(StrictJsonTest, DepthLimit) {
  std::string deep(10, '[');
  deep += std::string(10, ']');
  EXPECT_TRUE(parse_strict(deep, 10));
  auto r = parse_strict(deep, 9);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("nesting deeper than 9"), std::string::npos);
}

TEST(StrictJsonTest, OrderedKeepsDocumentOrder) {
  auto r = parse_strict_ordered(R"({"z":1,"a":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(dump(*r), R"({"z":1,"a":2})");
}

TEST(StrictJsonTest, FieldReaders) {
  auto obj = *parse_strict(R"({"s":"x","n":-3,"u":4294967296,"f":1.5,"b":true,"z":null})");
  EXPECT_EQ(*get_string(obj, "s"), "x");
  EXPECT_FALSE(get_string(obj, "n"));
  EXPECT_FALSE(get_string(obj, "missing"));
  EXPECT_EQ(*get_optional_string(obj, "z"), std::nullopt);
  EXPECT_EQ(*get_int(obj, "n", -10, 10), -3);
  EXPECT_FALSE(get_int(obj, "n", 0, 10));
  EXPECT_FALSE(get_int(obj, "f", 0, 10));  // a fraction is not an integer
  EXPECT_FALSE(get_uint(obj, "u", 4294967295ULL));
  EXPECT_EQ(*get_uint(obj, "u"), 4294967296ULL);
  EXPECT_FALSE(get_uint(obj, "n"));
  EXPECT_EQ(*get_number(obj, "f"), 1.5);
  EXPECT_TRUE(*get_bool(obj, "b"));
  EXPECT_EQ(*get_optional_bool(obj, "missing"), std::nullopt);
}

TEST(StrictJsonTest, RefusalsAreInvalidArguments) {
  auto obj = *parse_strict(R"({"n":1})");
  // The kind's name, or "success".
  auto kind = [](const auto& r) {
    return r ? std::string("success") : std::string(error_code_name(r.error().code()));
  };
  const std::string kinds[] = {
      kind(parse_strict("{")),        kind(parse_strict(R"({"a":1,"a":2})")),
      kind(parse_strict("[[1]]", 1)), kind(get_string(obj, "missing")),
      kind(get_string(obj, "n")),     kind(get_int(obj, "n", 2, 3)),
  };
  for (const auto& k : kinds) EXPECT_EQ(k, "InvalidArgument");
}

TEST(StrictJsonTest, DumpReplacesInvalidUtf8) {
  Json v = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(dump(v),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

}  // namespace
}  // namespace torvik::json
