#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/landlock.h"
#include "platform/process.h"
#include "support/temp_home.h"

namespace torvik::platform {
namespace {

using torvik::testing::TempHome;

struct Ran {
  std::string out;
  ExitStatus status;
};

// Runs `script` with /bin/sh under `confinement`; its output and status.
std::expected<Ran, OsError> run_confined(const std::string& script, const Confinement& confinement) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  options.stdin_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Null;
  auto child = ChildProcess::spawn_confined(options, confinement);
  if (!child) return std::unexpected(child.error());
  Ran ran;
  auto out = child->take_stdout();
  EXPECT_TRUE(out->read_to_end(ran.out));
  auto waited = child->wait(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  EXPECT_TRUE(waited && waited->kind == WaitResult::Kind::Exited);
  if (waited) ran.status = waited->status;
  return ran;
}

std::vector<LandlockRule> system_rules() {
  std::vector<LandlockRule> rules;
  for (const char* dir : {"/usr", "/lib", "/lib64", "/bin", "/sbin", "/etc"}) {
    rules.push_back({dir, LandlockAccess::ReadExecute});
  }
  rules.push_back({"/proc", LandlockAccess::Read});
  rules.push_back({"/dev/null", LandlockAccess::ReadWrite});
  return rules;
}

TEST(ConfinedSpawnTest, AFailedStepIsReportedAndNothingRuns) {
  TempHome home;
  const auto marker = home.root() / "ran";
  Confinement bad_ruleset;
  bad_ruleset.landlock_ruleset = 987;  // no such descriptor
  auto started = run_confined("touch '" + marker.string() + "'", bad_ruleset);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message.starts_with("landlock_restrict_self: ")) << started.error().message;
  EXPECT_FALSE(std::filesystem::exists(marker));

  SpawnOptions missing;
  missing.program = (home.root() / "no-such-program").string();
  auto not_found = ChildProcess::spawn_confined(missing, Confinement{});
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().code, ENOENT);
}

TEST(ConfinedSpawnTest, ChildKeepsOnlyItsStandardStreams) {
  auto ran = run_confined("ls /proc/self/fd", Confinement{});
  ASSERT_TRUE(ran) << ran.error().message;
  std::istringstream names(ran->out);
  std::string name;
  while (names >> name) EXPECT_LE(std::stoi(name), 3) << ran->out;  // 3: ls's own listing
}

TEST(ConfinedSpawnTest, LandlockLimitsWritesToTheGrantedFolder) {
  auto abi = landlock_abi_version();
  if (!abi) GTEST_SKIP() << "Landlock is not available on this kernel: " << abi.error().message();
  TempHome home;
  const auto granted = home.root() / "granted";
  std::filesystem::create_directories(granted);
  auto rules = system_rules();
  rules.push_back({granted, LandlockAccess::ReadWrite});
  rules.push_back({home.root() / "does-not-exist", LandlockAccess::Read});  // skipped
  auto ruleset = build_landlock_ruleset(rules);
  ASSERT_TRUE(ruleset) << ruleset.error().message();
  Confinement confinement;
  confinement.landlock_ruleset = ruleset->get();
  const std::string script = "echo in > '" + (granted / "a").string() + "'; echo out > '" +
                             (home.root() / "b").string() + "'; cat '" + (granted / "a").string() + "'";
  auto ran = run_confined(script, confinement);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->out, "in\n");
  EXPECT_TRUE(std::filesystem::exists(granted / "a"));
  EXPECT_FALSE(std::filesystem::exists(home.root() / "b"));
}

TEST(ConfinedSpawnTest, IsolatedChildHasANetworkNamespaceOfItsOwn) {
  Confinement isolated;
  isolated.isolate_network = true;
  auto inside = run_confined("readlink /proc/self/ns/net", isolated);
  if (!inside && inside.error().message.starts_with("clone: ")) {
    GTEST_SKIP() << "this system refuses a new network namespace: " << inside.error().message;
  }
  ASSERT_TRUE(inside) << inside.error().message;
  auto outside = run_confined("readlink /proc/self/ns/net", Confinement{});
  ASSERT_TRUE(outside) << outside.error().message;
  EXPECT_FALSE(inside->out.empty());
  EXPECT_NE(inside->out, outside->out);
}

}  // namespace
}  // namespace torvik::platform
