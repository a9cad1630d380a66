#include "sandbox/guarded_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/landlock.h"
#include "sandbox/manager.h"
#include "sandbox/policy_file.h"
#include "sandbox/policy_state.h"
#include "support/temp_home.h"
#include "tools/security/security_layers.h"
#include "tools/tool.h"
#include "tools/tool_result.h"

namespace torvik::sandbox {
namespace {

using torvik::testing::TempHome;

// A tool whose outcome is given by the test; it counts its runs.
class ScriptedTool final : public tools::Tool {
 public:
  using Run = std::function<Result<tools::ToolResult>()>;
  ScriptedTool(std::string name, Run run) : name_(std::move(name)), run_(std::move(run)) {}

  Result<tools::ToolResult> execute(const json::Json&, const tools::ToolCallContext&) const override {
    runs_.fetch_add(1);
    return run_();
  }
  std::string name() const override { return name_; }
  std::string description() const override { return "a scripted tool"; }
  json::Json parameters() const override { return json::Json{{"type", "object"}}; }
  int runs() const { return runs_.load(); }

 private:
  std::string name_;
  Run run_;
  mutable std::atomic<int> runs_{0};
};

tools::ToolResult result_of(std::string content, std::string display, bool success) {
  return tools::ToolResult{std::move(content), std::move(display), success, std::nullopt, std::nullopt};
}

std::string refusal_text(const json::Json& params) {
  namespace security = tools::security;
  auto operation =
      security::classify_tool_operation("shell", "shell", security::tool_category("shell"), params);
  if (!operation) return "(no operation)";
  auto verdict = security::evaluate_operation_security(*operation);
  if (verdict.kind != security::SecurityVerdict::Kind::Block) return "(not blocked)";
  return verdict.intercepted ? "操作被安全防护拦截: " + verdict.message : verdict.message;
}

class GuardedCall : public ::testing::Test {
 protected:
  void TearDown() override {
    set_active_sandbox_policy(std::nullopt);
    if (auto manager = get_sandbox_manager(home_.work())) stop_sandbox_worker(*manager, "guarded-shell");
  }

  std::shared_ptr<ScriptedTool> add(std::string name, ScriptedTool::Run run) {
    auto tool = std::make_shared<ScriptedTool>(name, std::move(run));
    registry_.register_tool(std::move(name), tool);
    return tool;
  }

  TempHome home_;
  tools::ToolRegistry registry_{home_.work()};
};

TEST_F(GuardedCall, OutcomesBecomeRecords) {
  add("shell", [] { return Result<tools::ToolResult>(result_of("local shell", "", true)); });
  add("quiet", [] { return Result<tools::ToolResult>(result_of("done", "", true)); });
  add("shown", [] { return Result<tools::ToolResult>(result_of("done", "Done!", true)); });
  add("fails_content", [] { return Result<tools::ToolResult>(result_of("bad input", "Error: x", false)); });
  add("fails_display", [] { return Result<tools::ToolResult>(result_of("", "Error: x", false)); });
  add("fails_silent", [] { return Result<tools::ToolResult>(result_of("", "", false)); });
  add("breaks", [] { return Result<tools::ToolResult>(fail(ErrorCode::Io, "disk gone")); });

  const json::Json denied = {{"command", "rm -rf ~"}};
  struct Case {
    std::string tool;
    json::Json params;
    bool success;
    std::string content;
    std::string display;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"shell", denied, false, "", "Error: " + refusal_text(denied), refusal_text(denied)},
      {"shell", {{"command", "echo hi"}}, true, "local shell", "✅ shell executed successfully", std::nullopt},
      {"absent", {}, false, "", "Error: Tool not found: absent", "Tool not found: absent"},
      {"quiet", {}, true, "done", "✅ quiet executed successfully", std::nullopt},
      {"shown", {}, true, "done", "Done!", std::nullopt},
      {"fails_content", {}, false, "bad input", "Error: x", "bad input"},
      {"fails_display", {}, false, "", "Error: x", "Error: x"},
      {"fails_silent", {}, false, "", "", "Tool fails_silent execution failed"},
      {"breaks",
       {},
       false,
       "",
       "Error: Tool breaks execution error: disk gone",
       "Tool breaks execution error: disk gone"},
  };
  ASSERT_NE(refusal_text(denied).find("拦截"), std::string::npos) << refusal_text(denied);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + json::dump(c.params));
    auto record = execute_tool_guarded(registry_, c.tool, c.params);
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->tool_name, c.tool);
    EXPECT_EQ(record->parameters, c.params);
    EXPECT_EQ(record->success, c.success);
    EXPECT_EQ(record->content, c.content);
    EXPECT_EQ(record->display_content, c.display);
    EXPECT_EQ(record->error, c.error);
  }
}

TEST_F(GuardedCall, DeniedCommandNeverRuns) {
  auto shell = add("shell", [] { return Result<tools::ToolResult>(result_of("ran", "", true)); });
  auto record = execute_tool_guarded(registry_, "shell", {{"command", "rm -rf ~"}});
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_FALSE(record->success);
  EXPECT_EQ(shell->runs(), 0);
}

TEST_F(GuardedCall, ActivePolicyListingTheToolRunsItInTheWorker) {
  auto abi = platform::landlock_abi_version();
  if (!abi) GTEST_SKIP() << "Landlock is not available on this kernel: " << abi.error().message();
  auto shell = add("shell", [] { return Result<tools::ToolResult>(result_of("local shell", "", true)); });
  auto list = add("list_files", [] { return Result<tools::ToolResult>(result_of("local list", "", true)); });
  SandboxPoliciesFile file;
  SandboxPolicy policy;
  policy.name = "guarded-shell";
  policy.sandboxed_tools = {"shell"};
  file.policies[policy.name] = policy;
  ASSERT_TRUE(save_sandbox_policies_file(sandbox_policies_path(), file));
  const json::Json params = {{"command", "echo in-worker=$TORVIK_SANDBOX_IN_WORKER"}};

  auto local = execute_tool_guarded(registry_, "shell", params);
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(local->content, "local shell") << "no active policy: the tool runs in process";

  set_active_sandbox_policy("guarded-shell");
  auto routed = execute_tool_guarded(registry_, "shell", params);
  ASSERT_TRUE(routed) << routed.error().message();
  EXPECT_TRUE(routed->success) << routed->display_content;
  EXPECT_NE(routed->content.find("in-worker=1"), std::string::npos) << routed->content;
  EXPECT_EQ(shell->runs(), 1);

  auto unlisted = execute_tool_guarded(registry_, "list_files", json::Json::object());
  ASSERT_TRUE(unlisted) << unlisted.error().message();
  EXPECT_EQ(unlisted->content, "local list");
  EXPECT_EQ(list->runs(), 1);
}

}  // namespace
}  // namespace torvik::sandbox
