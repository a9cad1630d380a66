#include "session/json_line_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace torvik::session {
namespace {

// What the general lenient parser makes of the line, objects only.
std::optional<json::Json> reference(std::string_view line) {
  auto v = json::parse_lenient(line);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

void expect_same(std::string_view line) {
  auto fast = parse_object_line(line);
  auto slow = reference(line);
  ASSERT_EQ(fast.has_value(), slow.has_value()) << line;
  if (fast) {
    EXPECT_EQ(*fast, *slow) << line;
  }
}

TEST(ParseObjectLine, AgreesWithTheGeneralParserOnEdgeCases) {
  const char* lines[] = {
      R"({})",
      R"(  { }  )",
      R"({"role":"user","content":"hi","timestamp_ms":1700000000000,"token_count":3})",
      R"({"a":"x","a":"y"})",
      R"({"s":"\"\\\/\b\f\n\r\t"})",
      R"({"s":"\u00e9\u4f60\ud83d\ude00\u0000"})",
      R"({"s":"\ud83d"})",
      R"({"s":"\ude00"})",
      R"({"s":"\ud83dx"})",
      R"({"s":"\ud83d\u0041"})",
      R"({"s":"\u12"})",
      R"({"s":"\uZZZZ"})",
      R"({"s":"\x"})",
      "{\"s\":\"tab\there\"}",
      "{\"s\":\"ctl\x01\"}",
      "{\"s\":\"bad \xff utf8\"}",
      "{\"s\":\"overlong \xc0\xaf\"}",
      "{\"s\":\"surrogate \xed\xa0\x80\"}",
      "{\"s\":\"cut \xe4\xbd\"}",
      "{\"s\":\"ok \xe4\xbd\xa0 \xf0\x9f\x98\x80\"}",
      R"({"n":0,"m":-0,"f":1.5,"e":1e3,"E":-2.5E-3,"big":18446744073709551615,"bigger":18446744073709551616})",
      R"({"n":01})",
      R"({"n":1.})",
      R"({"n":.5})",
      R"({"n":+1})",
      R"({"n":-})",
      R"({"n":1e})",
      R"({"t":true,"f":false,"z":null})",
      R"({"t":tru})",
      R"({"t":True})",
      R"({"t":nulll})",
      R"({"a":[1,{"b":[true,null,"]}"]}],"o":{"k":{"k":{}}}})",
      R"({"a":[1,2})",
      R"({"a":[1,2]]})",
      R"({"a":{"b":1,}})",
      R"({"a":[1,]})",
      R"({"tool_calls":[{"id":"1","type":"function","function":{"name":"n","arguments":{"q":"\"}"}}}]})",
      R"({"a":1,})",
      R"({,"a":1})",
      R"({"a" 1})",
      R"({"a":1 "b":2})",
      R"({a:1})",
      R"({'a':1})",
      R"({"a":1}x)",
      R"({"a":1}{})",
      R"({"a":"unterminated)",
      R"({"a":1)",
      R"({"a":)",
      R"({"a")",
      R"({)",
      R"([1,2])",
      R"("text")",
      R"(42)",
      R"(null)",
      R"()",
      R"({"a":1} // comment)",
      R"({"k\u0041y":"v","kAy":"w"})",
      "{\"a\":\"x\"}\r",
      "\t{\"a\":\"x\"}\t",
  };
  for (const char* line : lines) expect_same(line);
}

// A line nests at most as deep as the strict parser allows by default, the
// outer object included; deeper lines are refused without a stack overflow.
TEST(ParseObjectLine, RefusesLinesNestedDeeperThanTheStrictLimit) {
  // A line `levels` deep, the outer object included, nesting arrays or objects.
  auto line = [](int levels, bool objects) {
    std::string open;
    std::string close;
    for (int i = 1; i < levels; ++i) {
      open += objects ? "{\"k\":" : "[";
      close += objects ? '}' : ']';
    }
    return "{\"v\":" + open + "1" + close + "}";
  };
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    const std::string at_limit = line(json::kDefaultMaxDepth, objects);
    const std::string over = line(json::kDefaultMaxDepth + 1, objects);
    ASSERT_TRUE(json::parse_strict(at_limit));
    ASSERT_FALSE(json::parse_strict(over));
    EXPECT_TRUE(parse_object_line(at_limit).has_value());
    EXPECT_FALSE(parse_object_line(over).has_value());
    EXPECT_FALSE(parse_object_line(line(1000000, objects)).has_value());
  }
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_object_line("{\"v\":[\"" + std::string(1000, '[') + "\"]}").has_value());
}

TEST(ParseObjectLine, AgreesWithTheGeneralParserOnMutatedLines) {
  const std::string base =
      R"({"content":"调用 \"工具\"\n\u4f60 😀 end","importance":"High","role":"assistant","success":true,)"
      R"("timestamp_ms":1700000000123,"token_count":42,"tool_call_id":"c1","tool_calls":[{"function":)"
      R"({"arguments":{"cmd":["ls","-l"],"n":1.5},"name":"run"},"id":"c1","type":"function"}]})";
  ASSERT_TRUE(parse_object_line(base).has_value());
  expect_same(base);
  const std::string alphabet = "{}[]\":,\\u0123456789abcdefnrtlsE.-+ \x01\x80\xff\xe4";
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string line = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % line.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          line[at] = c;
          break;
        case 1:
          line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          line.erase(at, 1 + rng() % 4);
          break;
      }
      if (line.empty()) line = "{";
    }
    SCOPED_TRACE(round);
    expect_same(line);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace torvik::session
