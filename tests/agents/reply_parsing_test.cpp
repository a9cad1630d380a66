#include "agents/reply_parsing.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace torvik::agents {
namespace {

using torvik::testing::LogCapture;

llm::OpenRouterToolCall native_call(std::string id, std::string name, std::string arguments) {
  return llm::OpenRouterToolCall{std::move(id), "function", {std::move(name), std::move(arguments)}};
}

TEST(RepairJsonText, Steps) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"control characters become spaces", "{\"a\":\"x\x01y\x7f\"}\t", "{\"a\":\"x y \"}\t"},
      {"C1 control characters become spaces", "\"a\xc2\x85\"", "\"a \""},
      {"a lone backslash in a string is doubled", R"({"p":"C:\dir"})", R"({"p":"C:\\dir"})"},
      {"known escapes stay", R"({"p":"a\n\"b\\c\u0041"})", R"({"p":"a\n\"b\\c\u0041"})"},
      {"a backslash outside strings stays", R"({\ "a":1})", R"({\ "a":1})"},
      {"raw breaks in strings become escapes", "{\"a\":\"x\ny\r\tz\"}", R"({"a":"x\ny\n\tz"})"},
      {"an open string is closed", "{\"a\":\"x", "{\"a\":\"x\""},
      {"trailing commas go", "{\"a\":[1,2, ],\n \"b\":1,\n}", "{\"a\":[1,2 ],\n \"b\":1\n}"},
      {"a comma between lines", "{\"a\":\"x\"\n  \"b\":\"y\"}", "{\"a\":\"x\",\n\"b\":\"y\"}"},
      {"python literals outside strings", R"({"a":True,"b":False,"c":None,"d":Null})",
       R"({"a":true,"b":false,"c":null,"d":null})"},
      {"python literals inside strings stay", R"({"a":"None of True","b":None})",
       R"({"a":"None of True","b":null})"},
      {"an escaped quote does not end the string", R"({"a":"say \"None\"","b":True})",
       R"({"a":"say \"None\"","b":true})"},
      {"single quotes become double quotes", "{'a': 'b', 'c': True}", R"({"a": "b", "c": true})"},
      {"single-quoted strings keep their words", "{'a': 'None'}", R"({"a": "None"})"},
      {"single quotes stay when double quotes are there", R"({"a":"it's"})", R"({"a":"it's"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(repair_json_text(c.in), c.out) << c.name;
}

TEST(ParseFunctionCallArguments, CallsAndAnswers) {
  TurnReply reply;
  reply.content = "  thinking  ";
  reply.tool_calls = {native_call("b", "shell", R"({"command":"ls"})"), native_call("", "list_files", "  \n"),
                      native_call("c", "x", "[1]")};
  auto a = parse_function_call_arguments(reply);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->thought, "thinking");
  EXPECT_TRUE(a->needs_tool);
  EXPECT_TRUE(a->continue_conversation);
  EXPECT_FLOAT_EQ(a->confidence, 0.9f);
  EXPECT_FALSE(a->role);
  EXPECT_FALSE(a->final_answer);
  ASSERT_EQ(a->tool_calls.size(), 3u);
  EXPECT_EQ(a->tool_calls[0], (ToolCall{"shell", {{"command", "ls"}}, "", "b"}));
  // Blank arguments are an empty object; an empty id stays.
  EXPECT_EQ(a->tool_calls[1], (ToolCall{"list_files", json::Json::object(), "", ""}));
  EXPECT_EQ(a->tool_calls[2].parameters, json::Json::array({1}));

  TurnReply text;
  text.content = "\n the answer \n";
  auto answer = parse_function_call_arguments(text);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->thought, "");
  EXPECT_FALSE(answer->needs_tool);
  EXPECT_FALSE(answer->continue_conversation);
  EXPECT_FLOAT_EQ(answer->confidence, 0.95f);
  EXPECT_EQ(answer->final_answer, "the answer");
  EXPECT_TRUE(answer->cheatsheet_keys.empty());
}

TEST(ParseFunctionCallArguments, Failures) {
  LogCapture logs;
  TurnReply bad;
  bad.tool_calls = {native_call("a", "shell", R"({"command":)"), native_call("b", "x", "{}")};
  auto a = parse_function_call_arguments(bad);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().message().starts_with("Function Calling 参数 JSON解析失败: "));
  EXPECT_TRUE(a.error().message().ends_with(R"( - args: {"command":)"));
  EXPECT_TRUE(logs.has_message(log::Level::Warn, a.error().message()));

  for (const auto& content : {std::optional<std::string>(), std::optional<std::string>(" \n")}) {
    TurnReply empty;
    empty.content = content;
    auto e = parse_function_call_arguments(empty);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "LLM 响应中既没有 tool_calls 也没有 content");
  }
}

// What an action read from a reply's text is expected to hold.
struct Expect {
  std::string thought;
  bool needs_tool;
  std::optional<std::string> final_answer;
  float confidence;
  bool continue_conversation;
  std::optional<std::string> role;
  std::vector<std::string> tools;  // names of the tool calls
};

const Expect kRetry{"JSON解析失败，需要重新生成响应", false, {}, 0.3f, true, "general_assistant", {}};

TEST(ParseReplyContent, JsonReadingRepairAndFallbacks) {
  const std::string ok = R"({"thought":"t","needs_tool":false,"final_answer":"A"})";
  const Expect read{"t", false, "A", 0.9f, false, {}, {}};
  struct Case {
    const char* name;
    std::optional<std::string> content;
    Expect expect;
    const char* log;  // a line that must have been logged ("" for none)
    std::uint32_t iteration = 1;
  } cases[] = {
      {"plain JSON", ok, read, ""},
      {"fence after a sentence", "Here it is:\n```json\n" + ok + "\n```", read, "JSON修复成功"},
      {"fenced", "```json\n" + ok + "\n```", read, "JSON修复成功"},
      {"trailing comma", R"({"thought":"t","needs_tool":false,"final_answer":"A",})", read, "JSON修复成功"},
      {"python literals", R"({"thought":"t","needs_tool":False,"final_answer":"A","role":None})", read,
       "JSON修复成功"},
      {"single quotes", "{'thought':'t','needs_tool':false,'final_answer':'A'}", read, "JSON修复成功"},
      {"a sentence with a brace after the object", ok + " then {more}", read, "激进修复成功"},
      {"cut off after a comma", R"({"thought":"t","needs_tool":false,"final_answer":"A",)", read,
       "激进修复成功"},
      // The appended braces land inside the open string, and "needs_tool"
      // holds the intent word "tool".
      {"cut off inside a string", R"({"thought":"t","needs_tool":false,"final_answer":"unfinis)", kRetry,
       "返回重试请求动作，保持在ReAct循环中"},
      {"intent with tool names in list order", "I will take a screenshot, then use the SHELL.",
       Expect{"检测到工具调用意图", true, {}, 0.7f, true, "general_assistant", {"shell"}},
       "从文本中提取动作成功"},
      {"intent without a tool name", "我需要调用一个工具", kRetry, "返回重试请求动作，保持在ReAct循环中"},
      {"intent at the last iteration", "我需要调用一个工具",
       Expect{"第9次迭代时遇到JSON解析问题", false, {}, 0.2f, true, "general_assistant", {}},
       "接近最大迭代次数，创建默认回退响应", 9},
      {"prose", "Just an answer.\nSecond line.",
       Expect{"从响应中提取最终答案",
              false,
              "Just an answer.\nSecond line.",
              0.6f,
              false,
              "general_assistant",
              {}},
       "从文本中提取动作成功"},
      {"prose naming final_answer", "The FINAL_ANSWER is 42\nbye",
       Expect{"从响应中提取最终答案", false, "FINAL_ANSWER is 42", 0.6f, false, "general_assistant", {}}, ""},
      {"empty content", std::nullopt,
       Expect{"从响应中提取最终答案", false, "", 0.6f, false, "general_assistant", {}}, ""},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    std::optional<std::string_view> content;
    if (c.content) content = *c.content;
    auto a = parse_reply_content(content, nullptr, c.iteration, 10);
    ASSERT_TRUE(a) << c.name << ": " << a.error().message();
    EXPECT_EQ(a->thought, c.expect.thought) << c.name;
    EXPECT_EQ(a->needs_tool, c.expect.needs_tool) << c.name;
    EXPECT_EQ(a->final_answer, c.expect.final_answer) << c.name;
    EXPECT_FLOAT_EQ(a->confidence, c.expect.confidence) << c.name;
    EXPECT_EQ(a->continue_conversation, c.expect.continue_conversation) << c.name;
    EXPECT_EQ(a->role, c.expect.role) << c.name;
    std::vector<std::string> tools;
    for (const auto& call : a->tool_calls) {
      tools.push_back(call.tool_name);
      EXPECT_EQ(call.parameters, json::Json::object()) << c.name;
      EXPECT_EQ(call.expected_outcome, "执行工具操作") << c.name;
      EXPECT_FALSE(call.id) << c.name;
    }
    EXPECT_EQ(tools, c.expect.tools) << c.name;
    if (*c.log) {
      EXPECT_TRUE(logs.has_message(c.log)) << c.name << "\n" << logs.text();
    }
  }
}

TEST(ParseReplyContent, TextAnswerTakesTheFirst500Characters) {
  const std::string long_text(600, 'x');
  std::string chinese;
  for (int i = 0; i < 600; ++i) chinese += "中";
  auto a = parse_reply_content(long_text, nullptr, 1, 10);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->final_answer, std::string(500, 'x'));
  auto b = parse_reply_content(chinese, nullptr, 1, 10);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->final_answer, chinese.substr(0, 500 * 3));
}

TEST(ParseReplyContent, LastIterationThresholdSaturatesAtZero) {
  for (std::uint32_t max : {0u, 1u}) {
    auto a = parse_reply_content("调用", nullptr, 0, max);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->thought, "第0次迭代时遇到JSON解析问题") << max;
  }
  auto early = parse_reply_content("调用", nullptr, 3, 5);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->thought, kRetry.thought);
  auto late = parse_reply_content("调用", nullptr, 4, 5);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->thought, "第4次迭代时遇到JSON解析问题");
}

class MarkerParser final : public ReplyParser {
 public:
  Result<AgentAction> parse(std::string_view content, std::uint32_t iteration) const override {
    seen = std::string(content) + "#" + std::to_string(iteration);
    if (content == "bad") return fail(ErrorCode::InvalidArgument, "no marker");
    AgentAction a;
    a.thought = "from parser";
    return a;
  }
  mutable std::string seen;
};

TEST(ParseReplyContent, AReplyParserDecidesAlone) {
  MarkerParser parser;
  const std::string json_text = R"({"thought":"t","needs_tool":false,"final_answer":"A"})";
  auto a = parse_reply_content(json_text, &parser, 3, 10);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->thought, "from parser");
  EXPECT_EQ(parser.seen, json_text + "#3");
  auto b = parse_reply_content("bad", &parser, 1, 10);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "no marker");
  auto none = parse_reply_content(std::nullopt, &parser, 2, 10);
  ASSERT_TRUE(none);
  EXPECT_EQ(parser.seen, "#2");
}

}  // namespace
}  // namespace torvik::agents
