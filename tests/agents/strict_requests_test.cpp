// Every request the agent kinds send is one a strict chat service takes (a
// loopback service that refuses, as OpenAI's does, a tool message that does
// not answer a call of the assistant message before it, an unanswered call
// and an empty call list): with cheat sheets asked for in the reply, tool
// calls and sequences, a compression set off by a tool result in both
// modes, and sessions resumed from files of this and of earlier releases.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_run_fixture.h"
#include "agents/agent_definitions.h"
#include "agents/builtin_agents.h"
#include "agents/custom_agent.h"
#include "llm/llm_client.h"
#include "session/session_manager.h"
#include "support/fake_chat_server.h"
#include "support/temp_home.h"
#include "tool_fixtures.h"

namespace torvik::agents {
namespace {

using testing::FakeTool;
using torvik::testing::FakeAnswer;
using torvik::testing::FakeChatServer;

constexpr std::string_view kSummary = "历史摘要内容";

// A reply of the JSON-speaking kinds.
FakeAnswer action(json::Json fields) {
  fields["thought"] = "t";
  if (!fields.contains("needs_tool")) fields["needs_tool"] = true;
  return FakeAnswer::chat_reply(json::dump(fields));
}

// A reply that calls tools natively: {id, name} pairs, arguments {}.
FakeAnswer native_calls(const std::vector<std::pair<std::string, std::string>>& calls,
                        json::Json arguments = json::Json::object()) {
  json::Json list = json::Json::array();
  for (const auto& [id, name] : calls) {
    list.push_back({{"id", id},
                    {"type", "function"},
                    {"function", {{"name", name}, {"arguments", json::dump(arguments)}}}});
  }
  const json::Json reply = {
      {"id", "fake-1"},
      {"object", "chat.completion"},
      {"choices",
       {{{"index", 0},
         {"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", list}}},
         {"finish_reason", "tool_calls"}}}},
  };
  return FakeAnswer::json(200, json::dump(reply));
}

struct Kind {
  const char* name;
  std::function<std::shared_ptr<AgentPattern>(AgentDeps)> make;
  // The replies of one task: a cheat sheet, the large tool's call, a second
  // round of calls and the answer. `summary` is inserted where the
  // compression asks the model.
  std::function<std::vector<FakeAnswer>(bool summary, std::string answer)> script;
  // The reply that answers a question at once.
  std::function<FakeAnswer(std::string answer)> answer;
};

std::vector<FakeAnswer> with_summary(std::vector<FakeAnswer> first, bool summary,
                                     std::vector<FakeAnswer> rest) {
  if (summary) first.push_back(FakeAnswer::chat_reply(kSummary));
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

std::vector<FakeAnswer> json_script(bool summary, std::string answer) {
  return with_summary(
      {action({{"cheatsheet_keys", {"git_basic", "no-such-sheet"}}}),
       action({{"tool_calls", {{{"tool_name", "big"}, {"parameters", json::Json::object()}}}}})},
      summary,
      {action({{"tool_sequence",
                {{{"tool", "ok"}, {"params", {{"n", 1}}}}, {{"tool", "ok"}, {"params", {{"n", 2}}}}}}}),
       action({{"needs_tool", false}, {"final_answer", answer}})});
}

FakeAnswer json_answer(std::string answer) {
  return action({{"needs_tool", false}, {"final_answer", answer}});
}

CustomAgentConfig custom_definition(std::string extra) {
  auto config = parse_agent_markdown("---\nname: Helper\ndescription: 帮手\n" + extra + "---\n你是帮手");
  EXPECT_TRUE(config) << (config ? "" : config.error().to_string());
  return config.value_or(CustomAgentConfig{});
}

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"simple", new_simple_agent, json_script, json_answer},
      {"memory", new_memory_agent, json_script, json_answer},
      {"iterative", new_iterative_agent, json_script, json_answer},
      {"hierarchical", new_hierarchical_agent, json_script, json_answer},
      {"collaborative", new_collaborative_agent, json_script, json_answer},
      {"custom, tool-call markers",
       [](AgentDeps deps) { return new_custom_agent(custom_definition(""), std::move(deps)); },
       [](bool summary, std::string answer) {
         return with_summary(
             {FakeAnswer::chat_reply("<TOOL_CALL>{\"tool_name\":\"big\",\"parameters\":{}}</TOOL_CALL>")},
             summary,
             {FakeAnswer::chat_reply(
                  "<TOOL_CALL>{\"tool_name\":\"ok\",\"parameters\":{\"n\":1}}</TOOL_CALL>"),
              FakeAnswer::chat_reply(answer)});
       },
       [](std::string answer) { return FakeAnswer::chat_reply(answer); }},
      {"custom, native calls",
       [](AgentDeps deps) {
         return new_custom_agent(custom_definition("use_native_function_calling: true\n"), std::move(deps));
       },
       [](bool summary, std::string answer) {
         return with_summary(
             {native_calls({{"call_0", "cheatsheet"}}, {{"keys", {"git_basic"}}}),
              native_calls({{"call_1", "big"}})},
             summary, {native_calls({{"call_1", "ok"}, {"call_2", "ok"}}), FakeAnswer::chat_reply(answer)});
       },
       [](std::string answer) { return FakeAnswer::chat_reply(answer); }},
  };
  return all;
}

class StrictRequests : public testing::AgentRunTest {
 protected:
  StrictRequests() {
    fake.set_strict(true);
    llm::RealLLMConfig config;
    config.provider = "openai";
    config.api_key = "sk-test";
    config.base_url = fake.base_url();
    config.model = "test-model";
    config.timeout = std::chrono::seconds(30);
    real = std::make_shared<llm::RealLLMChatClient>(*llm::RealLLMChatClient::create(config));
    deps.llm_client = real;
    registry->register_tool("ok", std::make_shared<FakeTool>("ok"));
    // 1200 tokens: more than a context of 1000 holds.
    registry->register_tool(
        "big", std::make_shared<FakeTool>("big", [](const json::Json&, const tools::ToolCallContext&) {
          return Result<tools::ToolResult>(
              tools::ToolResult{std::string(4800, 'x'), "shown big", true, std::nullopt, std::nullopt});
        }));
  }

  // A session manager whose sessions compress past 920 tokens.
  void use_small_context(session::CompressionMode mode) {
    session::SessionManagerSettings settings;
    settings.timeout_secs = 0;
    settings.conversation_config.max_context_tokens = 1000;
    settings.conversation_config.compression_mode = mode;
    settings.conversation_config.llm_client = real;
    deps.session_manager = session::SessionManager::create(settings);
  }

  // Every request the service received was one it takes.
  void expect_all_taken() {
    EXPECT_EQ(torvik::testing::first_refused_request(fake.requests()), std::nullopt);
  }

  std::vector<std::string> roles(const std::string& session) {
    auto all = deps.session_manager->get_or_create_session(session).get_all_messages();
    std::vector<std::string> out;
    for (const auto& m : all.value_or(std::vector<session::HistoryMessage>{})) out.push_back(m.role);
    return out;
  }

  FakeChatServer fake;
  std::shared_ptr<llm::RealLLMChatClient> real;
};

TEST_F(StrictRequests, EveryKindsRequestsAreTakenAlsoAfterACompressionSetOffByAToolResult) {
  const struct {
    const char* name;
    session::CompressionMode mode;
  } modes[] = {{"local summary", session::CompressionMode::LocalOnly},
               {"model summary", session::CompressionMode::LLM}};
  for (const auto& mode : modes) {
    use_small_context(mode.mode);
    for (const auto& kind : kinds()) {
      SCOPED_TRACE(std::string(mode.name) + ", " + kind.name);
      const std::string session = std::string(kind.name) + "-" + mode.name;
      for (auto& answer : kind.script(mode.mode == session::CompressionMode::LLM, "第一个答案"))
        fake.push_chat(std::move(answer));
      auto agent = kind.make(deps);
      auto first = agent->execute("整理桌面", context(session));
      ASSERT_TRUE(first) << first.error().to_string();
      EXPECT_TRUE(first->success) << first->answer;
      EXPECT_EQ(first->answer, "第一个答案");
      // The summary came after the large result, not between it and its call.
      const auto stored = roles(session);
      const auto bridge = std::find(stored.begin(), stored.end(), "bridge");
      ASSERT_NE(bridge, stored.end());
      EXPECT_EQ(*(bridge - 1), "tool_result");

      // A later question in the same session.
      fake.push_chat(kind.answer("第二个答案"));
      auto second = agent->execute("还有呢", context(session));
      ASSERT_TRUE(second) << second.error().to_string();
      EXPECT_EQ(second->answer, "第二个答案");
      expect_all_taken();
    }
  }
}

// Sessions resumed from their files: one in which an earlier run stored the
// summary between a call and its result, one of the previous release whose
// sequence results have no call id, one with a cheat sheet's result that
// has an empty id and no call. Each is answered, and so is the next question;
// the files are not rewritten.
TEST_F(StrictRequests, ResumedSessionsOfThisAndEarlierReleasesAreTaken) {
  const std::string call =
      R"({"content":"","importance":"High","role":"assistant","timestamp_ms":1,"token_count":9,"tool_calls":[)"
      R"({"function":{"arguments":{"command":"ls"},"name":"shell"},"id":"c1","type":"function"},)"
      R"({"function":{"arguments":{"command":"pwd"},"name":"shell"},"id":"c2","type":"function"}]})"
      "\n";
  const auto line = [](std::string role, std::string content, std::string extra = "") {
    return R"({"content":")" + content + R"(","importance":"Low","role":")" + role +
           R"(","timestamp_ms":1,"token_count":1)" + extra + "}\n";
  };
  const struct {
    const char* name;
    std::string file;
  } files[] = {
      {"a summary between a call and its results",
       line("user", "q") + call + line("tool_result", "a", R"(,"tool_call_id":"c1")") +
           line("bridge", "【历史摘要】\\ns") + line("tool_result", "b", R"(,"tool_call_id":"c2")") +
           line("user", "again")},
      {"results of the previous release without ids", line("user", "q") + call + line("tool_result", "a") +
                                                          line("tool_result", "b") +
                                                          line("assistant_final", "done")},
      {"a cheat sheet's result with an empty id",
       line("user", "q") + line("tool_plan", "请求激活 Cheatsheet: git_basic") +
           line("tool_result", "Cheatsheet: ✅ 已激活: git_basic", R"(,"tool_call_id":"")") + call +
           line("tool_result", "a", R"(,"tool_call_id":"c1")")},
  };
  const std::vector<const Kind*> resumed = {&kinds().front(), &kinds().back()};
  int n = 0;
  for (const auto& f : files) {
    for (const Kind* kind : resumed) {
      SCOPED_TRACE(std::string(f.name) + ", " + kind->name);
      const std::string session = "resumed-" + std::to_string(n++);
      const auto path = home.root() / (session + ".jsonl");
      torvik::testing::write_file(path, f.file);
      auto handle = deps.session_manager->get_or_create_session(session);
      ASSERT_TRUE(session::load_session_file(handle, path));
      auto agent = kind->make(deps);
      for (const char* question : {"继续", "然后呢"}) {
        fake.push_chat(kind->answer(std::string("答:") + question));
        auto result = agent->execute(question, context(session));
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->answer, std::string("答:") + question);
      }
      // The stored lines are kept as they were; new ones follow them.
      EXPECT_TRUE(torvik::testing::read_file(path).starts_with(f.file));
      expect_all_taken();
    }
  }
}

}  // namespace
}  // namespace torvik::agents
