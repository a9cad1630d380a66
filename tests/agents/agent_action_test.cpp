#include "agents/agent_action.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace torvik::agents {
namespace {

using ::testing::HasSubstr;

TEST(ParseAgentAction, ObjectWithOnlyTheRequiredFieldsGetsTheDefaults) {
  auto a = parse_agent_action(R"({"thought":"t","needs_tool":false,"final_answer":"done"})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->thought, "t");
  EXPECT_FALSE(a->role);
  EXPECT_FALSE(a->needs_tool);
  EXPECT_TRUE(a->tool_calls.empty());
  EXPECT_TRUE(a->tool_sequence.empty());
  EXPECT_FLOAT_EQ(a->confidence, 0.9f);
  EXPECT_EQ(a->final_answer, "done");
  EXPECT_FALSE(a->continue_conversation);
  EXPECT_TRUE(a->cheatsheet_keys.empty());
}

TEST(ParseAgentAction, EveryFieldIsReadUnderItsKey) {
  auto a = parse_agent_action(R"(
    {"thought":"look","role":"analyst","needs_tool":true,
     "tool_calls":[{"tool_name":"shell","parameters":{"command":"ls"},"expected_outcome":"a list","id":"c1"},
                   {"tool_name":"x","parameters":null}],
     "tool_sequence":[{"tool":"a","params":[1],"expect":"ok","continue_on_error":true},{"tool":"b","params":{}}],
     "confidence":1,"final_answer":null,"continue_conversation":true,"cheatsheet_keys":["git_basic"],
     "unknown":{"deep":[1,2]}}  )");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->role, "analyst");
  EXPECT_TRUE(a->needs_tool);
  ASSERT_EQ(a->tool_calls.size(), 2u);
  EXPECT_EQ(a->tool_calls[0], (ToolCall{"shell", {{"command", "ls"}}, "a list", "c1"}));
  EXPECT_EQ(a->tool_calls[1], (ToolCall{"x", nullptr, "", std::nullopt}));
  ASSERT_EQ(a->tool_sequence.size(), 2u);
  EXPECT_EQ(a->tool_sequence[0], (ToolSequenceItem{"a", json::Json::array({1}), "ok", true}));
  EXPECT_EQ(a->tool_sequence[1], (ToolSequenceItem{"b", json::Json::object(), std::nullopt, false}));
  EXPECT_FLOAT_EQ(a->confidence, 1.0f);
  EXPECT_FALSE(a->final_answer);
  EXPECT_TRUE(a->continue_conversation);
  EXPECT_EQ(a->cheatsheet_keys, std::vector<std::string>{"git_basic"});
}

TEST(ParseAgentAction, ArrayFormTakesTheFieldsInDeclarationOrder) {
  auto a = parse_agent_action(R"(["thought", null, true, [], [], 0.5, "answer"])");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->thought, "thought");
  EXPECT_TRUE(a->needs_tool);
  EXPECT_FLOAT_EQ(a->confidence, 0.5f);
  EXPECT_EQ(a->final_answer, "answer");
  EXPECT_FALSE(a->continue_conversation);

  auto full = parse_agent_action(R"(["t","r",true,[["shell",{"c":1}]],[["s",null,null]],1,null,true,["k"]])");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->role, "r");
  ASSERT_EQ(full->tool_calls.size(), 1u);
  EXPECT_EQ(full->tool_calls[0], (ToolCall{"shell", {{"c", 1}}, "", std::nullopt}));
  ASSERT_EQ(full->tool_sequence.size(), 1u);
  EXPECT_EQ(full->tool_sequence[0], (ToolSequenceItem{"s", nullptr, std::nullopt, false}));
  EXPECT_TRUE(full->continue_conversation);
  EXPECT_EQ(full->cheatsheet_keys, std::vector<std::string>{"k"});
}

TEST(ParseAgentAction, Refusals) {
  struct Case {
    const char* name;
    const char* text;
    const char* error_part;
  } cases[] = {
      {"no needs_tool", R"({"thought":"t","final_answer":"a"})", "missing field `needs_tool`"},
      {"no thought", R"({"needs_tool":false})", "missing field `thought`"},
      {"confidence as text", R"({"thought":"t","needs_tool":false,"confidence":"high"})", "invalid type"},
      {"tool_calls null", R"({"thought":"t","needs_tool":true,"tool_calls":null})",
       "invalid type: null, expected a sequence"},
      {"confidence null", R"({"thought":"t","needs_tool":true,"confidence":null})", "invalid type: null"},
      {"cheatsheet_keys not a list", R"({"thought":"t","needs_tool":true,"cheatsheet_keys":"k"})",
       "expected a sequence"},
      {"needs_tool as number", R"({"thought":"t","needs_tool":1})", "expected a boolean"},
      {"call without parameters", R"({"thought":"t","needs_tool":true,"tool_calls":[{"tool_name":"x"}]})",
       "missing field `parameters`"},
      {"call as text", R"({"thought":"t","needs_tool":true,"tool_calls":["x"]})", "expected struct ToolCall"},
      {"sequence item without params", R"({"thought":"t","needs_tool":true,"tool_sequence":[{"tool":"x"}]})",
       "missing field `params`"},
      {"short array", R"(["t", null, true])",
       "invalid length 3, expected struct AgentAction with 9 elements"},
      {"long array", R"(["t",null,true,[],[],0.5,"a",false,[],1])",
       "invalid length 10, expected struct AgentAction with 9 elements"},
      {"short call array", R"(["t",null,true,[["x"]],[],0.5,"a"])",
       "invalid length 1, expected struct ToolCall with 4 elements"},
      {"short sequence array", R"(["t",null,true,[],[["x"]],0.5,"a"])",
       "invalid length 1, expected struct ToolSequenceItem with 4 elements"},
      {"not an object", R"("text")", "expected struct AgentAction"},
      {"duplicate key", R"({"thought":"a","thought":"b","needs_tool":false})", "thought"},
      {"text after the object", R"({"thought":"t","needs_tool":false} and more)", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    auto a = parse_agent_action(c.text);
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error().code(), ErrorCode::InvalidArgument) << c.name;
    EXPECT_THAT(a.error().message(), HasSubstr(c.error_part)) << c.name;
  }
}

}  // namespace
}  // namespace torvik::agents
