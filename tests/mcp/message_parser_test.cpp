#include "mcp/message_parser.h"

#include <string>

#include <gtest/gtest.h>

namespace torvik::mcp::detail {
namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The fast reader must give what the strict reader gives, value for value
// and failure for failure.
TEST(MessageParserTest, AgreesWithTheStrictReader) {
  const std::string cases[] = {
      R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"晴"}]}})",
      R"({"a":1,"b":{"a":2,"c":[1,2.5,-3,true,false,null]}})",
      R"(  {"x": "\u00e9\ud83d\ude00\n\"\\"}  )",
      "-0",
      "1.5e300",
      "18446744073709551615",
      "123456789012345678901234567890",
      "-9223372036854775808",
      "0.1",
      nested(60),
      nested(200),
      R"({"a":1,"a":2})",
      R"({"x":{"k":1,"k":1}})",
      "{\"a\":\"tab\there\"}",
      R"({"a":1} trailing)",
      R"({"a":1,})",
      "",
      "not json",
      R"("\ud800")",
  };
  MessageParser parser;
  for (const std::string& text : cases) {
    auto fast = parser.parse(text);
    auto strict = json::parse_strict(text);
    ASSERT_EQ(static_cast<bool>(fast), static_cast<bool>(strict)) << text;
    if (!strict) {
      EXPECT_EQ(fast.error().to_string(), strict.error().to_string()) << text;
      continue;
    }
    EXPECT_EQ(*fast, *strict) << text;
    EXPECT_EQ(fast->dump(), strict->dump()) << text;
  }
}

TEST(MessageParserTest, PaddedLinesInsideALargerBuffer) {
  std::string buffer = R"({"id":1,"result":"a"})"
                       "\n"
                       R"({"id":2,"result":"b"})";
  buffer.append(MessageParser::kPadding, ' ');
  const std::string_view view(buffer);
  const auto nl = view.find('\n');
  MessageParser parser;
  auto first = parser.parse_padded(view.substr(0, nl));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["result"], "a");
  auto second = parser.parse_padded(view.substr(nl + 1, nl));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["id"], 2);
}

}  // namespace
}  // namespace torvik::mcp::detail
