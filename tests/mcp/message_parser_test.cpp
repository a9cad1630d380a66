#include "mcp/message_parser.h"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>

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
      std::string("{\"a\":1}\0garbage", 15),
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

// A padded line given with a release: the same verdicts as the strict
// reader; the line is released only when the value is read without it (its
// bytes overwritten on release must not change the value), and never when
// the strict reader still has to read it.
TEST(MessageParserTest, AReleasedLineIsNotReadAgain) {
  const std::string long_text(3 << 20, 'z');
  const std::string cases[] = {
      R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":")" + long_text + R"("}]}})",
      R"({"a":1,"b":{"a":2,"c":[1,2.5,-3,true,false,null]}})",
      R"(  {"x": "\u00e9\ud83d\ude00\n\"\\"}  )",
      nested(200),
      R"({"a":1,"a":2})",
      R"({"x":{"k":1,"k":1}})",
      R"({"a":1} trailing)",
      "not json",
  };
  MessageParser parser;
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    auto strict = json::parse_strict(text);
    std::string buffer = text + std::string(MessageParser::kPadding, ' ');
    int releases = 0;
    auto parsed = parser.parse_padded(std::string_view(buffer).substr(0, text.size()), [&] {
      ++releases;
      std::fill(buffer.begin(), buffer.end(), '!');
    });
    ASSERT_EQ(static_cast<bool>(parsed), static_cast<bool>(strict));
    if (!strict) {
      EXPECT_EQ(releases, 0);
      EXPECT_EQ(parsed.error().to_string(), strict.error().to_string());
      continue;
    }
    EXPECT_LE(releases, 1);
    if (text.size() > long_text.size()) {  // read by the fast reader
      EXPECT_EQ(releases, 1);
    }
    EXPECT_EQ(*parsed, *strict);
  }
}

// A reply to the request asked for as text: its result comes back exactly
// as the value read by the strict reader is written out (keys in order,
// escapes, numbers, empty and nested containers, "isError"), and the line
// is released once read; any other line comes back as its value.
TEST(MessageParserTest, AResultReadAsText) {
  const std::string results[] = {
      R"({"content":[{"type":"text","text":"晴"},{"type":"text","text":"b"}]})",
      R"({"z":1,"a":[],"m":{},"é":"x","A":{"b":[1,-2,2.5,1e300,-0.0,18446744073709551615,true,false,null]}})",
      R"({"content":[{"text":"q\"b\\s/\b\f\n\r\t\u0001\u001f\u007f\u00e9\ud83d\ude00","type":"text"}]})",
      R"({"isError":true,"content":[]})",
      R"({"isError":"true"})",
      R"([{"isError":true}])",
      R"("just text")",
      "0.1",
      nested(60),
  };
  MessageParser parser;
  for (const std::string& result : results) {
    SCOPED_TRACE(result);
    const std::string text = R"({"id":7,"result":)" + result + R"(,"jsonrpc":"2.0","error":null})";
    std::string buffer = text + std::string(MessageParser::kPadding, ' ');
    int releases = 0;
    auto read = parser.parse_padded_result_text(std::string_view(buffer).substr(0, text.size()), 7, [&] {
      ++releases;
      std::fill(buffer.begin(), buffer.end(), '!');
    });
    ASSERT_TRUE(read) << read.error().to_string();
    ASSERT_TRUE(std::holds_alternative<tools::ToolCallText>(*read));
    const auto& got = std::get<tools::ToolCallText>(*read);
    auto strict = json::parse_strict(result);
    ASSERT_TRUE(strict);
    const tools::ToolCallText want = tools::tool_call_text(std::move(*strict));
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.is_error, want.is_error);
    EXPECT_EQ(releases, 1);
  }

  const std::string others[] = {
      R"({"jsonrpc":"2.0","id":8,"result":{"a":1}})",
      R"({"jsonrpc":"2.0","id":"7","result":{"a":1}})",
      R"({"jsonrpc":"2.0","id":7,"result":null})",
      R"({"jsonrpc":"2.0","id":7,"error":{"code":1,"message":"m"},"result":{"a":1}})",
      R"({"jsonrpc":"2.0","id":7,"method":"m","result":{"a":1}})",
      R"({"id":7,"result":{"a":1}})",
      R"(["2.0",7,{"a":1},null])",
      R"({"jsonrpc":"2.0","id":7,"result":{"a":1,"a":2}})",
      "not json",
  };
  for (const std::string& text : others) {
    SCOPED_TRACE(text);
    const std::string buffer = text + std::string(MessageParser::kPadding, ' ');
    auto read = parser.parse_padded_result_text(std::string_view(buffer).substr(0, text.size()), 7, [] {});
    auto strict = json::parse_strict(text);
    ASSERT_EQ(static_cast<bool>(read), static_cast<bool>(strict));
    if (!strict) continue;
    ASSERT_TRUE(std::holds_alternative<json::Json>(*read));
    EXPECT_EQ(std::get<json::Json>(*read), *strict);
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

// The id of a reply line that does not read whole: read as far as the line
// reads, from the top level of an object that is no request (it has no
// "method" before the fault).
TEST(MessageParserTest, TheIdOfAnUnreadableReply) {
  const std::string deep = nested(200);
  struct Case {
    std::string line;
    std::optional<json::Json> id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":)" + deep + "}", json::Json(7)},
      {R"({"result":)" + deep + R"(,"id":"call-1"})", json::Json("call-1")},
      {R"({"id":8,"error":{"code":1,"message":)" + deep + "}}", json::Json(8)},
      {R"({"id":9,"result":{"text":"cut)", json::Json(9)},  // cut short after the id
      {R"({"id":9,"a":1,"a":2,"result":1})", json::Json(9)},
      {R"({"id":9,"jsonrpc":"2.0" "result":{}})", json::Json(9)},  // the fault before the result
      {R"({"id":"call-2","jsonrpc":)", json::Json("call-2")},      // cut short before the result
      {R"({"result":{"id":3,"x":)" + deep + "}}", std::nullopt},   // an id below the top level
      {R"({"result":{"text":"cut)", std::nullopt},                 // cut short before any id
      {R"({"id":1,"method":"tools/call","params":)" + deep + "}", std::nullopt},  // a request
      {R"({"id":1,"params":)" + deep + "}", json::Json(1)},                       // neither result nor error
      {R"({"id":1,"jsonrpc":"2.0","method":"ping" x})", std::nullopt},            // a request cut short
      {R"({"id":1,"id":2,"result":)" + deep + "}", std::nullopt},
      {R"({"id":[1],"result":)" + deep + "}", std::nullopt},
      {R"({"id":null,"result":)" + deep + "}", std::nullopt},
      {"[" + deep + "]", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    EXPECT_EQ(reply_id_of_unreadable(c.line), c.id);
  }
}

// The top level of a message read without building it: the id and method
// it holds, nested values and texts walked over; anything that is not one
// JSON object is no message.
TEST(MessageParserTest, TheTopLevelOfALine) {
  struct Case {
    std::string line;
    bool read;
    std::optional<json::Json> id;
    bool has_method;
    std::optional<std::string> method;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"a":[1,{"id":9}],"t":"x\"y"}})", true, json::Json(7), false, {}},
      {R"({"method":"ping","id":"p1"})", true, json::Json("p1"), true, "ping"},
      {R"( {"method":"notifications/x","params":{"method":"no"}} )", true, {}, true, "notifications/x"},
      {R"({"id":{"n":1},"result":1})", true, {}, false, {}},
      {R"({"id":-3,"result":[]})", true, json::Json(-3), false, {}},
      {R"({})", true, {}, false, {}},
      {R"({"id":1,"id":2})", false, {}, false, {}},
      {R"({"id":1,"result":"cut)", false, {}, false, {}},
      {R"({"id":1} x)", false, {}, false, {}},
      {R"([{"id":1}])", false, {}, false, {}},
      {"plain text", false, {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto top = scan_top_level(c.line);
    ASSERT_EQ(top.has_value(), c.read);
    if (!top) continue;
    EXPECT_TRUE(top->object);
    EXPECT_EQ(top->id, c.id);
    EXPECT_EQ(top->has_method, c.has_method);
    EXPECT_EQ(top->method, c.method);
  }
}

}  // namespace
}  // namespace torvik::mcp::detail
