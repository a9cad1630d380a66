#include "session/session_message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "session_test_support.h"

namespace torvik::session {
namespace {

using std::chrono::milliseconds;
using testing::message;

TEST(EstimateTokens, CountsAsciiByFourAndOthersByTwoThirds) {
  struct Case {
    std::string_view text;
    std::uint64_t tokens;
  };
  const Case cases[] = {
      {"", 0},     {"abc", 0},    {"abcd", 1},       {"abcdefgh", 2},
      {"你好", 1}, {"你好吗", 2}, {"你好吗abcd", 3},  // (7 - 3) / 4 + 6 / 3
      {"😀😀😀", 2},                                     // four-byte characters count once each
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_tokens(c.text), c.tokens) << c.text;
}

TEST(MessageLine, PlainUserMessageHasFiveKeysInByteOrder) {
  HistoryMessage m = message("user", "你好", MessageImportance::High);
  m.timestamp = Timestamp(milliseconds(1700000000123));
  m.token_count = 1;
  EXPECT_EQ(message_line(m),
            "{\"content\":\"你好\",\"importance\":\"High\",\"role\":\"user\",\"timestamp_ms\":1700000000123,"
            "\"token_count\":1}\n");
}

TEST(MessageLine, FullMessageWritesEveryKeyInByteOrder) {
  HistoryMessage m = message("tool_result", "out", MessageImportance::Medium);
  m.display_content = "shown";
  m.tool_call_id = "call_1";
  m.success = true;
  m.tool_calls =
      std::vector<HistoryToolCall>{{"call_1", "function", {"read", json::Json{{"z", 1}, {"a", "x"}}}}};
  m.timestamp = Timestamp(milliseconds(5));
  m.token_count = 7;
  EXPECT_EQ(
      message_line(m),
      "{\"content\":\"out\",\"display_content\":\"shown\",\"importance\":\"Medium\",\"role\":\"tool_result\","
      "\"success\":true,\"timestamp_ms\":5,\"token_count\":7,\"tool_call_id\":\"call_1\","
      "\"tool_calls\":[{\"function\":{\"arguments\":{\"a\":\"x\",\"z\":1},\"name\":\"read\"},\"id\":\"call_"
      "1\","
      "\"type\":\"function\"}]}\n");
}

TEST(MessageLine, RoundTripKeepsEveryFieldAndWholeMilliseconds) {
  HistoryMessage m = message("assistant", "调用 \"工具\"\n第二行", MessageImportance::Critical);
  m.display_content = "d";
  m.tool_call_id = "id-9";
  m.success = false;
  m.tool_calls =
      std::vector<HistoryToolCall>{{"c1", "function", {"run", json::Json::parse(R"({"cmd":["ls","-l"]})")}},
                                   {"c2", "function", {"noop", json::Json()}}};
  m.token_count = 42;
  m.timestamp = Timestamp(std::chrono::microseconds(1700000000123456));

  auto back = parse_session_file(message_line(m));
  ASSERT_EQ(back.size(), 1u);
  HistoryMessage expected = m;
  expected.timestamp = Timestamp(milliseconds(1700000000123));
  EXPECT_EQ(back[0], expected);
}

TEST(MessageLine, TimestampBefore1970IsWrittenAsZero) {
  HistoryMessage m = message("user", "old");
  m.timestamp = Timestamp(milliseconds(-5000));
  auto back = parse_session_file(message_line(m));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(message_line(m).find("\"timestamp_ms\":0,"), std::string::npos);
  EXPECT_EQ(back[0].timestamp, Timestamp());
}

TEST(ParseSessionFile, SkipsUnusableLinesAndFallsBackFieldByField) {
  const std::string text =
      "\n"
      "not json\n"
      "{\"content\":\"no role\"}\n"
      "[1,2]\n"
      "{\"role\":5}\n"
      "{\"role\":\"user\"}\r\n"
      "   "
      "{\"role\":\"a\",\"importance\":\"high\",\"success\":\"yes\",\"timestamp_ms\":-3,\"token_count\":1.5}  "
      "\n"
      "{\"role\":\"b\",\"content\":\"x\",\"tool_call_id\":7,\"display_content\":\"d\","
      "\"tool_calls\":[{\"id\":\"1\",\"function\":{\"name\":\"n\",\"arguments\":{}}}]}\n"
      "{\"role\":\"c\",\"importance\":\"Trivial\",\"tool_calls\":[]}";
  auto messages = parse_session_file(text);
  ASSERT_EQ(messages.size(), 4u);

  const HistoryMessage& only_role = messages[0];
  EXPECT_EQ(only_role.role, "user");
  EXPECT_EQ(only_role.content, "");
  EXPECT_EQ(only_role.importance, MessageImportance::Low);
  EXPECT_EQ(only_role.token_count, 0u);
  EXPECT_EQ(only_role.timestamp, Timestamp());
  EXPECT_FALSE(only_role.tool_calls.has_value());
  EXPECT_FALSE(only_role.success.has_value());

  const HistoryMessage& wrong_types = messages[1];
  EXPECT_EQ(wrong_types.role, "a");
  EXPECT_EQ(wrong_types.importance, MessageImportance::Low);  // names are case-sensitive
  EXPECT_FALSE(wrong_types.success.has_value());
  EXPECT_EQ(wrong_types.timestamp, Timestamp());
  EXPECT_EQ(wrong_types.token_count, 0u);

  const HistoryMessage& bad_call = messages[2];
  EXPECT_EQ(bad_call.content, "x");
  EXPECT_EQ(bad_call.display_content, "d");
  EXPECT_FALSE(bad_call.tool_call_id.has_value());
  EXPECT_FALSE(bad_call.tool_calls.has_value());  // one element without "type" drops them all

  EXPECT_EQ(messages[3].importance, MessageImportance::Trivial);
  ASSERT_TRUE(messages[3].tool_calls.has_value());
  EXPECT_TRUE(messages[3].tool_calls->empty());
}

// Nesting beyond what a session line ever holds makes the line unusable (it
// is skipped like any other), and never exhausts the stack while it is read,
// copied or freed.
TEST(ParseSessionFile, SkipsLinesNestedTooDeeplyAndKeepsTheRest) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto call_line = [](const std::string& arguments) {
    return "{\"role\":\"assistant\",\"tool_calls\":[{\"id\":\"1\",\"type\":\"function\",\"function\":"
           "{\"name\":\"n\",\"arguments\":" +
           arguments + "}}]}\n";
  };
  const std::string text = "{\"role\":\"user\",\"content\":\"before\"}\n" + call_line(nested(100000)) +
                           "{\"role\":\"user\",\"content\":" + nested(100000) + "}\n" +
                           "{\"role\":\"user\",\"extra\":{\"a\":" + nested(200) + "},\"content\":\"x\"}\n" +
                           call_line(nested(100)) + "{\"role\":\"user\",\"content\":\"after\"}\n";
  auto messages = parse_session_file(text);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].content, "before");
  ASSERT_TRUE(messages[1].tool_calls.has_value());
  ASSERT_EQ(messages[1].tool_calls->size(), 1u);
  EXPECT_EQ(json::dump((*messages[1].tool_calls)[0].function.arguments), nested(100));
  EXPECT_EQ(messages[2].content, "after");
}

// The messages of `text` read one line at a time, each line as a file of
// its own: what reading the whole file must give.
std::vector<HistoryMessage> line_by_line(std::string_view text) {
  std::vector<HistoryMessage> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    for (auto& m : parse_session_file(text.substr(pos, end - pos))) out.push_back(std::move(m));
    pos = end + 1;
  }
  return out;
}

// Files of several MiB are read in parts at the same time; whatever line
// falls where a part starts or ends, the file gives the messages of its
// lines in file order.
TEST(ParseSessionFile, LargeFilesGiveTheMessagesOfTheirLinesInOrder) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const auto line_of = [](std::string role, std::string content) {
    HistoryMessage m = message(std::move(role), std::move(content), MessageImportance::Medium);
    m.timestamp = Timestamp(milliseconds(1700000000000));
    return message_line(m);
  };
  HistoryMessage with_calls = message("assistant", "调用", MessageImportance::High);
  with_calls.tool_calls =
      std::vector<HistoryToolCall>{{"call_1", "function", {"read_file", json::Json{{"path", "a.txt"}}}}};
  const std::string call_line = message_line(with_calls);

  // Every kind of line a file may hold, repeated with a content of a
  // different length each time, so that the cuts between parts meet each
  // kind.
  const std::string mixed = [&] {
    const std::string kinds[] = {
        "\n",
        " \t \n",
        "not json\n",
        "{\"content\":\"no role\"}\n",
        "{\"role\":\"user\",\"extra\":1,\"content\":\"read the general way\"}\r\n",
        "{\"role\":\"b\",\"tool_calls\":[{\"id\":\"1\"}]}\n",
        "  {\"role\":\"user\",\"content\":\"中文 \\\"引号\\\"\"}  \n",
        call_line,
    };
    std::string text;
    for (std::size_t i = 0; text.size() < 6 * kMiB; ++i) {
      text += line_of(i % 2 == 0 ? "user" : "tool_result", std::string(i * 7919 % 4000, 'a' + i % 26));
      text += kinds[i % std::size(kinds)];
    }
    return text + "{\"role\":\"user\",\"content\":\"last line without a line feed\"}";
  }();
  const std::string long_line = line_of("user", std::string(3 * kMiB, 'x'));

  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"mixed lines", mixed},
      {"one long line without a line feed", long_line.substr(0, long_line.size() - 1)},
      {"a long line, then a short one", long_line + line_of("user", "short")},
      {"a long line, then a short one without a line feed",
       long_line + "{\"role\":\"user\",\"content\":\"short\"}"},
      {"blank lines, then a message", std::string(3 * kMiB, '\n') + line_of("user", "after blanks")},
      {"a message, then blank lines", line_of("user", "before blanks") + std::string(3 * kMiB, '\n')},
      {"only blank lines", std::string(3 * kMiB, '\n')},
      {"many short lines that hold no message, and messages among them",
       [&] {
         std::string text;
         while (text.size() < 3 * kMiB) text += "[]\n{}\n" + line_of("user", std::to_string(text.size()));
         return text;
       }()},
  };
  for (const auto& c : cases) {
    const auto expected = line_by_line(c.text);
    const auto messages = parse_session_file(c.text);
    ASSERT_EQ(messages.size(), expected.size()) << c.name;
    EXPECT_TRUE(messages == expected) << c.name;
  }
}

TEST(ParseSessionFile, KeepsStoredTokenCountsWithoutRecomputing) {
  auto messages = parse_session_file("{\"role\":\"user\",\"content\":\"abcd\",\"token_count\":999}\n");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].token_count, 999u);
}

TEST(SessionId, OnlyShortNamesOfSafeCharactersBecomeFileNames) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"cli-default", true},
      {"scheduled-task_1-1700000000", true},
      {"0f8e3c1a-2b4d-4e6f-8a9b-1c2d3e4f5a6b", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"..", false},
      {"../etc/passwd", false},
      {"a/b", false},
      {"a\\b", false},
      {"a.jsonl", false},
      {"C:x", false},
      {"名字", false},
      {"with space", false},
      {std::string("nul\0byte", 8), false},
  };
  const std::filesystem::path dir = "/tmp/sessions";
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_session_id(c.id), c.valid) << c.id;
    auto path = session_file_path(dir, c.id);
    ASSERT_EQ(path.has_value(), c.valid) << c.id;
    if (path) {
      EXPECT_EQ(path->parent_path(), dir);
      EXPECT_EQ(path->filename().string(), c.id + ".jsonl");
    } else {
      EXPECT_TRUE(path.error().message().starts_with("无效的会话ID: "));
    }
  }
}

TEST(SessionId, AnInvalidIdIsAnInvalidArgument) {
  for (std::string_view id : {"", "a/b", "../x", "名字"}) {
    auto path = session_file_path("/tmp/sessions", id);
    ASSERT_FALSE(path) << id;
    EXPECT_EQ(path.error().code(), ErrorCode::InvalidArgument) << id;
    EXPECT_EQ(path.error().message(), "无效的会话ID: " + std::string(id));
  }
}

TEST(SessionId, NewFileNamesAreLowerCaseVersion4Uuids) {
  auto a = new_session_file_path("/x").filename().string();
  auto b = new_session_file_path("/x").filename().string();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u + 6u);
  EXPECT_TRUE(a.ends_with(".jsonl"));
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
  EXPECT_TRUE(is_valid_session_id(a.substr(0, 36)));
  for (char c : a.substr(0, 36)) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

TEST(RoleLabel, KnownRolesHaveLabelsOthersKeepTheirName) {
  EXPECT_EQ(role_label("user"), "用户");
  EXPECT_EQ(role_label("assistant_final"), "助手最终回答");
  EXPECT_EQ(role_label("tool_plan"), "工具调用计划");
  EXPECT_EQ(role_label("custom"), "custom");
}

}  // namespace
}  // namespace torvik::session
