#include "sandbox/sandbox_command.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox/policy_file.h"
#include "support/recording_renderer.h"
#include "support/temp_home.h"

namespace torvik::sandbox {
namespace {

namespace fs = std::filesystem;

class SandboxCommandTest : public ::testing::Test {
 protected:
  torvik::testing::TempHome home_;
  torvik::testing::DisplayCapture display_;

  std::vector<std::string> run_ok(const SandboxCommands& action) {
    std::size_t before = display_->lines().size();
    auto status = run_sandbox_command(action);
    EXPECT_TRUE(status) << status.error().to_string();
    auto lines = display_->lines();
    return {lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()};
  }
};

TEST_F(SandboxCommandTest, CreateAddPathShowAndDelete) {
  fs::path data = home_.root() / "data";
  fs::create_directories(data);

  EXPECT_EQ(run_ok(SandboxList{}),
            (std::vector<std::string>{"No sandbox policies configured.",
                                      "Use 'juvo sandbox create <name>' to create one."}));
  EXPECT_EQ(run_ok(SandboxCreate{"dev", true}), (std::vector<std::string>{"Policy 'dev' created."}));
  EXPECT_TRUE(fs::is_regular_file(sandbox_policies_path()));
  EXPECT_EQ(run_ok(SandboxAddPath{"dev", data.string(), "ro", true}),
            (std::vector<std::string>{"Path '" + data.string() +
                                      "' added to policy 'dev' with ro access (inherit=true)."}));

  std::vector<std::string> expected = {"Policy: dev",
                                       "  Profile: juvo.sandbox.dev",
                                       "  Network: enabled",
                                       "  Allowed paths:",
                                       "    - " + data.string() + " (ro, inherit)",
                                       "  Sandboxed tools:"};
  for (auto tool : kDefaultSandboxedTools) expected.push_back("    - " + std::string(tool));
  EXPECT_EQ(run_ok(SandboxShow{"dev"}), expected);

  EXPECT_EQ(run_ok(SandboxList{}), (std::vector<std::string>{"Sandbox policies:", "  * dev (default)"}));
  EXPECT_EQ(run_ok(SandboxRemovePath{"dev", data.string()}),
            (std::vector<std::string>{"Path '" + data.string() + "' removed from policy 'dev'."}));
  EXPECT_EQ(run_ok(SandboxApplyAcl{std::string("dev")}),
            (std::vector<std::string>{"ACL applied for policy 'dev'."}));
  EXPECT_EQ(run_ok(SandboxDelete{"dev"}), (std::vector<std::string>{"Policy 'dev' deleted."}));
  EXPECT_EQ(run_ok(SandboxShow{"dev"}), (std::vector<std::string>{"Policy 'dev' not found."}));
  EXPECT_EQ(run_ok(SandboxApplyAcl{}), (std::vector<std::string>{"ACL applied for all policies."}));
}

TEST_F(SandboxCommandTest, ShowMarksNoInheritAndDisabledNetwork) {
  fs::path data = home_.root() / "data";
  fs::create_directories(data);
  run_ok(SandboxCreate{"p", false});
  run_ok(SandboxAddPath{"p", data.string(), "RW", false});
  auto lines = run_ok(SandboxShow{"p"});
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], "  Network: disabled");
  EXPECT_EQ(lines[4], "    - " + data.string() + " (RW, no-inherit)");
}

TEST_F(SandboxCommandTest, SetDefaultAndListing) {
  run_ok(SandboxCreate{"a", false});
  run_ok(SandboxCreate{"b", false});
  EXPECT_EQ(run_ok(SandboxSetDefault{"b"}), (std::vector<std::string>{"Default policy set to 'b'."}));
  auto lines = run_ok(SandboxList{});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Sandbox policies:");
  std::vector<std::string> rest(lines.begin() + 1, lines.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"  * b (default)", "  - a"}));
  EXPECT_EQ(run_ok(SandboxApplyAcl{}), (std::vector<std::string>{"ACL applied for all policies."}));

  std::string before = torvik::testing::read_file(sandbox_policies_path());
  auto status = run_sandbox_command(SandboxSetDefault{"zzz"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Policy 'zzz' does not exist");
  EXPECT_EQ(torvik::testing::read_file(sandbox_policies_path()), before);
}

TEST_F(SandboxCommandTest, DefaultNamingNoPolicyMarksNoLine) {
  torvik::testing::write_file(sandbox_policies_path(),
                              "default_policy = \"gone\"\n[policies.x]\nname = \"x\"\n");
  EXPECT_EQ(run_ok(SandboxList{}), (std::vector<std::string>{"Sandbox policies:", "  - x"}));
}

TEST_F(SandboxCommandTest, ErrorsArePassedUpAfterWhatWasPrinted) {
  torvik::testing::write_file(sandbox_policies_path(), "[policies.x]\nname = \"x\"\n");
  auto bad_access = run_sandbox_command(SandboxAddPath{"x", home_.root().string(), "full", true});
  ASSERT_FALSE(bad_access);
  EXPECT_EQ(bad_access.error().message(), "invalid access 'full' (use ro or rw)");
  auto missing = run_sandbox_command(SandboxDelete{"y"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Policy 'y' does not exist");
  EXPECT_TRUE(display_->lines().empty());
}

}  // namespace
}  // namespace torvik::sandbox
