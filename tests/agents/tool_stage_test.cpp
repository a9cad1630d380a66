#include "agents/tool_stage.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/confirmation.h"
#include "platform/environment.h"
#include "platform/fake/key_state_fake.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "tool_fixtures.h"
#include "tools/security/security_layers.h"

namespace torvik::agents {
namespace {

using testing::AnsweringRenderer;
using ::testing::ElementsAre;
using testing::FakeTool;
using ::testing::HasSubstr;
using testing::LoggingHook;
using torvik::testing::ScopedProcessRenderer;

class ToolStage : public ::testing::Test {
 protected:
  std::shared_ptr<FakeTool> add(std::string name, FakeTool::Run run = {}) {
    auto tool = std::make_shared<FakeTool>(name, std::move(run));
    registry.register_tool(std::move(name), tool);
    return tool;
  }
  ToolStageOutcome stage(std::string name, json::Json parameters) {
    ToolCall call{std::move(name), std::move(parameters), "", "call-1"};
    return execute_tool_stage(params, context, call, registry, std::string("s1"));
  }
  // Answers confirmations from `answers` for the rest of the test.
  std::shared_ptr<AnsweringRenderer> answer(std::vector<std::string> answers) {
    auto renderer = std::make_shared<AnsweringRenderer>(std::move(answers));
    scoped_renderer.emplace(renderer);
    return renderer;
  }

  torvik::testing::TempHome home;
  tools::ToolRegistry registry{home.work()};
  ReactRunParams params;
  ReactRunContext context;
  std::optional<ScopedProcessRenderer> scoped_renderer;
};

TEST(ToolNameMapping, CandidatesFollowTheWrittenName) {
  struct Case {
    std::string written;
    std::vector<std::string> candidates;
  };
  const std::vector<Case> cases = {
      {"mcp__Click-Tool", {"mcp__windows_mcp__Click-Tool", "mcp__Click-Tool"}},
      {"mcp__Powershell-Tool", {"mcp__windows_mcp__Powershell-Tool", "mcp__Powershell-Tool"}},
      {"mcp__load_model", {"mcp__whisper_mcp_enhanced__load_model", "mcp__load_model"}},
      {"mcp__windows_mcp__Click-Tool", {"mcp__windows_mcp__Click-Tool"}},  // "__" twice: not mapped
      {"mcp__click-tool", {"mcp__click-tool"}},
      {"mcp__other", {"mcp__other"}},
      {"cmd", {"mcp__windows_mcp__Powershell-Tool", "mcp__system_mcp__shell", "shell"}},
      {"shell", {"mcp__windows_mcp__Powershell-Tool", "mcp__system_mcp__shell", "shell"}},
      {"Shell", {"Shell"}},
      {"read_file", {"read_file"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_name_candidates(c.written), c.candidates) << c.written;
}

TEST(ToolNameMapping, ParameterRepairAddsOnlyMissingKeys) {
  struct Case {
    std::string tool;
    json::Json given;
    json::Json repaired;
  };
  const std::vector<Case> cases = {
      {"find", {{"pattern", "*.txt"}}, {{"pattern", "*.txt"}, {"name", "*.txt"}}},
      {"find", {{"query", 5}}, {{"query", 5}, {"name", "*"}}},
      {"find", {{"name", "a"}, {"pattern", "b"}}, {{"name", "a"}, {"pattern", "b"}}},
      {"grep", {{"name", "x"}}, {{"name", "x"}, {"pattern", "x"}}},
      {"grep_advanced", {{"query", 1}}, {{"query", 1}}},
      {"write_file",
       {{"filename", "a.txt"}, {"text", "hi"}},
       {{"filename", "a.txt"}, {"text", "hi"}, {"path", "a.txt"}, {"content", "hi"}}},
      {"write_file",
       {{"file", 7}, {"data", {1, 2}}},
       {{"file", 7}, {"data", {1, 2}}, {"path", 7}, {"content", {1, 2}}}},
      {"Find", {{"pattern", "x"}}, {{"pattern", "x"}}},
      {"find", "pattern", "pattern"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(repair_tool_parameters(c.tool, c.given), c.repaired) << c.tool << c.given;
}

TEST_F(ToolStage, MappedNamesRunTheRegisteredToolUnderTheWrittenName) {
  auto click = add("mcp__windows_mcp__Click-Tool");
  auto shell = add("shell");
  auto outcome = stage("mcp__Click-Tool", json::Json::object());
  EXPECT_FALSE(outcome.preempted);
  EXPECT_TRUE(outcome.record.success);
  EXPECT_EQ(outcome.record.tool_name, "mcp__Click-Tool");
  EXPECT_EQ(outcome.record.content, "ran mcp__windows_mcp__Click-Tool");
  EXPECT_EQ(click->runs(), 1);

  outcome = stage("cmd", {{"command", "echo hi"}});
  EXPECT_TRUE(outcome.record.success) << outcome.record.display_content;
  EXPECT_EQ(shell->runs(), 1);
}

TEST_F(ToolStage, FailuresBecomeRecords) {
  add("needs_key")->require("key");
  add("bad_result", [](const json::Json&, const tools::ToolCallContext&) -> Result<tools::ToolResult> {
    return tools::ToolResult{"", "", false, std::nullopt, std::nullopt};
  });
  add("error_text", [](const json::Json&, const tools::ToolCallContext&) -> Result<tools::ToolResult> {
    return tools::ToolResult{"stdout said no", "shown", false, std::nullopt, std::nullopt};
  });
  add("raises", [](const json::Json&, const tools::ToolCallContext&) -> Result<tools::ToolResult> {
    return fail(ErrorCode::NotFound, "no such file");
  });
  struct Case {
    std::string name;
    json::Json parameters;
    bool preempted;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing", json::Json::object(), true, "工具 missing 未找到"},
      {"Shell", json::Json::object(), true, "工具 Shell 未找到"},
      {"mcp__windows_mcp__Click-Tool", json::Json::object(), true,
       "MCP工具 mcp__windows_mcp__Click-Tool 未找到，请确保MCP服务器已连接"},
      {"needs_key", {{"other", 1}}, false, "参数验证失败"},
      {"bad_result", json::Json::object(), false, "Tool bad_result execution failed"},
      {"error_text", json::Json::object(), false, "stdout said no"},
      {"raises", json::Json::object(), false, "no such file"},
  };
  torvik::testing::LogCapture logs("torvik::core::agents::react_loop");
  for (const auto& c : cases) {
    auto outcome = stage(c.name, c.parameters);
    EXPECT_EQ(outcome.preempted, c.preempted) << c.name;
    EXPECT_FALSE(outcome.record.success) << c.name;
    EXPECT_EQ(outcome.record.error, c.error) << c.name;
    EXPECT_EQ(outcome.record.tool_name, c.name);
    EXPECT_EQ(outcome.record.parameters, c.parameters) << c.name;
  }
  EXPECT_EQ(
      logs.matching("MCP工具 mcp__windows_mcp__Click-Tool 未找到，可能MCP服务器未连接或工具未加载").size(),
      1u);
}

TEST_F(ToolStage, RepairedParametersRunButTheRecordKeepsTheWrittenOnes) {
  auto find = add("find");
  find->require("name");
  torvik::testing::LogCapture logs("torvik::core::agents::react_loop");
  auto outcome = stage("find", {{"pattern", "*.md"}});
  EXPECT_TRUE(outcome.record.success);
  EXPECT_EQ(find->last_params(), (json::Json{{"pattern", "*.md"}, {"name", "*.md"}}));
  EXPECT_EQ(outcome.record.parameters, (json::Json{{"pattern", "*.md"}}));
  EXPECT_EQ(logs.matching("参数修复成功，使用修复后的参数").size(), 1u);

  auto plain = add("plain");
  plain->require("x");
  outcome = stage("plain", {{"y", 1}});
  EXPECT_EQ(outcome.record.error, "参数验证失败");
  EXPECT_EQ(plain->validations(), 2);
  EXPECT_EQ(plain->runs(), 0);
}

TEST_F(ToolStage, HooksRunAroundTheToolInTheirOrder) {
  auto log = std::make_shared<std::vector<std::string>>();
  params.hooks = {testing::guarded(std::make_unique<LoggingHook>("A", log)),
                  testing::guarded(std::make_unique<LoggingHook>("B", log))};
  add("mcp__windows_mcp__Click-Tool");
  auto outcome = stage("mcp__Click-Tool", json::Json::object());
  EXPECT_FALSE(outcome.preempted);
  const std::string t = "mcp__windows_mcp__Click-Tool";
  EXPECT_THAT(*log, ElementsAre("A.pre:" + t, "B.pre:" + t, "A.before:" + t, "B.before:" + t, "B.after:" + t,
                                "A.after:" + t, "A.post:" + t, "B.post:" + t));
}

TEST_F(ToolStage, HookOutcomesDecideTheCall) {
  auto tool = add("tool");
  auto log = std::make_shared<std::vector<std::string>>();
  auto hook = std::make_unique<LoggingHook>("A", log);
  LoggingHook* a = hook.get();
  params.hooks = {testing::guarded(std::move(hook))};

  a->pre = PreExecuteContinue{json::Json{{"changed", true}}};
  auto outcome = stage("tool", {{"given", 1}});
  EXPECT_EQ(tool->last_params(), (json::Json{{"changed", true}}));

  a->pre = PreExecuteBlock{tools::tool_error_result("tool", {}, "blocked")};
  outcome = stage("tool", json::Json::object());
  EXPECT_TRUE(outcome.preempted);
  EXPECT_EQ(outcome.record.error, "blocked");

  tools::ToolExecutionRecord done{"tool", "done", "done", std::nullopt, std::nullopt, std::nullopt, {}, true};
  a->pre = PreExecuteComplete{done};
  outcome = stage("tool", json::Json::object());
  EXPECT_FALSE(outcome.preempted);
  EXPECT_EQ(outcome.record.content, "done");
  EXPECT_EQ(tool->runs(), 1);  // neither Block nor Complete ran the tool
  EXPECT_EQ(std::count(log->begin(), log->end(), "A.post:tool"), 1);  // nor the later hooks

  a->pre.reset();
  a->post = PostExecuteStop{tools::tool_error_result("tool", {}, "stopped after")};
  outcome = stage("tool", json::Json::object());
  EXPECT_TRUE(outcome.preempted);
  EXPECT_EQ(outcome.record.error, "stopped after");
}

TEST_F(ToolStage, ShellCommandsThroughAnyShellNameAreJudged) {
  auto mcp_shell = add("mcp__system_mcp__shell");
  auto outcome = stage("cmd", {{"command", "rm -rf ~"}});
  namespace security = tools::security;
  auto context_of =
      security::classify_tool_operation("cmd", "mcp__system_mcp__shell", "mcp", {{"command", "rm -rf ~"}});
  ASSERT_TRUE(context_of);
  auto verdict = security::evaluate_operation_security(*context_of);
  ASSERT_EQ(verdict.kind, security::SecurityVerdict::Kind::Block);
  EXPECT_TRUE(outcome.preempted);
  EXPECT_EQ(outcome.record.error,
            verdict.intercepted ? "操作被安全防护拦截: " + verdict.message : verdict.message);
  EXPECT_EQ(mcp_shell->runs(), 0);

  outcome = stage("mcp__system_mcp__shell", {{"command", "rm -rf ~"}});
  EXPECT_TRUE(outcome.preempted);
  EXPECT_EQ(mcp_shell->runs(), 0);

  auto db = add("mcp__db__db_query");
  outcome = stage("mcp__db__db_query", {{"command", "DROP TABLE t"}});
  EXPECT_TRUE(outcome.record.success);
  EXPECT_EQ(db->runs(), 1);
}

TEST(SecurityTitles, FollowTheRiskLevel) {
  EXPECT_EQ(security_confirmation_title(0), "ℹ️ 安全提示");
  EXPECT_EQ(security_confirmation_title(1), "⚠️ 安全提示");
  EXPECT_EQ(security_confirmation_title(2), "⚠️ 高风险安全提示");
  EXPECT_EQ(security_confirmation_title(3), "⛔ 严重安全提示");
}

TEST_F(ToolStage, ConfirmationAnswersDecide) {
  struct Case {
    std::string answer;
    bool runs;
    std::optional<std::string> error;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"y", true, std::nullopt, "✅ 用户确认，继续执行操作\n"},
      {"yes", true, std::nullopt, "✅ 用户确认，继续执行操作\n"},
      {"Y", false, "用户取消了操作", "❌ 用户取消了操作\n"},
      {"n", false, "用户取消了操作", "❌ 用户取消了操作\n"},
      {"", false, "用户取消了操作", "❌ 用户取消了操作\n"},
      {" y", false, "用户取消了操作", "❌ 用户取消了操作\n"},
      {"q", false, "用户退出任务", "❌ 用户选择退出当前任务\n"},
      {"Q", false, "用户取消了操作", "❌ 用户取消了操作\n"},
  };
  for (const auto& c : cases) {
    auto tool = std::make_shared<FakeTool>("asks");
    tool->ask("Really?");
    registry.register_tool("asks", tool);
    auto renderer = answer({c.answer});
    auto outcome = stage("asks", {{"k", "v"}});
    EXPECT_EQ(tool->runs(), c.runs ? 1 : 0) << c.answer;
    EXPECT_EQ(outcome.record.error, c.error) << c.answer;
    EXPECT_EQ(outcome.preempted, !c.runs) << c.answer;
    auto lines = renderer->lines();
    ASSERT_GE(lines.size(), 6u) << c.answer;
    EXPECT_THAT(
        std::vector<std::string>(lines.begin(), lines.begin() + 6),
        ElementsAre("\n" + std::string(60, '='), "⚠️  安全确认 - 工具: asks", std::string(60, '='),
                    "Really?", std::string(60, '='), "是否继续执行？[y/N/q]: "));
    EXPECT_EQ(lines[6], c.shown) << c.answer;
    // The console hands no prompt to the renderer.
    EXPECT_THAT(renderer->calls(), ::testing::Contains("ask:-:ynq"));
  }
}

TEST_F(ToolStage, SecurityAndToolConfirmationsAreAskedInTurn) {
  auto tool = add("write_file");
  tool->ask("Overwrite?");
  auto renderer = answer({"y", "y"});
  auto outcome = stage("write_file", {{"path", "/etc/passwd"}, {"content", "x"}});
  EXPECT_TRUE(outcome.record.success);
  auto lines = renderer->lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(lines[3], HasSubstr("⚠️ 高风险安全提示："));
  EXPECT_THAT(lines, ::testing::Contains("Overwrite?"));
  EXPECT_EQ(tool->runs(), 1);

  renderer = answer({"n"});
  outcome = stage("write_file", {{"path", "/etc/passwd"}, {"content", "x"}});
  EXPECT_EQ(outcome.record.error, "用户取消了操作");
  EXPECT_THAT(renderer->lines(), ::testing::Not(::testing::Contains("Overwrite?")));
  EXPECT_EQ(tool->runs(), 1);
}

TEST_F(ToolStage, QuestionModeRefusesWithoutAsking) {
  auto tool = add("asks");
  tool->ask("Really?");
  struct Case {
    std::string value;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{{"true", true}, {"True", false}, {"1", false}}) {
    platform::env::set("QUESTION_MODE", c.value);
    auto renderer = answer({"y"});
    auto outcome = stage("asks", json::Json::object());
    platform::env::unset("QUESTION_MODE");
    if (c.refused) {
      EXPECT_EQ(outcome.record.error, "安全拒绝: question模式下不允许需要确认的操作");
      EXPECT_TRUE(outcome.preempted);
      EXPECT_THAT(renderer->lines(), ElementsAre("❌ 安全拒绝: 在非专业模式下检测到需要确认的操作"));
    } else {
      EXPECT_TRUE(outcome.record.success) << c.value;
    }
  }
  EXPECT_EQ(tool->runs(), 2);
}

// A tool that runs until its stop token is requested (at most 20 s) and
// then reports that it was stopped.
struct StoppableRun {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool stopped = false;

  FakeTool::Run run() {
    return [this](const json::Json&, const tools::ToolCallContext& context) -> Result<tools::ToolResult> {
      {
        std::lock_guard lock(mutex);
        started = true;
      }
      changed.notify_all();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!context.stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      {
        std::lock_guard lock(mutex);
        stopped = context.stop.stop_requested();
      }
      changed.notify_all();
      return fail(ErrorCode::Aborted, "操作被用户中断");
    };
  }
  bool wait_stopped() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return stopped; });
  }
};

TEST_F(ToolStage, EscapeWhileAToolRunsEndsTheCallAndStopsTheTool) {
  platform::FakeKeyState keys;
  StoppableRun slow;
  auto tool = add("windows-click", slow.run());
  auto log = std::make_shared<std::vector<std::string>>();
  params.hooks = {testing::guarded(std::make_unique<LoggingHook>("A", log))};
  torvik::testing::DisplayCapture display;
  keys.press_escape();
  auto outcome = stage("windows-click", {{"x", 1}});
  EXPECT_TRUE(outcome.preempted);
  EXPECT_EQ(outcome.record.error, "用户退出任务");
  EXPECT_EQ(outcome.record.parameters, (json::Json{{"x", 1}}));
  EXPECT_THAT(display->lines(), ::testing::Contains("⚠️ 检测到ESC，终止当前任务"));
  // after_tool and post_execute still see the interrupted call.
  EXPECT_THAT(*log, ElementsAre("A.pre:windows-click", "A.before:windows-click", "A.after:windows-click",
                                "A.post:windows-click"));
  EXPECT_TRUE(slow.wait_stopped());
}

TEST_F(ToolStage, EscapeDuringTheShellStopsItWithoutTheRace) {
  platform::FakeKeyState keys;
  StoppableRun slow;
  add("shell", slow.run());
  keys.press_escape();
  auto outcome = stage("shell", {{"command", "sleep 100"}});
  // The shell's own stop ends the call; its error is the tool's.
  EXPECT_FALSE(outcome.preempted);
  EXPECT_EQ(outcome.record.error, "操作被用户中断");
  EXPECT_TRUE(slow.stopped);
}

}  // namespace
}  // namespace torvik::agents
