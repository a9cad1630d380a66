#include "mcp/message_parser.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/environment.h"
#include "utils/text.h"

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

// The start of a line still being read says what its members read whole
// say: a number cut by the end counts only once what follows it is read.
TEST(MessageParserTest, TheLeadingMembersOfALineBeingRead) {
  struct Case {
    std::string start;
    bool object;
    std::optional<json::Json> id;
    bool has_method;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":12,"result":{"content":[{"text":"xx)", true, json::Json(12), false},
      {R"({"jsonrpc":"2.0","id":12)", true, std::nullopt, false},
      {R"({"jsonrpc":"2.0","id":12})", true, json::Json(12), false},
      {R"({"result":{"content":[{"text":"xx)", true, std::nullopt, false},
      {R"({"method":"notifications/message","params":{"data":"xx)", true, std::nullopt, true},
      {R"({"id":"a","method":"ping","params":{"x":"xx)", true, json::Json("a"), true},
      {R"({"jsonrpc":"2.0","id":7,"id":8,"result":)", true, std::nullopt, false},
      {R"([{"jsonrpc":"2.0","id":7)", false, std::nullopt, false},
      {"", false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    auto lead = scan_leading_members(c.start);
    ASSERT_EQ(lead.has_value(), c.object);
    if (!lead) continue;
    EXPECT_EQ(lead->id, c.id);
    EXPECT_EQ(lead->has_method, c.has_method);
  }
}

// Writes random JSON lines as a server might: keys in any order, blanks,
// every escape form (short ones, \u in either case, surrogate pairs), raw
// UTF-8, content items of several kinds, nesting.
class LineWriter {
 public:
  explicit LineWriter(unsigned seed) : rng_(seed) {}

  std::size_t pick(std::size_t n) { return rng_() % n; }

  std::string blank() {
    static const char* kBlanks[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
    return kBlanks[pick(std::size(kBlanks))];
  }

  // The JSON form of one character (given as UTF-8) in one of its forms.
  std::string character(std::string_view c) {
    const auto lead = static_cast<unsigned char>(c[0]);
    std::uint32_t cp = lead;
    if (lead >= 0xF0) {
      cp = ((lead & 0x07u) << 18) | ((c[1] & 0x3Fu) << 12) | ((c[2] & 0x3Fu) << 6) | (c[3] & 0x3Fu);
    } else if (lead >= 0xE0) {
      cp = ((lead & 0x0Fu) << 12) | ((c[1] & 0x3Fu) << 6) | (c[2] & 0x3Fu);
    } else if (lead >= 0xC0) {
      cp = ((lead & 0x1Fu) << 6) | (c[1] & 0x3Fu);
    }
    auto u = [&](std::uint32_t unit) {
      return pick(2) ? fmt::format("\\u{:04x}", unit) : fmt::format("\\u{:04X}", unit);
    };
    const bool must_escape = cp < 0x20 || cp == '"' || cp == '\\';
    if (!must_escape && pick(3) != 0) return std::string(c);
    static const std::pair<char, const char*> kShort[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'/', "\\/"},
                                                          {'\b', "\\b"}, {'\f', "\\f"},  {'\n', "\\n"},
                                                          {'\r', "\\r"}, {'\t', "\\t"}};
    for (const auto& [plain, escaped] : kShort) {
      if (cp == static_cast<unsigned char>(plain) && pick(2)) return escaped;
    }
    if (cp >= 0x10000) return u(0xD800 + ((cp - 0x10000) >> 10)) + u(0xDC00 + ((cp - 0x10000) & 0x3FF));
    return u(cp);
  }

  std::string text(std::size_t length) {
    static const char* kChars[] = {"a", "b", "Z", " ", "0", "\"", "\\", "/", "\b", "\f", "\n", "\r",
                                   "\t", "\x01", "\x1f", "\x7f", "é", "晴", "😀", "\xF4\x8F\xBF\xBF"};
    std::string out = "\"";
    for (std::size_t i = 0; i < length; ++i) out += character(kChars[pick(std::size(kChars))]);
    return out + "\"";
  }
  std::string key(std::string_view plain) {
    std::string out = "\"";
    for (std::size_t i = 0; i < plain.size();) {
      const auto lead = static_cast<unsigned char>(plain[i]);
      const std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      out += character(plain.substr(i, n));
      i += n;
    }
    return out + "\"";
  }

  std::string number() {
    static const char* kNumbers[] = {"0",   "-0",   "1",    "-12", "2.5",  "1e3",
                                     "1E-2", "-0.0", "0.1", "123456789012",
                                     "9223372036854775807", "-9223372036854775808", "18446744073709551615"};
    return kNumbers[pick(std::size(kNumbers))];
  }

  std::string object(std::vector<std::pair<std::string, std::string>> members) {
    std::shuffle(members.begin(), members.end(), rng_);
    std::string out = "{" + blank();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += "," + blank();
      out += key(members[i].first) + blank() + ":" + blank() + members[i].second + blank();
    }
    return out + "}";
  }
  std::string array(const std::vector<std::string>& elements) {
    std::string out = "[" + blank();
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) out += "," + blank();
      out += elements[i] + blank();
    }
    return out + "]";
  }

  std::string value(int depth) {
    static const char* kKeys[] = {"type", "text", "a", "b", "é", "A", "_meta", "z", "晴", "\x7f"};
    switch (depth > 6 ? 2 + pick(4) : pick(6)) {
      case 0: {
        std::vector<std::pair<std::string, std::string>> members;
        const std::size_t n = pick(5);
        std::vector<std::string> keys(std::begin(kKeys), std::end(kKeys));
        std::shuffle(keys.begin(), keys.end(), rng_);
        for (std::size_t i = 0; i < n; ++i) members.emplace_back(keys[i], value(depth + 1));
        return object(std::move(members));
      }
      case 1: {
        std::vector<std::string> elements;
        for (std::size_t i = pick(5); i > 0; --i) elements.push_back(value(depth + 1));
        return array(elements);
      }
      case 2: return text(pick(3) == 0 ? 300 + pick(300) : pick(12));
      case 3: return number();
      case 4: return pick(2) ? "true" : "false";
      default: return "null";
    }
  }

  std::string item(int depth) {
    switch (pick(4)) {
      case 0:
        return object({{"type", "\"image\""}, {"data", text(40)}, {"mimeType", "\"image/png\""}});
      case 1:
        return object({{"type", "\"resource\""},
                       {"resource", object({{"uri", "\"file:///a\""}, {"text", text(pick(50))}})}});
      case 2:
        return value(depth);
      default:
        return object({{"type", "\"text\""}, {"text", text(pick(4) == 0 ? 2000 : pick(80))}});
    }
  }

  std::string result() {
    if (pick(6) == 0) return value(2);
    std::vector<std::string> items;
    for (std::size_t i = pick(40); i > 0; --i) items.push_back(item(4));
    std::vector<std::pair<std::string, std::string>> members = {{"content", array(items)}};
    switch (pick(5)) {
      case 0: members.emplace_back("isError", "true"); break;
      case 1: members.emplace_back("isError", "false"); break;
      case 2: members.emplace_back("isError", "\"true\""); break;
      default: break;
    }
    if (pick(3) == 0) members.emplace_back("structuredContent", value(2));
    return object(std::move(members));
  }

  std::string line() {
    std::vector<std::pair<std::string, std::string>> members = {
        {"jsonrpc", "\"2.0\""}, {"id", "7"}, {"result", result()}};
    if (pick(3) == 0) members.emplace_back("error", "null");
    if (pick(4) == 0) members.emplace_back("_meta", value(1));
    return blank() + object(std::move(members)) + blank();
  }

  // `line` with one fault or surprise put in.
  std::string broken(std::string line) {
    const std::size_t at = pick(line.size());
    static const char* kInserts[] = {"\x01", "}", ",", "\"", "\\", "\\x", "\\ud800", "\\udc00x", "\xff",
                                     "\xc3", "1e400", "18446744073709551616", "[", "\"a\":1,"};
    switch (pick(5)) {
      case 0: return line.substr(0, at);
      case 1: return line.insert(at, kInserts[pick(std::size(kInserts))]);
      case 2: {
        // A key twice: at the top, or in the first object of the result.
        const std::size_t brace = line.find('{', line.find("result"));
        if (pick(2) == 0 || brace == std::string::npos) return line.insert(line.find('{') + 1, R"("id":7,)");
        return line.insert(brace + 1, R"("content":1,)");
      }
      case 3: return line + " x";
      default: return std::string(pick(80) + 60, '[') + line;
    }
  }

 private:
  std::mt19937 rng_;
};

// Spools `line` in pieces of random lengths.
std::unique_ptr<SpooledLine> spool(const std::string& line, LineWriter& random) {
  auto spooled = SpooledLine::create();
  EXPECT_TRUE(spooled) << spooled.error().to_string();
  if (!spooled) return nullptr;
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t n = std::min(line.size() - at, 1 + random.pick(random.pick(2) ? 4 : 3000));
    EXPECT_TRUE((*spooled)->append(std::string_view(line).substr(at, n)));
    at += n;
  }
  (*spooled)->finish();
  return std::move(*spooled);
}

// A reply kept in a file and written out from there gives the text the
// in-memory route gives from the whole line (the fast reader's own value
// of it), byte for byte, with the same "isError"; whatever that route does
// not give as text (a fault, a key twice, deep nesting, a number the fast
// reader refuses, another message) the file route never gives as text
// either. Generated lines of every shape, each also broken at random, and
// read with short values taken whole or walked in the file.
TEST(MessageParserTest, ASpooledReplyGivesTheTextOfTheWholeLine) {
  LineWriter random(82);
  MessageParser memory_parser;
  MessageParser spool_parser;
  std::size_t texts = 0;
  for (int round = 0; round < 600; ++round) {
    const bool whole = round % 3 != 0;
    const std::string line = whole ? random.line() : random.broken(random.line());
    SCOPED_TRACE(line.substr(0, 400));
    const std::string buffer = line + std::string(MessageParser::kPadding, ' ');
    auto read = memory_parser.parse_padded_result_text(std::string_view(buffer).substr(0, line.size()), 7, [] {});
    const tools::ToolCallText* want =
        read && std::holds_alternative<tools::ToolCallText>(*read) ? &std::get<tools::ToolCallText>(*read) : nullptr;

    auto spooled = spool(line, random);
    ASSERT_TRUE(spooled);
    ASSERT_EQ(spooled->valid_utf8(), text::is_valid_utf8(line));
    // The reader refuses such a line before reading it as JSON.
    if (!spooled->valid_utf8()) continue;
    auto top = scan_spooled(*spooled);
    for (const std::size_t in_memory : {std::size_t{8}, std::size_t{200}, MessageParser::kSpooledInMemoryBytes}) {
      SCOPED_TRACE(in_memory);
      std::optional<tools::ToolCallText> got;
      if (top && top->result_reply && top->id == 7u) got = spool_parser.spooled_result_text(*spooled, *top, in_memory);
      if (want == nullptr) {
        EXPECT_FALSE(got) << "the file route gave a text the in-memory route does not";
        continue;
      }
      // Generated lines whole read in both ways.
      if (whole) {
        EXPECT_TRUE(got) << "the file route left a well-formed reply to the in-memory one";
      }
      if (!got) continue;
      ++texts;
      EXPECT_EQ(got->text, want->text);
      EXPECT_EQ(got->is_error, want->is_error);
    }
  }
  EXPECT_GT(texts, 1000u);
}

// A result whose text would be many times its line (short values nested
// deep, each written on an indented line of its own) is left to the
// in-memory route, which still gives it; a plain one of the same length is
// written from the file.
TEST(MessageParserTest, ASpooledResultFarLongerThanItsLineIsLeftToTheWholeLine) {
  std::string values;
  for (int i = 0; i < 20000; ++i) values += i > 0 ? ",0" : "0";
  const std::string deep = std::string(60, '[') + values + std::string(60, ']');
  const std::string flat = "[" + values + "]";
  LineWriter random(3);
  MessageParser parser;
  for (const auto& [result, from_file] : {std::pair{deep, false}, std::pair{flat, true}}) {
    const std::string line = R"({"jsonrpc":"2.0","id":7,"result":)" + result + "}";
    const std::string buffer = line + std::string(MessageParser::kPadding, ' ');
    auto read = parser.parse_padded_result_text(std::string_view(buffer).substr(0, line.size()), 7, [] {});
    ASSERT_TRUE(read && std::holds_alternative<tools::ToolCallText>(*read));
    auto spooled = spool(line, random);
    ASSERT_TRUE(spooled);
    auto top = scan_spooled(*spooled);
    ASSERT_TRUE(top && top->result_reply);
    auto got = parser.spooled_result_text(*spooled, *top, 64);
    ASSERT_EQ(got.has_value(), from_file);
    if (got) {
      EXPECT_EQ(got->text, std::get<tools::ToolCallText>(*read).text);
    }
  }
}

// The top level of a spooled line: an unsigned id, whether it is shaped as
// a successful reply, and nothing at all for a line that is not one
// readable object.
TEST(MessageParserTest, TheTopLevelOfASpooledLine) {
  struct Case {
    std::string line;
    std::optional<std::uint64_t> id;
    bool result_reply;
    bool readable = true;
  } cases[] = {
      {R"({"result":{"a":1},"id":18446744073709551615,"jsonrpc":"2.0"})", 18446744073709551615u, true},
      {R"( {"jsonrpc":"2.0","error":null,"id":0,"result":[]} )", 0, true},
      {R"({"jsonrpc":"2.0","id":7,"result":null})", 7, false},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":1},"result":1})", 7, false},
      {R"({"jsonrpc":"2.0","id":7,"method":"m","result":1})", 7, false},
      {R"({"jsonrpc":2,"id":7,"result":1})", 7, false},
      {R"({"id":7,"result":1})", 7, false},
      {R"({"jsonrpc":"2.0","id":"7","result":1})", std::nullopt, false},
      {R"({"jsonrpc":"2.0","id":-7,"result":1})", std::nullopt, false},
      {R"({"jsonrpc":"2.0","id":7.0,"result":1})", std::nullopt, false},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"result":1})", std::nullopt, false},
      {R"({"jsonrpc":"2.0","id":7,"result":1,"id":8})", std::nullopt, false, false},
      {R"({"jsonrpc":"2.0","id":7,"result":{"a":1,"\u0061":2}})", std::nullopt, false, false},
      {R"({"jsonrpc":"2.0","id":7,"result":1} {})", std::nullopt, false, false},
      {R"({"jsonrpc":"2.0","id":07,"result":1})", std::nullopt, false, false},
      {R"(["jsonrpc"])", std::nullopt, false, false},
      {R"({"jsonrpc":"2.0","id":7,"result":"\ud83d"})", std::nullopt, false, false},
      {R"({"jsonrpc":"2.0","id":7,"result":")" + std::string("\x01") + R"("})", std::nullopt, false, false},
      {R"({"jsonrpc":"2.0","id":7,"result":)" + nested(63) + "}", 7, true},
      {R"({"jsonrpc":"2.0","id":7,"result":)" + nested(64) + "}", std::nullopt, false, false},
  };
  LineWriter random(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto spooled = spool(c.line, random);
    ASSERT_TRUE(spooled);
    auto top = scan_spooled(*spooled);
    ASSERT_EQ(top.has_value(), c.readable);
    if (!top) continue;
    EXPECT_EQ(top->id, c.id);
    EXPECT_EQ(top->result_reply, c.result_reply);
  }
}

// Bytes spooled in pieces cut anywhere are judged as UTF-8 as the whole
// line is; a carriage return at the very end is not part of the line.
TEST(MessageParserTest, SpooledBytesAreCheckedAsUtf8AcrossPieces) {
  static const char* kPieces[] = {"a",        "é",           "晴",       "😀",        "\xF4\x8F\xBF\xBF",
                                  "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80",
                                  "\xC3",     "\xE6\x99",    "\xFF",     "\r",         "\n"};
  LineWriter random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string line;
    for (std::size_t i = random.pick(8); i > 0; --i) line += kPieces[random.pick(std::size(kPieces))];
    SCOPED_TRACE(testing::PrintToString(line));
    auto spooled = spool(line, random);
    ASSERT_TRUE(spooled);
    const std::string_view kept = std::string_view(line).substr(0, line.size() - (line.ends_with('\r') ? 1 : 0));
    EXPECT_EQ(spooled->valid_utf8(), text::is_valid_utf8(kept));
    EXPECT_EQ(spooled->size(), kept.size());
    auto loaded = spooled->load(4);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, kept);
  }
}

// A spooled line lives in the user's temporary folder ($TMPDIR of juvo's
// environment), in a file that has no name there; where the folder is
// missing, none is made.
TEST(MessageParserTest, ASpooledLineLivesUnnamedInTheUsersTemporaryFolder) {
  std::string made = (std::filesystem::temp_directory_path() / "juvo-spool-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const std::filesystem::path root = made;
  const std::filesystem::path folder = root / "tmp";
  std::filesystem::create_directories(folder);
  const auto saved = platform::env::snapshot();
  platform::env::set("TMPDIR", folder.string());
  auto spooled = SpooledLine::create();
  platform::env::set("TMPDIR", (root / "missing").string());
  auto refused = SpooledLine::create();
  platform::env::replace_all(saved);
  ASSERT_TRUE(spooled) << spooled.error().to_string();
  ASSERT_TRUE((*spooled)->append("{\"id\": 1}"));
  std::error_code ec;
  const std::string opened =
      std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", ::fileno((*spooled)->file())), ec)
          .string();
  EXPECT_TRUE(opened.starts_with(folder.string() + "/")) << opened;
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  EXPECT_FALSE(refused);
  spooled->reset();
  std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace torvik::mcp::detail
