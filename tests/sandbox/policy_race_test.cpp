// Policy changes made at the same time by separate juvo processes: each
// holds the policy file's lock from loading it to renaming the new file into
// place, so none of them is lost and a removed grant does not come back.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/paths.h"
#include "platform/process.h"
#include "sandbox/policy_file.h"
#include "support/temp_home.h"

namespace torvik::sandbox {
namespace {

namespace fs = std::filesystem;

class PolicyRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program wants a configuration before it runs any subcommand; no
    // service is ever asked.
    auto base = config::base_dir();
    ASSERT_TRUE(base);
    torvik::testing::write_file(*base / "config.toml",
                                "model_name = \"test-model\"\nmodel_provider = \"openai\"\n"
                                "api_key = \"sk-test\"\nbase_url = \"http://127.0.0.1:9\"\n");
  }

  // Starts `juvo sandbox <args>` with this test's HOME.
  platform::ChildProcess start(const std::vector<std::string>& args) {
    platform::SpawnOptions options;
    options.program = JUVO_BINARY_PATH;
    options.args = {"sandbox"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.stdin_mode = platform::StdioMode::Null;
    options.stdout_mode = platform::StdioMode::Null;
    options.stderr_mode = platform::StdioMode::Null;
    auto child = platform::ChildProcess::spawn(options);
    EXPECT_TRUE(child) << child.error().message;
    return std::move(*child);
  }

  // Runs the commands at once; true when every one exited with 0.
  bool run_together(const std::vector<std::vector<std::string>>& commands) {
    std::vector<platform::ChildProcess> children;
    for (const auto& args : commands) children.push_back(start(args));
    bool all_ok = true;
    for (auto& child : children) {
      auto waited = child.wait(std::chrono::steady_clock::now() + std::chrono::seconds(60));
      all_ok =
          all_ok && waited && waited->kind == platform::WaitResult::Kind::Exited && waited->status.success();
    }
    return all_ok;
  }

  SandboxPoliciesFile load() {
    auto file = load_sandbox_policies_file(sandbox_policies_path());
    EXPECT_TRUE(file) << file.error().message();
    return file ? *file : SandboxPoliciesFile{};
  }

  torvik::testing::TempHome home_;
};

TEST_F(PolicyRaceTest, TwelveCreatesAtOnceAllRemain) {
  std::vector<std::vector<std::string>> creates;
  for (int i = 0; i < 12; ++i) creates.push_back({"create", fmt::format("c{}", i)});
  EXPECT_TRUE(run_together(creates));
  SandboxPoliciesFile file = load();
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(file.policies.contains(fmt::format("c{}", i))) << i;
  EXPECT_EQ(file.policies.size(), 12u);
}

TEST_F(PolicyRaceTest, ARemovedPathStaysRemovedWhileOthersAreAdded) {
  const fs::path removed = home_.root() / "removed";
  fs::create_directories(removed);
  ASSERT_TRUE(run_together({{"create", "p"}}));
  for (int trial = 0; trial < 10; ++trial) {
    SCOPED_TRACE(trial);
    ASSERT_TRUE(run_together({{"add-path", "p", removed.string()}}));
    std::vector<std::vector<std::string>> commands = {{"remove-path", "p", removed.string()}};
    std::vector<std::string> added;
    for (int i = 0; i < 3; ++i) {
      const fs::path path = home_.root() / fmt::format("added-{}-{}", trial, i);
      fs::create_directories(path);
      added.push_back(path.string());
      commands.push_back({"add-path", "p", path.string()});
    }
    EXPECT_TRUE(run_together(commands));
    SandboxPoliciesFile file = load();
    ASSERT_TRUE(file.policies.contains("p"));
    std::vector<std::string> paths;
    for (const FsAllowEntry& entry : file.policies.at("p").fs_allow) paths.push_back(entry.path);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), removed.string()), 0) << "the removed grant came back";
    for (const auto& path : added) EXPECT_EQ(std::count(paths.begin(), paths.end(), path), 1) << path;
  }
}

}  // namespace
}  // namespace torvik::sandbox
