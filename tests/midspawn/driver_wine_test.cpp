// The Medium-integrity creation core on Windows, run under Wine through the
// medium_spawn_driver program.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/wine_session.h"

namespace torvik::testing {
namespace {

class MediumSpawnWineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = wine_skip_reason()) GTEST_SKIP() << *reason;
  }

  WineRun drive(const std::vector<std::string>& driver_args, const std::vector<std::string>& extra_env = {}) {
    return run_under_wine(win64_test_program("medium_spawn_driver"), driver_args, extra_env);
  }
  std::string child() { return wine_path(win64_test_program("wintest_child")); }
};

TEST_F(MediumSpawnWineTest, ArgumentsSurviveTheQuotingRoundTrip) {
  const WineRun run = drive({"--", child(), "args", "C:\\My Dir\\", "next", "a\"b", "", "x y", "a\\\\\"b"});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "[C:\\My Dir\\]\n[next]\n[a\"b]\n[]\n[x y]\n[a\\\\\"b]\n");
}

TEST_F(MediumSpawnWineTest, PairsReplaceTheCallersEnvironment) {
  const WineRun run = drive({"--env", "A=1", "--", child(), "envdump"}, {"JUVO_HOST_MARKER=host"});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("A=1\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("JUVO_HOST_MARKER"), std::string::npos) << run.out;

  const WineRun inherited = drive({"--", child(), "env", "JUVO_HOST_MARKER"}, {"JUVO_HOST_MARKER=host"});
  EXPECT_EQ(inherited.exit_code, 0) << inherited.err;
  EXPECT_EQ(inherited.out, "host\n");
}

TEST_F(MediumSpawnWineTest, OutputErrorAndExitCodeComeBack) {
  const WineRun run = drive({"--", child(), "stderr", "to the error stream"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err_lines(), std::vector<std::string>{"to the error stream"});
  EXPECT_EQ(drive({"--", child(), "exit", "9"}).exit_code, 9);
}

TEST_F(MediumSpawnWineTest, MissingWorkingDirectoryIsReportedWithTheSystemCode) {
  const WineRun run = drive({"--cwd", "C:\\no\\such\\folder", "--", child(), "exit", "0"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err_lines(), std::vector<std::string>{"CreateProcessAsUserW failed (error 267)"});
}

}  // namespace
}  // namespace torvik::testing
