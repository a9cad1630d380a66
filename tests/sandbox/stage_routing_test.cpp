#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agents/tool_stage.h"
#include "platform/landlock.h"
#include "sandbox/manager.h"
#include "sandbox/policy_file.h"
#include "sandbox/policy_state.h"
#include "support/temp_home.h"
#include "tools/system/shell_tool.h"

namespace torvik::sandbox {
namespace {

using torvik::testing::TempHome;

// The agents' tool stage with the real shell tool: where the policy
// resolved for the session lists the tool, the call runs in that policy's
// worker (a confined copy of this program).
TEST(ToolStageRouting, SessionPolicyDecidesWhereTheToolRuns) {
  auto abi = platform::landlock_abi_version();
  if (!abi) GTEST_SKIP() << "Landlock is not available on this kernel: " << abi.error().message();
  TempHome home;
  SandboxPoliciesFile file;
  for (auto [name, tool] : {std::pair{"stage-shell", "shell"}, std::pair{"stage-other", "list_files"}}) {
    SandboxPolicy policy;
    policy.name = name;
    policy.sandboxed_tools = {tool};
    file.policies[name] = policy;
  }
  ASSERT_TRUE(save_sandbox_policies_file(sandbox_policies_path(), file));

  tools::ToolRegistry registry(home.work());
  registry.register_tool("shell", tools::system::create_shell_tool(home.work()));
  agents::ReactRunParams params;
  agents::ReactRunContext context;
  const agents::ToolCall call{"shell", {{"command", "echo in-worker=$TORVIK_SANDBOX_IN_WORKER"}}, "", "c1"};

  struct Case {
    std::optional<std::string> active;
    std::optional<std::string> session_entry;  // for session "s1"
    enum { Local, Worker, Fails } outcome;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, Case::Local},   {"stage-other", std::nullopt, Case::Local},
      {"stage-shell", std::nullopt, Case::Worker}, {std::nullopt, "stage-shell", Case::Worker},
      {"stage-shell", "stage-other", Case::Local}, {std::nullopt, "ghost", Case::Fails},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("active={} entry={}", c.active.value_or("-"), c.session_entry.value_or("-")));
    set_active_sandbox_policy(c.active);
    {
      auto sessions = lock_session_sandbox_policies();
      sessions->clear();
      if (c.session_entry) (*sessions)["s1"] = *c.session_entry;
    }
    auto outcome = agents::execute_tool_stage(params, context, call, registry, std::string("s1"));
    EXPECT_FALSE(outcome.preempted);
    const auto& record = outcome.record;
    EXPECT_EQ(record.tool_name, "shell");
    switch (c.outcome) {
      case Case::Local:
        EXPECT_TRUE(record.success) << record.display_content;
        EXPECT_NE(record.content.find("in-worker="), std::string::npos) << record.content;
        EXPECT_EQ(record.content.find("in-worker=1"), std::string::npos) << record.content;
        break;
      case Case::Worker:
        EXPECT_TRUE(record.success) << record.display_content;
        EXPECT_NE(record.content.find("in-worker=1"), std::string::npos) << record.content;
        break;
      case Case::Fails:
        EXPECT_FALSE(record.success);
        EXPECT_EQ(record.error, "Policy 'ghost' not found");
        break;
    }
  }

  set_active_sandbox_policy(std::nullopt);
  lock_session_sandbox_policies()->clear();
  if (auto manager = get_sandbox_manager(home.work())) stop_sandbox_worker(*manager, "stage-shell");
}

}  // namespace
}  // namespace torvik::sandbox
