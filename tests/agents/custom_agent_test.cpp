#include "agents/custom_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_run_fixture.h"
#include "config/paths.h"
#include "platform/known_folders.h"
#include "session/session_manager.h"
#include "support/scripted_chat_client.h"
#include "support/temp_home.h"
#include "tool_fixtures.h"
#include "tools/file/write_file_tool.h"

namespace torvik::agents {
namespace {

using testing::AnsweringRenderer;
using testing::FakeTool;
using ::testing::HasSubstr;
using ::testing::Not;
using torvik::testing::ScriptedChatClient;

std::vector<std::string> call_names(const AgentAction& action) {
  std::vector<std::string> out;
  for (const auto& c : action.tool_calls) out.push_back(c.tool_name);
  return out;
}

TEST(ToolCallMarkers, ReadsCallsKeysAndAnswers) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> calls;
    std::vector<std::string> keys;
    std::string thought;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"fenced block is one call",
       "```<TOOL_CALL>{\"tool_name\":\"a\",\"parameters\":{}}</TOOL_CALL>```",
       {"a"},
       {},
       "执行工具调用",
       std::nullopt},
      {"two blocks and text",
       "先看<TOOL_CALL>\n{\"tool_name\":\"a\",\"parameters\":1}\n</TOOL_CALL> 然后 <TOOL_CALL>{\"tool_name\":\"b\","
       "\"parameters\":null}</TOOL_CALL>",
       {"a", "b"},
       {},
       "先看 然后",
       std::nullopt},
      {"keys only",
       "<TOOL_CALL>{\"cheatsheet_keys\":[\"doc_convert\",3]}</TOOL_CALL>",
       {},
       {"doc_convert"},
       "执行工具调用",
       std::nullopt},
      {"windows path repaired",
       "<TOOL_CALL>{\"tool_name\":\"read\",\"parameters\":{\"path\":\"C:\\Users\\a.txt\"}}</TOOL_CALL>",
       {"read"},
       {},
       "执行工具调用",
       std::nullopt},
      {"no parameters gives the text as answer",
       "完成了<TOOL_CALL>{\"tool_name\":\"a\"}</TOOL_CALL>",
       {},
       {},
       "思考过程: 完成了",
       "完成了"},
      {"plain text", "  答案  ", {}, {}, "思考过程: 答案", "答案"},
  };
  for (const auto& c : cases) {
    auto action = parse_tool_call_markers(c.reply);
    ASSERT_TRUE(action) << c.name;
    EXPECT_EQ(call_names(*action), c.calls) << c.name;
    EXPECT_EQ(action->cheatsheet_keys, c.keys) << c.name;
    EXPECT_EQ(action->thought, c.thought) << c.name;
    EXPECT_EQ(action->final_answer, c.answer) << c.name;
    EXPECT_EQ(action->needs_tool, !c.answer.has_value()) << c.name;
  }
  auto repaired = parse_tool_call_markers(
      "<TOOL_CALL>{\"tool_name\":\"read\",\"parameters\":{\"path\":\"C:\\Users\\a.txt\"}}</TOOL_CALL>");
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->tool_calls[0].parameters["path"], "C:\\Users\\a.txt");
}

TEST(ToolCallMarkers, UnreadableBlocksAskForARetry) {
  for (std::string json : {std::string("{\"tool_name\":\"a\",\"parameters\":{},}"),
                           std::string("{\"tool_name\":\"a\",\"parameters\":{\"t\":\"x\ny\"}}")}) {
    auto action = parse_tool_call_markers(
        "<TOOL_CALL>{\"tool_name\":\"ok\",\"parameters\":{}}</TOOL_CALL><TOOL_CALL>" + json + "</TOOL_CALL>");
    ASSERT_TRUE(action);
    EXPECT_TRUE(action->tool_calls.empty());
    EXPECT_TRUE(action->needs_tool);
    EXPECT_FLOAT_EQ(action->confidence, 0.3F);
    EXPECT_THAT(action->thought, HasSubstr("TOOL_CALL JSON解析失败: "));
    EXPECT_THAT(action->thought, HasSubstr("\n原始内容: " + json + "\n请检查JSON格式并重新生成工具调用"));
  }
  const std::string long_json = "{\"x\":\"" + std::string(600, 'a') + "\",}";
  auto action = parse_tool_call_markers("<TOOL_CALL>" + long_json + "</TOOL_CALL>");
  ASSERT_TRUE(action);
  EXPECT_THAT(action->thought, HasSubstr("原始内容: " + long_json.substr(0, 500) + "...(已截断)\n"));

  auto none = parse_tool_call_markers("<TOOL_CALL>{\"tool_name\":\"a\"}</TOOL_CALL>");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "没有可用的工具调用或最终答案");
}

TEST(ToolCallMarkers, RepairKeepsEscapesAndBlanksControls) {
  EXPECT_EQ(repair_tool_call_json("{\"a\":\"x\\q\\n\\\"\x01\"}"), "{\"a\":\"x\\\\q\\n\\\" \"}");
  EXPECT_EQ(repair_tool_call_json("\\q"), "\\q");
}

class CustomAgents : public testing::AgentRunTest {
 protected:
  CustomAgentConfig definition(std::string extra) {
    auto config = parse_agent_markdown("---\nname: Helper\ndescription: 帮手\n" + extra +
                                       "---\n当前 {CURRENT_TIME} 桌面 {USERPROFILE}\\Desktop");
    EXPECT_TRUE(config);
    return config.value_or(CustomAgentConfig{});
  }
  static AgentContext context() { return AgentRunTest::context("custom-session"); }
  std::string system_prompt(std::size_t call) const { return system_prompt_of_call(call); }
};

TEST_F(CustomAgents, MarkerModeListsTheFilteredToolsAndRunsTheirCalls) {
  registry->register_tool("ok", std::make_shared<FakeTool>("ok"));
  registry->register_tool("other", std::make_shared<FakeTool>("other"));
  auto agent = new_custom_agent(definition("tools: [ok]\n"), deps);
  EXPECT_EQ(agent->agent_type(), AgentType::custom("Helper"));
  EXPECT_EQ(agent->description(), "帮手");
  client->push_chat(
      ScriptedChatClient::text("<TOOL_CALL>{\"tool_name\":\"ok\",\"parameters\":{}}</TOOL_CALL>"));
  client->push_chat(ScriptedChatClient::text("全部完成"));
  auto result = agent->execute("做事", context());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->answer, "全部完成");
  EXPECT_EQ(result->outcome_code, 0);
  EXPECT_EQ(result->steps, std::vector<std::string>{"Helper"});
  EXPECT_EQ(result->tools_used, std::vector<std::string>{"ok"});
  EXPECT_FLOAT_EQ(result->confidence, 0.95F);
  const std::string prompt = system_prompt(0);
  EXPECT_THAT(prompt, HasSubstr("## 可用工具（1个）"));
  EXPECT_THAT(prompt, Not(HasSubstr("\"name\":\"other\"")));
  EXPECT_THAT(prompt, Not(HasSubstr("{CURRENT_TIME}")));
  auto profile = platform::profile_folder();
  ASSERT_TRUE(profile);
  // The path is written with the platform's separator.
  EXPECT_THAT(prompt, HasSubstr("桌面 " + (*profile / "Desktop").string()));
  EXPECT_TRUE(prompt.ends_with(std::string(kToolCallMarkerInstructions))) << prompt;
}

TEST_F(CustomAgents, RunsWithoutAnAnswerAndTheLimitAreFailures) {
  registry->register_tool("ok", std::make_shared<FakeTool>("ok"));
  auto agent = new_custom_agent(definition("max_iterations: 0\n"), deps);
  client->push_chat(
      ScriptedChatClient::text("<TOOL_CALL>{\"tool_name\":\"ok\",\"parameters\":{}}</TOOL_CALL>"));
  auto limited = agent->execute("t", context());
  ASSERT_TRUE(limited);
  EXPECT_FALSE(limited->success);
  EXPECT_EQ(limited->outcome_code, 1);
  EXPECT_EQ(limited->error, "达到最大迭代次数(1次)");
  EXPECT_EQ(limited->answer, "任务执行超时。\n\n已执行的操作：\n✓ ok: ran ok\n");

  auto looping = new_custom_agent(definition(""), deps);
  for (int i = 0; i < 8; ++i) {
    client->push_chat(ScriptedChatClient::text(
        "<TOOL_CALL>{\"tool_name\":\"ok\",\"parameters\":{\"same\":1}}</TOOL_CALL>"));
  }
  auto result = looping->execute("t", context());
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->outcome_code, 4);
  EXPECT_EQ(result->error, result->answer);

  client->push_chat(fail(ErrorCode::Refused, "401 Unauthorized"));
  EXPECT_FALSE(looping->execute("t", context()));
}

TEST_F(CustomAgents, TheDefaultAgentWritesAFileThroughWriteFile) {
  registry->register_tool("write_file", tools::file::create_write_file_tool(home.work().string()));
  registry->register_tool("web_fetch", std::make_shared<FakeTool>("web_fetch"));
  auto config = parse_agent_markdown(builtin_default_agent_markdown());
  ASSERT_TRUE(config);
  auto agent = new_custom_agent(*config, deps);
  const auto target = home.work() / "note.txt";
  llm::ChatCompletionReply call;
  call.tool_calls.push_back(
      {"call-1",
       "function",
       {"write_file", json::dump(json::Json{{"path", target.string()}, {"content", "你好"}})}});
  client->push_stream(call);
  client->push_stream(ScriptedChatClient::text("已写入"));
  auto result = agent->execute("写一个文件", context());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->success) << result->answer;
  EXPECT_EQ(result->answer, "已写入");
  EXPECT_EQ(torvik::testing::read_file(target), "你好");
  const auto calls = client->stream_calls();
  ASSERT_FALSE(calls.empty());
  ASSERT_TRUE(calls[0].options.tools);
  ASSERT_EQ(calls[0].options.tools->size(), 1u);
  EXPECT_EQ(calls[0].options.tools->front().function.name, "write_file");
  // The desktop path shown to the model uses the platform's separator.
  ASSERT_FALSE(calls[0].messages.empty());
  const auto* prompt = std::get_if<std::string>(&calls[0].messages.front().content);
  ASSERT_TRUE(prompt);
  auto profile = platform::profile_folder();
  ASSERT_TRUE(profile);
  EXPECT_THAT(*prompt, HasSubstr("**当前登录用户桌面路径**: " + (*profile / "Desktop").string() + "\r\n"));
}

TEST_F(CustomAgents, PathsAfterTheProfileFolderTakeThePlatformSeparator) {
  auto config = parse_agent_markdown(
      "---\nname: Paths\ndescription: d\n---\n"
      "A {USERPROFILE}\\Desktop\\notes.txt B `{USERPROFILE}\\Documents`\\x C {USERPROFILE}\n"
      "D \\\\server\\share");
  ASSERT_TRUE(config);
  auto agent = new_custom_agent(*config, deps);
  client->push_chat(ScriptedChatClient::text("好"));
  ASSERT_TRUE(agent->execute("看看", context()));
  auto profile = platform::profile_folder();
  ASSERT_TRUE(profile);
  const std::string home_text = profile->string();
  // The path's own rest changes; text after the path and other backslashes
  // stay as written.
  EXPECT_THAT(system_prompt(0),
              HasSubstr("A " + (*profile / "Desktop" / "notes.txt").string() + " B `" +
                        (*profile / "Documents").string() + "`\\x C " + home_text + "\nD \\\\server\\share"));
}

}  // namespace
}  // namespace torvik::agents
