#include "llm/chat_response.h"

#include <gtest/gtest.h>

namespace torvik::llm {
namespace {

constexpr const char* kUsage = R"({"prompt_tokens":3,"completion_tokens":4,"total_tokens":7})";

std::string reply_with(const std::string& message, const std::string& extra = "") {
  return R"({"id":"x","choices":[{"index":0,"message":)" + message + R"(,"finish_reason":"stop"}])" + extra +
         "}";
}

TEST(ChatResponse, ReadsAReplyAndSkipsUnlistedKeys) {
  auto r = parse_chat_response(
      R"({"id":"r1","object":"chat.completion","created":1,"model":"m",
          "choices":[{"index":0,"logprobs":null,
            "message":{"role":"assistant","content":null,"refusal":null,"reasoning_content":"hm",
              "tool_calls":[{"id":"c1","type":"function","function":{"name":"a","arguments":"{\"x\":1}"}},
                            {"id":"","type":"other","function":{"name":"","arguments":""}}]},
            "finish_reason":"tool_calls"}],
          "usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7,"prompt_tokens_details":{"a":1}}})");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->choices.size(), 1u);
  const auto& m = r->choices[0].message;
  EXPECT_EQ(m.role, "assistant");
  EXPECT_FALSE(m.content);
  ASSERT_TRUE(m.tool_calls);
  ASSERT_EQ(m.tool_calls->size(), 2u);
  EXPECT_EQ((*m.tool_calls)[0], (OpenRouterToolCall{"c1", "function", {"a", R"({"x":1})"}}));
  EXPECT_EQ((*m.tool_calls)[1], (OpenRouterToolCall{"", "other", {"", ""}}));
  EXPECT_EQ(r->choices[0].finish_reason, "tool_calls");
  ASSERT_TRUE(r->usage);
  EXPECT_EQ(*r->usage, (OpenRouterUsage{3, 4, 7}));
}

TEST(ChatResponse, PresenceRules) {
  auto plain = parse_chat_response(reply_with(R"({"role":"assistant","content":"hi"})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->choices[0].message.content, "hi");
  EXPECT_FALSE(plain->choices[0].message.tool_calls);
  EXPECT_FALSE(plain->usage);

  auto null_usage = parse_chat_response(reply_with(R"({"role":"assistant"})", R"(,"usage":null)"));
  ASSERT_TRUE(null_usage);
  EXPECT_FALSE(null_usage->usage);

  auto empty_calls = parse_chat_response(reply_with(R"({"role":"assistant","tool_calls":[]})"));
  ASSERT_TRUE(empty_calls);
  ASSERT_TRUE(empty_calls->choices[0].message.tool_calls);
  EXPECT_TRUE(empty_calls->choices[0].message.tool_calls->empty());

  auto no_choices = parse_chat_response(R"({"choices":[]})");
  ASSERT_TRUE(no_choices);
  EXPECT_TRUE(no_choices->choices.empty());

  auto escaped = parse_chat_response(reply_with(
      R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"n","arguments":"{\"a\":\"\u4e2d\\n\"}"}}]})"));
  ASSERT_TRUE(escaped);
  EXPECT_EQ((*escaped->choices[0].message.tool_calls)[0].function.arguments, "{\"a\":\"中\\n\"}");
}

TEST(ChatResponse, UnreadableReplies) {
  const std::string ok_msg = R"({"role":"assistant","content":"hi"})";
  const char* cases[] = {
      R"({"choices":[{"message":{"role":"assistant"}}]})",                       // no finish_reason
      R"({"choices":[{"message":{"role":"assistant"},"finish_reason":null}]})",  // null finish_reason
      R"({"choices":[{"message":{"content":"x"},"finish_reason":"stop"}]})",     // no role
      R"({"choices":[{"message":{"role":"assistant","content":[{"type":"text","text":"x"}]},"finish_reason":"stop"}]})",
      R"({"choices":[{"message":{"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"n","arguments":{"a":1}}}]},"finish_reason":"stop"}]})",
      R"({"choices":[{"message":{"role":"assistant","tool_calls":[{"id":"c","function":{"name":"n","arguments":""}}]},"finish_reason":"stop"}]})",
      R"({"choices":null})",
      R"({"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})",
      R"({"choices":[],"usage":{"prompt_tokens":-1,"completion_tokens":1,"total_tokens":2}})",
      R"({"choices":[],"usage":{"prompt_tokens":1.5,"completion_tokens":1,"total_tokens":2}})",
      R"({"choices":[],"usage":{"prompt_tokens":12.0,"completion_tokens":1,"total_tokens":2}})",
      R"({"choices":[],"usage":{"prompt_tokens":1e1,"completion_tokens":1,"total_tokens":2}})",
      R"({"choices":[],"usage":{"prompt_tokens":5000000000,"completion_tokens":1,"total_tokens":2}})",
      R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1}})",
      R"({"choices":[],"choices":[]})",
      R"({"choices":[]} x)",
      R"([])",
      R"(not json)",
      "",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_chat_response(text)) << text;
  EXPECT_TRUE(parse_chat_response(std::string(R"({"choices":[]})") + " \n\t"));
  EXPECT_TRUE(parse_chat_response(
      R"({"choices":[],"usage":{"prompt_tokens":4294967295,"completion_tokens":0,"total_tokens":1}})"));
  EXPECT_FALSE(
      parse_chat_response(reply_with(ok_msg, std::string(",\"usage\":") + kUsage + ",\"usage\":null")));
}

TEST(ChatResponse, NestingLimit) {
  std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_FALSE(parse_chat_response(R"({"choices":[],"x":)" + deep + "}"));
}

TEST(StreamChunk, Reads) {
  auto c = parse_stream_chunk(
      R"({"choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"r","content":"A",
          "tool_calls":[{"index":1,"id":null,"type":"function","function":{"name":"n","arguments":"{"}},
                        {"index":18446744073709551615}]},"finish_reason":null}]})");
  ASSERT_TRUE(c) << c.error().to_string();
  ASSERT_EQ(c->choices.size(), 1u);
  const auto& d = c->choices[0].delta;
  EXPECT_EQ(d.content, "A");
  ASSERT_TRUE(d.tool_calls);
  ASSERT_EQ(d.tool_calls->size(), 2u);
  EXPECT_EQ((*d.tool_calls)[0].index, 1u);
  EXPECT_FALSE((*d.tool_calls)[0].id);
  EXPECT_EQ((*d.tool_calls)[0].function->name, "n");
  EXPECT_EQ((*d.tool_calls)[0].function->arguments, "{");
  EXPECT_EQ((*d.tool_calls)[1].index, 18446744073709551615u);
  EXPECT_FALSE((*d.tool_calls)[1].function);
  EXPECT_FALSE(c->choices[0].finish_reason);

  auto usage_only = parse_stream_chunk(std::string(R"({"choices":[],"usage":)") + kUsage + "}");
  ASSERT_TRUE(usage_only);
  EXPECT_TRUE(usage_only->choices.empty());
  EXPECT_EQ(usage_only->usage, (OpenRouterUsage{3, 4, 7}));
}

TEST(StreamChunk, Unreadable) {
  const char* cases[] = {
      R"({"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})",  // no choices
      R"({"choices":[{"delta":{"tool_calls":[{"id":"a"}]}}]})",                   // no index
      R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1.0}]}}]})",
      R"({"choices":[{"delta":{"content":1}}]})",
      R"({"choices":[{}]})",
      R"({"choices":[{"delta":null}]})",
      R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
      R"({"error":{"message":"x","code":500}})",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_stream_chunk(text)) << text;
}

}  // namespace
}  // namespace torvik::llm
