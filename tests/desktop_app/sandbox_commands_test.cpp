#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "platform/landlock.h"
#include "sandbox/manager.h"
#include "sandbox/policy_file.h"
#include "sandbox/policy_state.h"
#include "tools/tool_registry.h"

namespace torvik::desktop_app {
namespace {

namespace fs = std::filesystem;

class SandboxCommands : public testing::CommandFixture {
 protected:
  ~SandboxCommands() override {
    sandbox::set_active_sandbox_policy(std::nullopt);
    sandbox::lock_session_sandbox_policies()->clear();
  }
  sandbox::SandboxPoliciesFile file() {
    auto loaded = sandbox::load_sandbox_policies_file(sandbox::sandbox_policies_path());
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : sandbox::SandboxPoliciesFile{};
  }
};

TEST_F(SandboxCommands, PoliciesAreListedByNameWithTheirGrants) {
  EXPECT_EQ(ok("get_sandbox_policies"),
            (nlohmann::json{{"default_policy", nullptr}, {"policies", nlohmann::json::array()}}));
  for (std::string name : {"b", "A", "a"})
    ok("create_sandbox_policy", {{"name", name}, {"networkEnabled", name == "a"}});
  const fs::path granted = home.root() / "granted";
  fs::create_directories(granted);
  ok("add_sandbox_fs_path", {{"policy", "a"}, {"path", granted.string()}, {"access", "ro"}});
  ok("add_sandbox_fs_path",
     {{"policy", "a"}, {"path", home.work().string()}, {"access", "rw"}, {"inherit", false}});

  const nlohmann::json list = ok("get_sandbox_policies");
  EXPECT_EQ(list["default_policy"], "b");  // the first one created
  ASSERT_EQ(list["policies"].size(), 3u);
  EXPECT_EQ(list["policies"][0]["name"], "A");
  EXPECT_EQ(list["policies"][1]["name"], "a");
  EXPECT_EQ(list["policies"][2]["name"], "b");
  EXPECT_EQ(list["policies"][1]["network_enabled"], true);
  EXPECT_EQ(list["policies"][1]["fs_allow"],
            (nlohmann::json{{{"path", granted.string()}, {"access", "ro"}, {"inherit", true}},
                            {{"path", home.work().string()}, {"access", "rw"}, {"inherit", false}}}));
  // The records reach the page with their members in their declared order.
  const nlohmann::ordered_json sent = ok_as_sent("get_sandbox_policies");
  EXPECT_EQ(keys_of(sent), (std::vector<std::string>{"default_policy", "policies"}));
  for (const auto& policy : sent["policies"]) {
    EXPECT_EQ(keys_of(policy), (std::vector<std::string>{"name", "network_enabled", "fs_allow"}));
    for (const auto& entry : policy["fs_allow"])
      EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"path", "access", "inherit"}));
  }

  EXPECT_EQ(error_of("add_sandbox_fs_path", {{"policy", "a"}, {"path", granted.string()}, {"access", "rwx"}}),
            "invalid access 'rwx' (use ro or rw)");
  EXPECT_EQ(error_of("add_sandbox_fs_path", {{"policy", "a"}, {"path", "relative"}, {"access", "ro"}}),
            "Path must be absolute for sandbox policy (got: 'relative')");
  ok("remove_sandbox_fs_path", {{"policy", "a"}, {"path", granted.string()}});
  EXPECT_EQ(error_of("remove_sandbox_fs_path", {{"policy", "a"}, {"path", granted.string()}}),
            "Path '" + granted.string() + "' not found in policy");
  ok("delete_sandbox_policy", {{"name", "b"}});
  EXPECT_EQ(error_of("delete_sandbox_policy", {{"name", "b"}}), "Policy 'b' does not exist");
  EXPECT_EQ(file().policies.size(), 2u);
}

TEST_F(SandboxCommands, NamesAreKeptAsGivenAndBlankOnesRefused) {
  EXPECT_EQ(error_of("create_sandbox_policy", {{"name", "   "}, {"networkEnabled", false}}),
            "策略名称不能为空");
  EXPECT_FALSE(call("create_sandbox_policy", {{"name", "x"}}));  // the switch is required
  EXPECT_FALSE(fs::exists(sandbox::sandbox_policies_path()));
  ok("create_sandbox_policy", {{"name", " padded "}, {"networkEnabled", false}});
  EXPECT_TRUE(file().policies.contains(" padded "));
  EXPECT_EQ(error_of("create_sandbox_policy", {{"name", " padded "}, {"networkEnabled", true}}),
            "Policy ' padded ' already exists");
}

TEST_F(SandboxCommands, ToolListsAreStoredAsGiven) {
  ok("create_sandbox_policy", {{"name", "p"}, {"networkEnabled", false}});
  const nlohmann::json available = ok("get_available_sandbox_tools");
  ASSERT_EQ(available.size(), 21u);
  EXPECT_EQ(available.front(), "shell");
  EXPECT_EQ(available.back(), "web_fetch");
  EXPECT_EQ(ok("get_sandbox_policy_tools", {{"policy", "p"}}), available);

  ok("update_sandbox_policy_tools", {{"policy", "p"}, {"tools", {"web_fetch", "not-a-tool", "web_fetch"}}});
  EXPECT_EQ(ok("get_sandbox_policy_tools", {{"policy", "p"}}),
            (nlohmann::json{"web_fetch", "not-a-tool", "web_fetch"}));
  ok("update_sandbox_policy_tools", {{"policy", "p"}, {"tools", nlohmann::json::array()}});
  EXPECT_TRUE(file().policies.at("p").sandboxed_tools.empty());

  EXPECT_EQ(error_of("get_sandbox_policy_tools", {{"policy", "q"}}), "策略 'q' 不存在");
  EXPECT_EQ(error_of("update_sandbox_policy_tools", {{"policy", "q"}, {"tools", {"shell"}}}),
            "策略 'q' 不存在");
  EXPECT_EQ(error_of("update_sandbox_policy_network", {{"policyName", "q"}, {"networkEnabled", true}}),
            "策略 'q' 不存在");
}

TEST_F(SandboxCommands, SessionPolicies) {
  sandbox::set_active_sandbox_policy("active");
  EXPECT_EQ(ok("get_session_sandbox_policy"), nullptr);
  EXPECT_EQ(ok("get_session_sandbox_policy", {{"sessionId", "s1"}}), "active");
  ok("set_session_sandbox_policy", {{"sessionId", "s1"}, {"policyName", "not-in-the-file"}});
  EXPECT_EQ(ok("get_session_sandbox_policy", {{"sessionId", "s1"}}), "not-in-the-file");
  ok("set_session_sandbox_policy", {{"sessionId", "s1"}, {"policyName", nullptr}});
  EXPECT_EQ(ok("get_session_sandbox_policy", {{"sessionId", "s1"}}), "active");
  ok("set_session_sandbox_policy", {{"sessionId", "s2"}});
  EXPECT_TRUE(sandbox::lock_session_sandbox_policies()->empty());
}

TEST_F(SandboxCommands, ANetworkChangeBeforeTheBuildIsSavedOnly) {
  ok("create_sandbox_policy", {{"name", "net"}, {"networkEnabled", false}});
  EXPECT_EQ(ok("update_sandbox_policy_network", {{"policyName", "net"}, {"networkEnabled", true}}), nullptr);
  EXPECT_TRUE(file().policies.at("net").network_enabled);
}

TEST_F(SandboxCommands, ANetworkChangeStopsThePolicysWorker) {
  if (auto abi = platform::landlock_abi_version(); !abi)
    GTEST_SKIP() << "no Landlock: " << abi.error().message();
  auto app = build_app();
  ASSERT_TRUE(app);
  ok("create_sandbox_policy", {{"name", "net-worker"}, {"networkEnabled", false}});
  auto manager = sandbox::get_sandbox_manager(app->tool_registry->working_directory());
  ASSERT_TRUE(manager);
  auto first = sandbox::get_or_start_sandbox_worker(*manager, "net-worker");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE((*first)->network_enabled);

  // The same value changes nothing.
  ok("update_sandbox_policy_network", {{"policyName", "net-worker"}, {"networkEnabled", false}});
  EXPECT_EQ(manager->find_worker("net-worker"), *first);

  ok("update_sandbox_policy_network", {{"policyName", "net-worker"}, {"networkEnabled", true}});
  EXPECT_TRUE(file().policies.at("net-worker").network_enabled);
  EXPECT_EQ(manager->find_worker("net-worker"), nullptr);
  auto second = sandbox::get_or_start_sandbox_worker(*manager, "net-worker");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(*second, *first);
  EXPECT_TRUE((*second)->network_enabled);
  sandbox::stop_sandbox_worker(*manager, "net-worker");
}

}  // namespace
}  // namespace torvik::desktop_app
