#include "agents/tool_call_step.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "global_state/abort_flags.h"
#include "support/temp_home.h"
#include "tool_fixtures.h"
#include "tools/tool_registry.h"

namespace torvik::agents {
namespace {

using testing::AnsweringRenderer;
using ::testing::ElementsAre;
using testing::FakeTool;

Result<tools::ToolResult> failing(const json::Json&, const tools::ToolCallContext&) {
  return tools::ToolResult{"went wrong", "went wrong", false, std::nullopt, std::nullopt};
}

class ToolCallStep : public ::testing::Test {
 protected:
  ToolCallStep() {
    params.tool_registry = registry;
    add("ok");
    add("bad", failing);
    add("asks")->ask("Sure?");
  }
  std::shared_ptr<FakeTool> add(std::string name, FakeTool::Run run = {}) {
    auto tool = std::make_shared<FakeTool>(name, std::move(run));
    registry->register_tool(std::move(name), tool);
    return tool;
  }
  static ToolCall call(std::string name, std::string id, json::Json parameters = json::Json::object()) {
    return ToolCall{std::move(name), std::move(parameters), "", std::move(id)};
  }
  std::vector<ToolExecutionRecord> run(const std::vector<ToolCall>& calls,
                                       std::optional<std::string> session = std::string("step-session")) {
    return execute_tool_call(params, calls, context, session);
  }
  // "<tool>:<ok or error>" per record, checking each record's call id.
  static std::vector<std::string> summary(const std::vector<ToolExecutionRecord>& records,
                                          const std::vector<ToolCall>& calls) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].call_id, calls.at(i).id);
      EXPECT_EQ(records[i].parameters, calls.at(i).parameters);
      out.push_back(records[i].tool_name + ":" +
                    (records[i].success ? "ok" : records[i].error.value_or("?")));
    }
    return out;
  }

  torvik::testing::TempHome home;
  std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>(home.work());
  ReactRunParams params;
  ReactRunContext context;
};

TEST_F(ToolCallStep, AFailureOrAQuitEndsTheListButARefusalDoesNot) {
  struct Case {
    std::string name;
    std::vector<ToolCall> calls;
    std::vector<std::string> answers;
    std::vector<std::string> expected;
  };
  const std::string skipped = "前序工具调用失败，本工具未执行";
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}},
      {"failure first",
       {call("bad", "1", {{"a", 1}}), call("ok", "2", {{"b", 2}}), call("ok", "3")},
       {},
       {"bad:went wrong", "ok:" + skipped, "ok:" + skipped}},
      {"unknown tool goes on", {call("nope", "1"), call("ok", "2")}, {}, {"nope:工具 nope 未找到", "ok:ok"}},
      {"refusal goes on",
       {call("asks", "1"), call("ok", "2"), call("ok", "3")},
       {""},
       {"asks:用户取消了操作", "ok:ok", "ok:ok"}},
      {"quit ends",
       {call("asks", "1"), call("ok", "2"), call("ok", "3")},
       {"q"},
       {"asks:用户退出任务", "ok:" + skipped, "ok:" + skipped}},
  };
  for (const auto& c : cases) {
    torvik::testing::ScopedProcessRenderer renderer(std::make_shared<AnsweringRenderer>(c.answers));
    auto records = run(c.calls);
    EXPECT_EQ(summary(records, c.calls), c.expected) << c.name;
  }
}

TEST_F(ToolCallStep, AStopRequestBeforeACallEndsTheList) {
  const std::vector<ToolCall> calls = {call("ok", "1"), call("ok", "2")};
  global_state::set_session_abort_flag("step-session");
  auto records = run(calls);
  global_state::remove_session_abort_flag("step-session");
  EXPECT_THAT(summary(records, calls), ElementsAre("ok:用户退出任务", "ok:前序工具调用失败，本工具未执行"));

  // Another session's flag, or none at all, does not stop the calls.
  global_state::set_session_abort_flag("other");
  records = run(calls, std::nullopt);
  global_state::remove_session_abort_flag("other");
  EXPECT_THAT(summary(records, calls), ElementsAre("ok:ok", "ok:ok"));
}

TEST_F(ToolCallStep, WithoutARegistryEveryCallFailsButNoneEndsTheList) {
  params.tool_registry.reset();
  const std::vector<ToolCall> calls = {call("ok", "1"), call("bad", "2")};
  EXPECT_THAT(summary(run(calls), calls), ElementsAre("ok:工具注册表不可用", "bad:工具注册表不可用"));
}

TEST_F(ToolCallStep, TheCheatsheetPseudoToolActivatesStringKeys) {
  const std::vector<ToolCall> calls = {call("cheatsheet", "1", {{"keys", {"no-such-sheet", 5}}}),
                                       call("cheatsheet", "2", {{"keys", "no-such-sheet"}}), call("ok", "3")};
  auto records = run(calls);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].tool_name, "cheatsheet");
  EXPECT_EQ(records[0].content, "cheatsheet: Cheatsheet: ⚠️ 未知: no-such-sheet");
  EXPECT_EQ(records[0].display_content, "Cheatsheet: ⚠️ 未知: no-such-sheet");
  EXPECT_EQ(records[0].error, "cheatsheet 激活失败");
  EXPECT_FALSE(records[0].success);
  // A string "keys" is an ordinary call of an unknown tool; neither ends the list.
  EXPECT_EQ(records[1].error, "工具 cheatsheet 未找到");
  EXPECT_TRUE(records[2].success);
}

TEST(ParameterEcho, OneLinePerKeyInKeyOrder) {
  json::Json parameters = {{"s", "text"}, {"b", true},   {"n", nullptr},   {"i", 3},
                           {"f", 1.5},    {"a", {1, 2}}, {"o", {{"k", 1}}}};
  EXPECT_THAT(parameter_echo_lines(parameters),
              ElementsAre("  - a: [...]", "  - b: true", "  - f: 1.5", "  - i: 3", "  - n: null",
                          "  - o: {...}", "  - s: text"));
  EXPECT_TRUE(parameter_echo_lines(json::Json::array({1})).empty());
  EXPECT_TRUE(parameter_echo_lines("text").empty());
}

}  // namespace
}  // namespace torvik::agents
