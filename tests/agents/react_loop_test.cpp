#include "agents/react_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "display/console_lines.h"
#include "llm/llm_client.h"
#include "platform/fake/key_state_fake.h"
#include "session/session_manager.h"
#include "support/fake_chat_server.h"
#include "support/scripted_chat_client.h"
#include "support/temp_home.h"
#include "tool_fixtures.h"
#include "tools/tool_registry.h"

namespace torvik::agents {
namespace {

namespace fs = std::filesystem;
using testing::AnsweringRenderer;
using ::testing::Contains;
using testing::FakeTool;
using ::testing::HasSubstr;
using torvik::testing::FakeAnswer;
using torvik::testing::FakeChatServer;
using torvik::testing::ScriptedChatClient;

const std::string kFinal = R"({"thought":"done thinking","needs_tool":false,"final_answer":"the answer"})";

std::string tool_call(std::string_view tool, const json::Json& parameters, std::string_view id = "") {
  json::Json call = {{"tool_name", tool}, {"parameters", parameters}};
  if (!id.empty()) call["id"] = id;
  return json::dump(
      json::Json{{"thought", "calling " + std::string(tool)}, {"needs_tool", true}, {"tool_calls", {call}}});
}

std::string cheatsheets_only() {
  return json::dump(
      json::Json{{"thought", "sheets"}, {"needs_tool", true}, {"cheatsheet_keys", {"no-such-sheet"}}});
}

WindowTitleSource no_window() {
  return [] { return std::optional<std::string>(); };
}

class ReactLoop : public ::testing::Test {
 protected:
  ReactLoop() {
    params.system_prompt = "SYSTEM";
    params.llm_client = client;
    params.max_iterations = 10;
    params.tool_registry = registry;
    session::SessionManagerSettings settings;
    settings.timeout_secs = 0;
    params.session_manager = session::SessionManager::create(settings);
    add("ok");
    add("bad", [](const json::Json&, const tools::ToolCallContext&) -> Result<tools::ToolResult> {
      return tools::ToolResult{"went wrong", "went wrong", false, std::nullopt, std::nullopt};
    });
  }
  std::shared_ptr<FakeTool> add(std::string name, FakeTool::Run run = {}) {
    auto tool = std::make_shared<FakeTool>(name, std::move(run));
    registry->register_tool(std::move(name), tool);
    return tool;
  }
  void script(const std::vector<std::string>& replies) {
    for (const auto& reply : replies) client->push_chat(ScriptedChatClient::text(reply));
  }
  Result<ReactRunOutcome> run(std::string_view task = "do it") {
    return run_react_loop(task, "loop-session", params, no_window());
  }
  std::vector<session::HistoryMessage> history() {
    auto messages = params.session_manager->get_or_create_session("loop-session").get_all_messages();
    EXPECT_TRUE(messages);
    return messages.value_or(std::vector<session::HistoryMessage>{});
  }
  std::vector<std::string> roles() {
    std::vector<std::string> out;
    for (const auto& m : history()) out.push_back(m.role);
    return out;
  }

  torvik::testing::TempHome home;
  std::shared_ptr<AnsweringRenderer> renderer = std::make_shared<AnsweringRenderer>();
  torvik::testing::ScopedProcessRenderer scoped{renderer};
  std::shared_ptr<ScriptedChatClient> client = std::make_shared<ScriptedChatClient>();
  std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>(home.work());
  ReactRunParams params;
};

TEST_F(ReactLoop, AToolCallItsResultAndTheFinalAnswerThroughALoopbackModel) {
  FakeChatServer fake;
  llm::RealLLMConfig config;
  config.provider = "openai";
  config.api_key = "sk-test";
  config.base_url = fake.base_url();
  config.model = "test-model";
  params.llm_client = std::make_shared<llm::RealLLMChatClient>(*llm::RealLLMChatClient::create(config));
  fake.push_chat(FakeAnswer::chat_reply(tool_call("ok", {{"a", 1}}, "c1")));
  fake.push_chat(FakeAnswer::chat_reply(kFinal));

  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->termination, ReactTermination::FinalAnswer);
  EXPECT_EQ(outcome->final_answer, "the answer");
  EXPECT_EQ(outcome->iteration, 2u);
  ASSERT_EQ(outcome->tool_records.size(), 1u);
  EXPECT_EQ(outcome->tool_records[0].call_id, "c1");
  EXPECT_EQ(outcome->tool_records[0].content, "ran ok");
  ASSERT_EQ(outcome->call_history.size(), 1u);
  EXPECT_EQ(outcome->call_history[0].parameters_text, R"({"a":1})");

  // The model saw the tool's result in its second request.
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1].body, HasSubstr("ran ok"));
  EXPECT_THAT(requests[1].body, HasSubstr("c1"));
  EXPECT_EQ(roles(), (std::vector<std::string>{"user", "assistant", "tool_result"}));

  std::vector<std::string> shown;
  for (const auto& m : renderer->messages())
    shown.push_back(m.message.msg_type + ": " + m.message.msg_content);
  EXPECT_THAT(shown, Contains("tool_plan: 调用工具: ok\n详情: ok: {\"a\":1}"));
  EXPECT_THAT(shown, Contains("tool_result: shown ok"));
  EXPECT_EQ(shown.back(), "assistant_final: the answer");
  // The plan line is grey in the console.
  EXPECT_THAT(renderer->lines(), Contains(display::grey_text("🛠 使用工具: ok")));
}

// A result over the spill limit, shown as it reads: the display, the
// loop's records, the history and the session file get only its cut form;
// the whole text is in the saved file alone.
TEST_F(ReactLoop, AHugeResultIsShownKeptAndStoredOnlyCut) {
  const std::string huge(400000, 'q');
  add("huge", [&](const json::Json&, const tools::ToolCallContext&) -> Result<tools::ToolResult> {
    return tools::tool_result_success(huge);
  });
  const fs::path file = home.root() / "loop.jsonl";
  ASSERT_TRUE(params.session_manager->get_or_create_session("loop-session").bind_file(file));
  script({tool_call("huge", json::Json::object(), "h1"), kFinal});

  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_EQ(outcome->tool_records.size(), 1u);
  const tools::ToolExecutionRecord& kept = outcome->tool_records[0];
  EXPECT_TRUE(kept.content.starts_with("内容过长, ")) << kept.content.substr(0, 80);
  EXPECT_EQ(kept.display_content, kept.content);
  EXPECT_LT(kept.content.size(), huge.size() / 4);
  for (const auto& m : renderer->messages()) {
    if (m.message.msg_type == "tool_result") {
      EXPECT_EQ(m.message.msg_content, kept.display_content);
    }
  }
  const session::HistoryMessage stored = history().back();
  EXPECT_EQ(stored.content, kept.content);
  EXPECT_EQ(stored.display_content, kept.display_content);
  EXPECT_LT(fs::file_size(file), huge.size() / 2);
  std::vector<fs::path> saved;
  for (const auto& e : fs::directory_iterator(home.home() / "AppData" / "Local" / "juvo" / "temp")) {
    saved.push_back(e.path());
  }
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(fs::file_size(saved[0]), huge.size());
}

TEST_F(ReactLoop, StopsAtTheIterationLimit) {
  params.max_iterations = 0;
  auto outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->termination, ReactTermination::IterationLimit);
  EXPECT_EQ(outcome->iteration, 0u);
  EXPECT_FALSE(outcome->final_answer);
  EXPECT_TRUE(client->chat_calls().empty());

  params.max_iterations = 2;
  script({tool_call("ok", {{"n", 1}}), tool_call("ok", {{"n", 2}}), kFinal});
  outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->termination, ReactTermination::IterationLimit);
  EXPECT_EQ(outcome->iteration, 2u);
  EXPECT_EQ(outcome->tool_records.size(), 2u);
}

TEST_F(ReactLoop, AFirstModelFailureIsRetriedOnceALaterOneEndsTheRun) {
  client->push_chat(fail(ErrorCode::Unavailable, "busy"));
  script({kFinal});
  auto outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->termination, ReactTermination::FinalAnswer);
  EXPECT_EQ(outcome->iteration, 2u);

  script({tool_call("ok", json::Json::object())});
  client->push_chat(fail(ErrorCode::Unavailable, "busy again"));
  outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->termination, ReactTermination::LlmFailure);
  EXPECT_EQ(outcome->final_answer, "busy again");

  client->push_chat(fail(ErrorCode::Refused, "429 Too Many Requests"));
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "429 Too Many Requests");
}

TEST_F(ReactLoop, AnInvalidActionIsSentBackForCorrection) {
  script({R"({"thought":"t","needs_tool":true})", kFinal});
  auto outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->termination, ReactTermination::FinalAnswer);
  auto messages = history();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[1].content,
            "动作验证失败: 需要工具但没有提供工具调用或工具序列，也没有指定 cheatsheet_keys. 请修正并重试。");
}

TEST(ActionValidation, FirstFailingRuleGivesTheMessage) {
  AgentAction needs;
  needs.needs_tool = true;
  EXPECT_EQ(validate_agent_action(needs), "需要工具但没有提供工具调用或工具序列，也没有指定 cheatsheet_keys");
  needs.cheatsheet_keys = {"k"};
  EXPECT_FALSE(validate_agent_action(needs));
  needs.tool_calls = {ToolCall{"", {}, "", std::nullopt}};
  EXPECT_EQ(validate_agent_action(needs), "工具名称不能为空");
  needs.tool_calls[0].tool_name = "x";
  needs.tool_sequence = {ToolSequenceItem{"a", {}, std::nullopt, false},
                         ToolSequenceItem{"", {}, std::nullopt, false}};
  EXPECT_EQ(validate_agent_action(needs), "工具序列第2项的工具名为空");
  AgentAction answer;
  EXPECT_EQ(validate_agent_action(answer), "不需要工具但没有提供最终答案");
  answer.final_answer = "";
  EXPECT_FALSE(validate_agent_action(answer));
}

TEST_F(ReactLoop, ARepeatedCallIsAnsweredTwiceAndThenEndsTheRun) {
  for (int i = 0; i < 8; ++i) script({tool_call("ok", {{"same", true}})});
  auto outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->termination, ReactTermination::ToolLoop);
  EXPECT_EQ(outcome->iteration, 6u);
  EXPECT_EQ(outcome->loop_recoveries, 2u);
  EXPECT_EQ(
      outcome->final_answer,
      "❌ 检测到持续的工具调用环路，已终止执行\n环路信息: 检测到工具调用环路：模式 [ok] 连续重复 6 次\n恢复尝试: 2 次");
  int feedback = 0;
  for (const auto& m : history()) {
    if (m.role == "tool_result" && m.content.starts_with("⚠️ 【工具调用环路检测 - 第 "))
      ++feedback;
  }
  EXPECT_EQ(feedback, 2);
  EXPECT_THAT(renderer->lines(), Contains("🔄 尝试自动恢复 (第 1/2 次)，引导LLM生成不同的工具调用..."));
  EXPECT_THAT(renderer->lines(),
              Contains("🛑 已尝试自动恢复 2 次但仍出现环路，强制终止任务"));
}

TEST_F(ReactLoop, ABatchWithoutCallsDoesNotCountTheSameLoopAgain) {
  for (int i = 0; i < 4; ++i) script({tool_call("ok", {{"same", true}})});
  script({cheatsheets_only(), cheatsheets_only(), kFinal});
  auto outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->termination, ReactTermination::FinalAnswer);
  EXPECT_EQ(outcome->loop_recoveries, 1u);
  EXPECT_EQ(outcome->call_history.size(), 4u);
}

TEST_F(ReactLoop, AQuitInAConfirmationEndsTheRunAfterTheResultsAreStored) {
  add("asks")->ask("Sure?");
  auto quitting = std::make_shared<AnsweringRenderer>(std::vector<std::string>{"q"});
  torvik::testing::ScopedProcessRenderer scoped_quit(quitting);
  script({tool_call("asks", json::Json::object()), kFinal});
  auto outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->termination, ReactTermination::UserAbort);
  EXPECT_EQ(outcome->final_answer, "❌ 用户选择退出当前任务");
  ASSERT_EQ(outcome->tool_records.size(), 1u);
  EXPECT_EQ(outcome->tool_records[0].error, "用户退出任务");
  EXPECT_EQ(outcome->call_history.size(), 1u);
  EXPECT_EQ(roles().back(), "tool_result");
}

TEST_F(ReactLoop, ASecurityBlockEndsTheRun) {
  auto shell = add("mcp__system_mcp__shell");
  script({tool_call("cmd", {{"command", "rm -rf ~"}}), kFinal});
  auto outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->termination, ReactTermination::SecurityBlock);
  EXPECT_EQ(outcome->final_answer, "❌ 操作被安全防护拦截，已终止当前任务");
  EXPECT_EQ(shell->runs(), 0);
}

TEST_F(ReactLoop, EscapeWhileAToolRunsStopsTheTask) {
  platform::FakeKeyState keys;
  std::atomic<bool> stopped{false};
  add("windows-scrape",
      [&](const json::Json&, const tools::ToolCallContext& context) -> Result<tools::ToolResult> {
        keys.press_escape();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!context.stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stopped = context.stop.stop_requested();
        return fail(ErrorCode::Aborted, "操作被用户中断");
      });
  script({tool_call("windows-scrape", json::Json::object()), kFinal});
  auto outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->termination, ReactTermination::UserAbort);
  ASSERT_EQ(outcome->tool_records.size(), 1u);
  EXPECT_EQ(outcome->tool_records[0].error, "用户退出任务");
  EXPECT_EQ(client->chat_calls().size(), 1u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!stopped && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(stopped);
}

TEST_F(ReactLoop, ASequenceStopsAtAFailureUnlessToldToGoOn) {
  auto sequence = [](bool go_on) {
    json::Json items = json::Json::array();
    items.push_back({{"tool", "ok"}, {"params", {{"i", 1}}}});
    items.push_back({{"tool", "bad"}, {"params", {{"i", 2}}}, {"continue_on_error", go_on}});
    items.push_back({{"tool", "ok"}, {"params", {{"i", 3}}}});
    return json::dump(json::Json{{"thought", "seq"}, {"needs_tool", true}, {"tool_sequence", items}});
  };
  script({sequence(false), kFinal});
  auto outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->tool_records.size(), 2u);
  EXPECT_EQ(outcome->call_history.size(), 3u);  // every planned item is a signature

  script({sequence(true), kFinal});
  outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->tool_records.size(), 3u);
}

}  // namespace
}  // namespace torvik::agents
