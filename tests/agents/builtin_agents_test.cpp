#include "agents/builtin_agents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent_run_fixture.h"
#include "agents/system_prompt.h"
#include "config/paths.h"
#include "session/session_manager.h"
#include "support/scripted_chat_client.h"
#include "support/temp_home.h"
#include "tool_fixtures.h"

namespace torvik::agents {
namespace {

using testing::AnsweringRenderer;
using testing::FakeTool;
using ::testing::HasSubstr;
using ::testing::Not;
using torvik::testing::ScriptedChatClient;

std::string final_answer(std::string_view answer) {
  return json::dump(json::Json{{"thought", "t"}, {"needs_tool", false}, {"final_answer", answer}});
}

std::string tool_call(std::string_view tool, const json::Json& parameters) {
  return json::dump(json::Json{{"thought", "t"},
                               {"needs_tool", true},
                               {"tool_calls", {{{"tool_name", tool}, {"parameters", parameters}}}}});
}

std::string text_of(const llm::OpenRouterMessage& message) {
  const auto* text = std::get_if<std::string>(&message.content);
  return text ? *text : std::string();
}

using Factory = std::function<std::shared_ptr<AgentPattern>(AgentDeps)>;

struct KindCase {
  const char* name;
  Factory make;
  AgentType type;
  std::string feature;  // "" for none
  float finished_confidence;
  std::vector<std::string> finished_steps;
};

const std::vector<KindCase>& kinds() {
  static const std::vector<KindCase> cases = {
      {"simple", new_simple_agent, AgentType::simple(), "", 0.95F, {}},
      {"memory", new_memory_agent, AgentType::with_memory(), "## Agent特性：记忆管理\n    \n", 0.92F, {}},
      {"iterative",
       new_iterative_agent,
       AgentType::iterative(),
       "## Agent特性：迭代优化\n    \n",
       0.95F,
       {"quality_evaluator"}},
      {"hierarchical",
       new_hierarchical_agent,
       AgentType::hierarchical(),
       "## Agent特性：层次分解\n    \n",
       0.9F,
       {"task_coordinator"}},
      {"collaborative",
       new_collaborative_agent,
       AgentType::collaborative(),
       "## Agent特性：协作分析\n    \n",
       0.88F,
       {"collaborative_synthesizer"}},
  };
  return cases;
}

class BuiltinAgents : public testing::AgentRunTest {
 protected:
  BuiltinAgents() { registry->register_tool("ok", std::make_shared<FakeTool>("ok")); }
  void script(const std::vector<std::string>& replies) {
    for (const auto& reply : replies) client->push_chat(ScriptedChatClient::text(reply));
  }
  static AgentContext context(std::string session = "kinds-session") {
    return AgentRunTest::context(session);
  }
};

TEST_F(BuiltinAgents, EachKindRunsATaskWithItsOwnPromptAndResult) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    auto agent = kind.make(deps);
    EXPECT_EQ(agent->agent_type(), kind.type);
    EXPECT_FALSE(agent->description().empty());
    const std::size_t first_call = client->chat_calls().size();
    script({tool_call("ok", {{"n", 1}}), final_answer("整理完成")});
    auto result = agent->execute("整理桌面", context(kind.name));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->answer, "整理完成");
    EXPECT_TRUE(result->success);
    EXPECT_EQ(result->outcome_code, 0);
    EXPECT_FALSE(result->error);
    EXPECT_EQ(result->tools_used, std::vector<std::string>{"ok"});
    EXPECT_EQ(result->rounds, 2u);
    EXPECT_FLOAT_EQ(result->confidence, kind.finished_confidence);
    EXPECT_EQ(result->steps, kind.finished_steps);
    EXPECT_EQ(result->agent_type, kind.type);

    const std::string prompt = system_prompt_of_call(first_call);
    EXPECT_THAT(prompt, HasSubstr("## 可以使用的TOOLS\r\n<tool>\r\n{\"name\":\"ok\""));
    EXPECT_THAT(prompt, HasSubstr(std::string(react_json_format_text())));
    if (kind.feature.empty()) {
      EXPECT_THAT(prompt, Not(HasSubstr("## Agent特性：")));
    } else {
      EXPECT_THAT(prompt, HasSubstr(kind.feature));
    }
  }
}

TEST_F(BuiltinAgents, MemoryKindShowsItsMemoryAndRemembersTheLastAnswer) {
  auto agent = new_memory_agent(deps);
  script({final_answer("第一次")});
  ASSERT_TRUE(agent->execute("任务一", context()));
  EXPECT_THAT(system_prompt_of_call(0), HasSubstr("\n\n## 当前记忆状态\n最近的对话历史：\nuser: 任务一\n"));
  script({final_answer("第二次")});
  ASSERT_TRUE(agent->execute("任务二", context()));
  EXPECT_THAT(
      system_prompt_of_call(1),
      HasSubstr(
          "- last_successful_result: 第一次\n\n最近的对话历史：\nuser: 任务一\nassistant: 第一次\nuser: "
          "任务二\n"));
}

TEST_F(BuiltinAgents, IterativeAndCollaborativeKindsCarryTheirContextToTheNextRun) {
  auto iterative = new_iterative_agent(deps);
  script({tool_call("ok", {{"n", 1}}), tool_call("ok", {{"n", 2}}), final_answer("好")});
  ASSERT_TRUE(iterative->execute("t", context()));
  script({final_answer("好")});
  ASSERT_TRUE(iterative->execute("t", context()));
  EXPECT_THAT(system_prompt_of_call(3),
              HasSubstr("\n\n## 迭代优化上下文\n上次迭代结果: 执行3次迭代，改进率20.0%"));

  auto collaborative = new_collaborative_agent(deps);
  script({final_answer("三位专家的分析")});
  ASSERT_TRUE(collaborative->execute("t", context()));
  EXPECT_THAT(system_prompt_of_call(4), Not(HasSubstr("## 协作上下文")));
  script({final_answer("好")});
  ASSERT_TRUE(collaborative->execute("t", context()));
  EXPECT_THAT(system_prompt_of_call(5),
              HasSubstr("\n\n## 协作上下文\n当前协作会话: 0个专家，1轮讨论，共识状态: 已达成"));
}

TEST_F(BuiltinAgents, RunsThatEndWithoutAnAnswerAreFailures) {
  // A later model failure (5) and a persisting call loop (4).
  struct Case {
    const char* name;
    std::function<void()> script;
    std::uint8_t code;
  };
  const Case cases[] = {
      {"model failure",
       [this] {
         script({tool_call("ok", {{"n", 1}})});
         client->push_chat(fail(ErrorCode::Unavailable, "model is down"));
       },
       5},
      {"tool loop",
       [this] {
         for (int i = 0; i < 8; ++i) script({tool_call("ok", {{"same", true}})});
       },
       4},
  };
  for (const auto& c : cases) {
    for (const auto& kind : kinds()) {
      SCOPED_TRACE(std::string(c.name) + " " + kind.name);
      auto agent = kind.make(deps);
      c.script();
      auto result = agent->execute("t", context(std::string(c.name) + kind.name));
      ASSERT_TRUE(result);
      EXPECT_FALSE(result->success);
      EXPECT_EQ(result->outcome_code, c.code);
      EXPECT_FALSE(result->answer.empty());
      EXPECT_EQ(result->error, result->answer);
      EXPECT_FLOAT_EQ(result->confidence, kind.finished_confidence);
    }
  }
}

TEST_F(BuiltinAgents, ALoopErrorIsAnErrorOnlyForTheSimpleKind) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    client->push_chat(fail(ErrorCode::Refused, "429 Too Many Requests"));
    auto result = kind.make(deps)->execute("t", context());
    if (kind.type == AgentType::simple()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "429 Too Many Requests");
      continue;
    }
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->outcome_code, 6);
    EXPECT_TRUE(result->answer.empty());
    EXPECT_THAT(result->error.value_or(""), HasSubstr("执行失败: 429 Too Many Requests"));
  }
}

TEST_F(BuiltinAgents, TheIterationLimitGivesTheTimeOutText) {
  auto agent = new_simple_agent(deps);
  for (int i = 0; i < 30; ++i) script({tool_call("ok", {{"n", i}})});
  auto result = agent->execute("t", context());
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->outcome_code, 1);
  EXPECT_EQ(result->error, "达到最大迭代次数(30次)");
  EXPECT_TRUE(result->answer.starts_with("任务执行超时。\n\n已执行的操作：\n✓ ok: ran ok\n"))
      << result->answer;
  EXPECT_FLOAT_EQ(result->confidence, 0.6F);
}

TEST_F(BuiltinAgents, RequiredToolsAreNamedInTheSimpleKindsInput) {
  struct Case {
    json::Json tools;
    std::string input;
  };
  const Case cases[] = {
      {json::Json::array(), "t"},
      {json::Json("read_file"), "t"},
      {json::Json::array({1, 2}), "t\n\n🔧 请优先使用以下工具："},
      {json::Json::array({"read_file", 3, "shell"}), "t\n\n🔧 请优先使用以下工具：`read_file`, `shell`"},
  };
  auto agent = new_simple_agent(deps);
  for (const auto& c : cases) {
    script({final_answer("ok")});
    AgentContext ctx = context();
    ctx["required_tools"] = c.tools;
    ASSERT_TRUE(agent->execute("t", ctx));
    const auto calls = client->chat_calls();
    ASSERT_FALSE(calls.empty());
    std::string user;
    for (const auto& m : calls.back().messages) {
      if (m.role == "user") user = text_of(m);
    }
    EXPECT_THAT(user, HasSubstr(c.input)) << c.tools.dump();
    if (c.input == "t") {
      EXPECT_THAT(user, Not(HasSubstr("🔧")));
    }
  }
}

TEST_F(BuiltinAgents, WithoutARegistryTheSimpleKindUsesTheBasePrompt) {
  deps.tool_registry = nullptr;
  script({final_answer("ok")});
  ASSERT_TRUE(new_simple_agent(deps)->execute("t", context()));
  const std::string prompt = system_prompt_of_call(0);
  EXPECT_THAT(prompt, HasSubstr("# YelkMgr LLM CLI 系统能力\n\n## 核心原则"));
  EXPECT_THAT(prompt, Not(HasSubstr("## ReAct模式JSON格式")));
  EXPECT_THAT(prompt, Not(HasSubstr("<tool>")));
}

}  // namespace
}  // namespace torvik::agents
