// lowgate.exe under Wine. Wine accepts restricted tokens, integrity levels
// and job limits without enforcing them, so these cases check the
// launcher's own behaviour: streams, arguments, messages, exit statuses,
// the time limit and the job's end of the child's descendants.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/wine_session.h"

namespace torvik::testing {
namespace {

std::vector<std::string> usage_lines() {
  return {
      "Usage: lowgate.exe [options] -- <command> [args...]",
      "",
      "Options:",
      "  --low-il              Set Low Integrity Level on child process",
      "  --restricted-token    Create Restricted Token (strip admin SIDs)",
      "  --job-object          Assign child process to a Job Object",
      "  --max-processes=N     Max child processes in Job Object (default: 64)",
      "  --writable-dir=DIR    Grant Low IL write access to DIR (repeatable)",
      "  --timeout=SECONDS     Execution timeout in seconds (0 = infinite)",
      "  --verbose             Print debug info to stderr",
      "  --help                Show this help message",
      "",
      "Example:",
      "  lowgate.exe --low-il --restricted-token --job-object -- powershell.exe -Command \"Get-Date\"",
  };
}

std::vector<std::string> with_usage(std::vector<std::string> lines) {
  const auto usage = usage_lines();
  lines.insert(lines.end(), usage.begin(), usage.end());
  return lines;
}

class LowgateWineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = wine_skip_reason()) GTEST_SKIP() << *reason;
  }

  // lowgate.exe <options> -- wintest_child.exe <child_args>
  WineRun launch(std::vector<std::string> options, const std::vector<std::string>& child_args) {
    options.push_back("--");
    options.push_back(child());
    options.insert(options.end(), child_args.begin(), child_args.end());
    return lowgate(options);
  }
  WineRun lowgate(const std::vector<std::string>& args) {
    return run_under_wine(win64_file("lowgate/lowgate.exe"), args);
  }
  std::string child() { return wine_path(win64_test_program("wintest_child")); }
};

TEST_F(LowgateWineTest, ExitStatusIsTheChilds) {
  const WineRun run = launch({}, {"exit", "3"});
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_EQ(run.err_lines(), std::vector<std::string>{});
}

TEST_F(LowgateWineTest, HelpUnknownOptionAndNoCommandPrintTheirTexts) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{"-h"}, usage_lines()},
      {{"-x", "--", "cmd"}, with_usage({"[lowgate] Unknown option: -x"})},
      {{}, with_usage({"[lowgate] Error: No command specified after '--'"})},
  };
  for (const auto& c : cases) {
    const WineRun run = lowgate(c.args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err_lines(), c.lines);
  }
}

TEST_F(LowgateWineTest, ChildUsesTheLaunchersOwnStreams) {
  const WineRun bytes = launch({}, {"bytes", "200000"});
  EXPECT_EQ(bytes.exit_code, 0);
  ASSERT_EQ(bytes.out.size(), 200000u);
  for (std::size_t i = 0; i < bytes.out.size(); ++i) {
    ASSERT_EQ(bytes.out[i], static_cast<char>('a' + i % 26)) << "at byte " << i;
  }

  const WineRun err = launch({}, {"stderr", "a line on the error stream"});
  EXPECT_EQ(err.exit_code, 0);
  EXPECT_EQ(err.err_lines(), std::vector<std::string>{"a line on the error stream"});
}

TEST_F(LowgateWineTest, ArgumentsReachTheChildUnchanged) {
  const WineRun run = launch({}, {"args", "C:\\My Dir\\", "next", "a\"b", "", "x y"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "[C:\\My Dir\\]\n[next]\n[a\"b]\n[]\n[x y]\n");
}

TEST_F(LowgateWineTest, TimeLimitEndsTheChild) {
  const WineRun run = launch({"--timeout=1"}, {"sleep", "20000"});
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err_lines(),
            std::vector<std::string>{"[lowgate] Child process timed out after 1 seconds, terminating"});
}

TEST_F(LowgateWineTest, JobEndsADescendantHoldingTheOutput) {
  // The grandchild sleeps 90 s holding the output; the run's streams end
  // within the 30 s given after the launcher's end only because the job ends
  // it with the launcher.
  const WineRun run = launch({"--job-object"}, {"grandchild", "90000"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.streams_ended);
}

TEST_F(LowgateWineTest, WritableDirThatIsAFileWarnsAndTheChildRuns) {
  const std::string file = child();
  const WineRun run = launch({"--writable-dir=" + file}, {"exit", "0"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err_lines(),
            (std::vector<std::string>{"[lowgate] GrantLowIntegrityWrite: not a directory: " + file,
                                      "[lowgate] Warning: Failed to grant Low IL write to: " + file}));
}

TEST_F(LowgateWineTest, VerboseAndAllReductionsGiveTheChildsStatus) {
  const WineRun run = launch({"--verbose", "--low-il", "--restricted-token", "--job-object"}, {"exit", "4"});
  EXPECT_EQ(run.exit_code, 4) << run.err;
  const std::vector<std::string> lines = run.err_lines();
  ASSERT_EQ(lines.size(), 8u) << run.err;
  EXPECT_EQ(lines[0], "[lowgate] Command: " + child() + " exit 4");
  EXPECT_EQ(lines[1], "[lowgate] Options: lowIL=1 restrictedToken=1 jobObject=1 maxProc=64 timeout=0");
  EXPECT_EQ(lines[2], "[lowgate] Writable dirs: 0");
  EXPECT_EQ(lines[3], "[lowgate] Created restricted token (admin SIDs deny-only, privileges stripped)");
  EXPECT_EQ(lines[4], "[lowgate] Set token to Low Integrity Level");
  EXPECT_EQ(lines[5], "[lowgate] Assigned process to Job Object (maxProc=64)");
  EXPECT_TRUE(lines[6].starts_with("[lowgate] Child process started (PID=")) << lines[6];
  EXPECT_EQ(lines[7], "[lowgate] Child process exited with code 4");
}

TEST_F(LowgateWineTest, MissingProgramFallsBackOnlyWithoutReductions) {
  const WineRun reduced = lowgate({"--low-il", "--", "no-such-program.exe"});
  EXPECT_EQ(reduced.exit_code, 1);
  EXPECT_EQ(reduced.err_lines(), std::vector<std::string>{"[lowgate] CreateProcessAsUser failed: 2"});

  const WineRun plain = lowgate({"--", "no-such-program.exe"});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(plain.err_lines(), (std::vector<std::string>{
                                   "[lowgate] CreateProcessAsUser failed: 2",
                                   "[lowgate] Falling back to CreateProcessW (no privilege reduction)",
                                   "[lowgate] CreateProcessW also failed: 2",
                               }));
}

}  // namespace
}  // namespace torvik::testing
