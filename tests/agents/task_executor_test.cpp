#include "agents/task_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_run_fixture.h"

namespace torvik::agents {
namespace {

using torvik::testing::ScriptedChatClient;

class TaskExecutor : public testing::AgentRunTest {
 protected:
  MultiRoundTaskExecutor executor(std::string mode, std::vector<CustomAgentConfig> definitions = {}) {
    app_config->value.agents.default_pattern = std::move(mode);
    auto made = create_task_executor(client, "任务", {"ok"}, {}, registry, app_config);
    made.agent_deps().session_manager = deps.session_manager;
    made.agent_deps().window_title = deps.window_title;
    made.set_session_id("executor-session");
    made.init_agent_patterns(definitions);
    return made;
  }
  static CustomAgentConfig custom(std::string name, bool enabled = true) {
    CustomAgentConfig config;
    config.name = std::move(name);
    config.description = "d";
    config.system_prompt = "prompt";
    config.enabled = enabled;
    return config;
  }
  std::shared_ptr<config::SharedUnifiedConfig> app_config = std::make_shared<config::SharedUnifiedConfig>();
};

TEST_F(TaskExecutor, RunsTheConfiguredModeAndCountsModelCalls) {
  registry->register_tool("ok", std::make_shared<testing::FakeTool>("ok"));
  auto run = executor("SiMPLE");
  client->push_chat(ScriptedChatClient::text(
      R"({"thought":"t","needs_tool":true,"tool_calls":[{"tool_name":"ok","parameters":{}}]})"));
  client->push_chat(ScriptedChatClient::text(R"({"thought":"t","needs_tool":false,"final_answer":"完成"})"));
  auto result = run.execute_task_with_pattern();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->task_id, run.task_id());
  EXPECT_EQ(result->task, "任务");
  EXPECT_EQ(result->answer, "完成");
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->llm_calls, 2u);
  EXPECT_EQ(result->rounds, 2u);
  EXPECT_EQ(result->outcome_code, 0);
  EXPECT_FALSE(result->outcome_flag);
  EXPECT_EQ(result->tools_used, std::vector<std::string>{"ok"});
  ASSERT_TRUE(run.registry());
  EXPECT_EQ(run.registry()->history.size(), 1u);
}

TEST_F(TaskExecutor, ModesThatSelectNothingAreErrors) {
  struct Case {
    std::string mode;
    std::string error;
  };
  const Case cases[] = {
      {" simple", "未知的Agent模式:  simple"},
      {"fast", "未知的Agent模式: fast"},
      {"custom:", "Agent模式未注册: Custom(\"\")"},
      {"custom:off", "Agent模式未注册: Custom(\"off\")"},
      {"custom:nobody", "Agent模式未注册: Custom(\"nobody\")"},
  };
  for (const auto& c : cases) {
    auto run = executor(c.mode, {custom("off", false)});
    auto result = run.execute_task_with_pattern();
    ASSERT_FALSE(result) << c.mode;
    EXPECT_EQ(result.error().message(), c.error);
  }
}

TEST_F(TaskExecutor, CustomNamesMatchExactlyThenRegardlessOfCase) {
  for (std::string mode : {"custom:MyAgent", "CUSTOM:myagent", "custom:MYAGENT"}) {
    auto run = executor(mode, {custom("MyAgent")});
    client->push_chat(ScriptedChatClient::text("答复"));
    auto result = run.execute_task_with_pattern();
    ASSERT_TRUE(result) << mode << ": " << result.error().message();
    EXPECT_EQ(result->answer, "答复");
    EXPECT_EQ(run.registry()->history.back().agent_type, AgentType::custom("MyAgent"));
  }
}

TEST_F(TaskExecutor, AFailedRunReportsItsErrorAsTheAnswer) {
  auto run = executor("memory");
  client->push_chat(fail(ErrorCode::Refused, "429 Too Many Requests"));
  auto result = run.execute_task_with_pattern();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->outcome_code, 6);
  EXPECT_EQ(result->answer, "MemoryAgent执行失败: 429 Too Many Requests");
}

// The turn after a tool result with an image sends the image to the
// client's multimodal model, whichever kind runs the task: the built-in
// kinds and the custom agents, native or not.
TEST_F(TaskExecutor, TheTurnAfterAnImageGoesToTheClientsMultimodalModel) {
  registry->register_tool(
      "shot", std::make_shared<testing::FakeTool>(
                  "shot", [](const json::Json&, const tools::ToolCallContext&) -> Result<tools::ToolResult> {
                    tools::ToolResult result = tools::tool_result_success("截图完成");
                    result.media_content = tools::MediaContent{
                        "以下是桌面截图", tools::MediaType::Image, {'P', 'N', 'G'}, "image/png", {}};
                    return result;
                  }));
  const auto text = ScriptedChatClient::text;
  const auto json_call =
      text(R"({"thought":"t","needs_tool":true,"tool_calls":[{"tool_name":"shot","parameters":{}}]})");
  const auto json_final = text(R"({"thought":"t","needs_tool":false,"final_answer":"完成"})");
  llm::ChatCompletionReply native_call;
  native_call.tool_calls.push_back({"call-1", "function", {"shot", "{}"}});
  CustomAgentConfig marker = custom("Marker");
  CustomAgentConfig native = custom("Native");
  native.use_native_function_calling = true;
  struct Case {
    std::string mode;
    llm::ChatCompletionReply call;
    llm::ChatCompletionReply final;
  } cases[] = {
      {"simple", json_call, json_final},
      {"memory", json_call, json_final},
      {"iterative", json_call, json_final},
      {"hierarchical", json_call, json_final},
      {"collaborative", json_call, json_final},
      {"custom:Marker", text(R"(<TOOL_CALL>{"tool_name":"shot","parameters":{}}</TOOL_CALL>)"), text("完成")},
      {"custom:Native", native_call, text("完成")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    client = std::make_shared<ScriptedChatClient>();
    client->set_multimodal_model("vision-model");
    client->push_chat(c.call);
    client->push_chat(c.final);
    auto run = executor(c.mode, {marker, native});
    auto result = run.execute_task_with_pattern();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->success) << result->answer;
    const auto calls = client->chat_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].options.model);
    EXPECT_EQ(calls[1].options.model, "vision-model");
    std::vector<std::string> images;
    for (const auto& message : calls[1].messages) {
      const auto* parts = std::get_if<llm::MultimodalContent>(&message.content);
      if (parts == nullptr) continue;
      for (const auto& part : *parts) {
        if (const auto* image = std::get_if<llm::ImageUrlPart>(&part)) images.push_back(image->image_url.url);
      }
    }
    EXPECT_EQ(images, std::vector<std::string>{"data:image/png;base64,UE5H"});
  }
}

}  // namespace
}  // namespace torvik::agents
