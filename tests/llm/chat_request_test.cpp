#include "llm/chat_request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace torvik::llm {
namespace {

OpenRouterRequest base_request() {
  OpenRouterRequest r;
  r.model = "m";
  r.messages = {new_chat_message("user", "hi")};
  r.temperature = 0.7f;
  r.max_tokens = 4096;
  r.thinking = default_thinking();
  return r;
}

TEST(ChatRequest, MinimalRequestHasFiveKeysInOrder) {
  EXPECT_EQ(serialize_chat_request(base_request()),
            R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0.7,)"
            R"("max_tokens":4096,"thinking":{"type":"disabled"}})");
}

TEST(ChatRequest, AllFieldsInDeclarationOrder) {
  OpenRouterRequest r = base_request();
  r.stream = true;
  r.tools = std::vector<ToolDefinition>{ToolDefinition{
      "function",
      FunctionDefinition{"read_file", "Reads.", nlohmann::json::parse(R"({"type":"object","required":["p"],
                                        "properties":{"p":{"type":"string","description":"x"}}})")}}};
  r.tool_choice = serialize_tool_choice("required");
  EXPECT_EQ(
      serialize_chat_request(r),
      R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0.7,"max_tokens":4096,)"
      R"("stream":true,"tools":[{"type":"function","function":{"name":"read_file","description":"Reads.",)"
      R"("parameters":{"properties":{"p":{"description":"x","type":"string"}},"required":["p"],)"
      R"("type":"object"}}}],"tool_choice":"required","thinking":{"type":"disabled"}})");
}

TEST(ChatRequest, EmptyToolListIsWrittenAsEmptyArray) {
  OpenRouterRequest r = base_request();
  r.thinking.reset();
  r.tools = std::vector<ToolDefinition>{};
  EXPECT_EQ(serialize_chat_request(r),
            R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0.7,"max_tokens":4096,)"
            R"("tools":[]})");
}

TEST(ChatRequest, TemperatureForms) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {0.7f, "0.7"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {0.6f, "0.6"},
      {0.1f, "0.1"},
      {1.5f, "1.5"},
      {0.33333334f, "0.33333334"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    OpenRouterRequest r = base_request();
    r.temperature = c.value;
    auto body = serialize_chat_request(r);
    EXPECT_NE(body.find(std::string("\"temperature\":") + c.text + ","), std::string::npos) << body;
  }
}

TEST(ChatRequest, MaxTokensIsAPlainInteger) {
  OpenRouterRequest r = base_request();
  r.max_tokens = 4294967295u;
  EXPECT_NE(serialize_chat_request(r).find(R"("max_tokens":4294967295,)"), std::string::npos);
}

TEST(ChatRequest, ToolChoiceTable) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> json;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"auto", R"("auto")"},
      {"none", R"("none")"},
      {"required", R"("required")"},
      {"Auto", R"({"function":{"name":"Auto"},"type":"function"})"},
      {"AUTO", R"({"function":{"name":"AUTO"},"type":"function"})"},
      {"read_file", R"({"function":{"name":"read_file"},"type":"function"})"},
      {"", R"({"function":{"name":""},"type":"function"})"},
  };
  for (const auto& c : cases) {
    auto v = serialize_tool_choice(c.in);
    ASSERT_EQ(v.has_value(), c.json.has_value());
    if (v) {
      EXPECT_EQ(v->dump(), *c.json);
      OpenRouterRequest r = base_request();
      r.thinking.reset();
      r.tool_choice = v;
      auto body = serialize_chat_request(r);
      EXPECT_TRUE(body.ends_with(R"("tool_choice":)" + *c.json + "}")) << body;
    }
  }
}

TEST(ChatRequest, MessageForms) {
  OpenRouterMessage tool = new_chat_message("tool", "result");
  tool.tool_call_id = "call_1";
  OpenRouterMessage assistant = new_chat_message("assistant", "");
  assistant.tool_calls =
      std::vector<OpenRouterToolCall>{{"call_1", "function", {"read_file", R"({"path":"a \"b\""})"}}};
  OpenRouterMessage empty_calls = new_chat_message("assistant", "x");
  empty_calls.tool_calls = std::vector<OpenRouterToolCall>{};
  OpenRouterMessage image = new_user_parts_message(
      {new_text_content_part("look"), ImageUrlPart{ImageUrl{"data:image/png;base64,AAAA", std::nullopt}},
       ImageUrlPart{ImageUrl{"data:image/png;base64,BB", "high"}}});
  OpenRouterMessage no_parts = new_user_parts_message({});

  OpenRouterRequest r = base_request();
  r.thinking.reset();
  r.messages = {tool, assistant, empty_calls, image, no_parts};
  EXPECT_EQ(serialize_chat_request(r),
            R"({"model":"m","messages":[)"
            R"({"role":"tool","content":"result","tool_call_id":"call_1"},)"
            R"({"role":"assistant","content":"","tool_calls":[{"id":"call_1","type":"function",)"
            R"("function":{"name":"read_file","arguments":"{\"path\":\"a \\\"b\\\"\"}"}}]},)"
            R"({"role":"assistant","content":"x","tool_calls":[]},)"
            R"({"role":"user","content":[{"type":"text","text":"look"},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,BB","detail":"high"}}]},)"
            R"({"role":"user","content":[]}],"temperature":0.7,"max_tokens":4096})");
}

TEST(ChatRequest, TextIsEscapedAndUtf8KeptAsIs) {
  OpenRouterRequest r = base_request();
  r.messages = {new_chat_message("user", "中文\n\"q\"\t\x01")};
  auto body = serialize_chat_request(r);
  EXPECT_NE(body.find(R"("content":"中文\n\"q\"\t\u0001")"), std::string::npos) << body;
}

TEST(ChatRequest, ContentLength) {
  EXPECT_EQ(message_content_length(new_chat_message("user", "中文")), 6u);
  auto m =
      new_user_parts_message({new_text_content_part("abc"), ImageUrlPart{ImageUrl{"data:x", std::nullopt}}});
  EXPECT_EQ(message_content_length(m), 9u);
}

}  // namespace
}  // namespace torvik::llm
