#include "utils/json.h"

#include <gtest/gtest.h>

namespace torvik::json {
namespace {

using namespace std::string_literals;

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
      {"{\"a\":1} \r\n\t", true, ""},
      // A NUL byte is neither white space nor the end of the text.
      {"{\"choices\":[]}\0garbage"s, false, "NUL byte after the value"},
      {"{\"a\":1}\0"s, false, "NUL byte after the value"},
      {"12 \0 "s, false, "NUL byte after the value"},
      {"[1,\0 2]"s, false, "invalid JSON"},
      {"\"a\0b\""s, false, "control character U+0000 (NUL)"},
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

TEST(LenientJsonTest, OnlyWhiteSpaceMayFollowTheValue) {
  EXPECT_TRUE(parse_lenient("{\"a\":1,\"a\":2} \n"));
  EXPECT_FALSE(parse_lenient("{\"choices\":[]}\0garbage"s));
  EXPECT_FALSE(parse_lenient("[]\0"s));
  EXPECT_FALSE(parse_lenient("[] x"));
}

// A parse error names the byte offset and the cause, never the text read:
// the text may be a secret cut short.
TEST(StrictJsonTest, ParseErrorsDoNotQuoteTheInput) {
  struct Case {
    std::string text;
    std::string secret;
    std::string message;
  };
  const Case cases[] = {
      {R"({"api_key": "sk-live-4f9a)", "sk-live-4f9a",
       "invalid JSON at byte 26: parse error at line 1, column 26: syntax error while parsing value - invalid "
       "string: missing closing quote"},
      {"{\"token\":\"use-7c1e\tx\"}", "use-7c1e",
       "invalid JSON at byte 19: parse error at line 1, column 19: syntax error while parsing value - invalid "
       "string: control character U+0009 (HT) must be escaped to \\u0009 or \\t"},
      {R"({"token": "use-7c1e\q"})", "use-7c1e",
       "invalid JSON at byte 21: parse error at line 1, column 21: syntax error while parsing value - invalid "
       "string: forbidden character after backslash"},
      {R"({"use-7c1e" 1})", "use-7c1e",
       "invalid JSON at byte 13: parse error at line 1, column 13: syntax error while parsing object separator "
       "- unexpected number literal; expected ':'"},
      {R"({"n": 1e999999, "k": "use-7c1e"})", "1e999999", "invalid JSON at byte 14: number overflow"},
      {"{\"token\":\"use-7c1e\"}\0use-7c1e"s, "use-7c1e",
       "invalid JSON at byte 21: parse error at line 1, column 21: syntax error while parsing value - NUL byte "
       "after the value; expected end of input"},
      {"{\"token\":\n \"use-7c1e\"}\n\0"s, "use-7c1e",
       "invalid JSON at byte 24: parse error at line 3, column 1: syntax error while parsing value - NUL byte "
       "after the value; expected end of input"},
      {R"({"k": "use-7c1e" use})", "use",
       "invalid JSON at byte 18: parse error at line 1, column 18: syntax "
       "error while parsing object - invalid literal; expected '}'"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    EXPECT_EQ(r.error().to_string().find(c.secret), std::string::npos) << r.error().to_string();
    auto ordered = parse_strict_ordered(c.text);
    ASSERT_FALSE(ordered.has_value()) << c.text;
    EXPECT_EQ(ordered.error().message(), c.message) << c.text;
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

TEST(JsonTest, DescribeValueNamesKindAndValueForTypeErrors) {
  EXPECT_EQ(describe_value(Json(nullptr)), "null");
  EXPECT_EQ(describe_value(Json(true)), "boolean `true`");
  EXPECT_EQ(describe_value(Json(-3)), "integer `-3`");
  EXPECT_EQ(describe_value(Json(1.0)), "floating point `1.0`");
  EXPECT_EQ(describe_value(Json("x")), "string \"x\"");
  EXPECT_EQ(describe_value(Json::array()), "sequence");
  EXPECT_EQ(describe_value(Json::object()), "map");
}

}  // namespace
}  // namespace torvik::json
