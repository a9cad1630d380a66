// The add-on's output pump on Windows, run under Wine through
// midspawn_pump_driver (a recording sink in place of the thread-safe
// function), and the add-on itself loaded by a stand-in Node.js host.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/wine_session.h"

namespace torvik::testing {
namespace {

// One line of the driver's event log: "stdout 65536", "exit 0 released=2".
struct Event {
  std::string kind;
  long value = 0;
  int released = -1;  // shares released before the event was queued
};

std::vector<Event> events_of(const WineRun& run) {
  std::vector<Event> events;
  for (const auto& line : run.err_lines()) {
    std::istringstream words(line);
    Event event;
    words >> event.kind >> event.value;
    std::string released;
    if (words >> released && released.starts_with("released="))
      event.released = std::stoi(released.substr(9));
    if (event.kind == "stdout" || event.kind == "stderr" || event.kind == "exit" || event.kind == "close") {
      events.push_back(event);
    }
  }
  return events;
}

std::vector<std::string> kinds_of(const std::vector<Event>& events) {
  std::vector<std::string> kinds;
  for (const auto& event : events) kinds.push_back(event.kind);
  return kinds;
}

bool has_line(const WineRun& run, const std::string& wanted) {
  for (const auto& line : run.err_lines()) {
    if (line == wanted) return true;
  }
  return false;
}

class MidspawnPumpWineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = wine_skip_reason()) GTEST_SKIP() << *reason;
  }

  WineRun drive(const std::string& mode, const std::vector<std::string>& child_args) {
    std::vector<std::string> args = {mode, "--", wine_path(win64_test_program("wintest_child"))};
    args.insert(args.end(), child_args.begin(), child_args.end());
    WineRun run = run_under_wine(win64_test_program("midspawn_pump_driver"), args);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run;
  }
};

TEST_F(MidspawnPumpWineTest, SilentChildGivesExitThenCloseAndReleasesEveryShare) {
  const WineRun run = drive("run", {"exit", "0"});
  const auto events = events_of(run);
  ASSERT_EQ(kinds_of(events), (std::vector<std::string>{"exit", "close"})) << run.err;
  EXPECT_EQ(events[0].value, 0);
  EXPECT_EQ(events[1].value, 0);
  EXPECT_TRUE(has_line(run, "released 3")) << run.err;
  EXPECT_EQ(run.out, "");
}

TEST_F(MidspawnPumpWineTest, OutputArrivesInOrderInBoundedChunksBeforeTheClose) {
  const WineRun run = drive("run", {"bytes", "200000"});
  const auto events = events_of(run);
  ASSERT_FALSE(events.empty()) << run.err;
  EXPECT_EQ(events.back().kind, "close");
  EXPECT_EQ(events.back().value, 0);
  long total = 0;
  int exits = 0;
  for (const auto& event : events) {
    if (event.kind == "stdout") {
      EXPECT_GE(event.value, 1);
      EXPECT_LE(event.value, 65536);
      total += event.value;
    }
    if (event.kind == "exit") ++exits;
  }
  EXPECT_EQ(total, 200000);
  EXPECT_EQ(exits, 1);
  std::string expected(200000, '\0');
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>('a' + i % 26);
  EXPECT_TRUE(run.out == expected) << "the chunks' bytes differ from what the child wrote";
}

TEST_F(MidspawnPumpWineTest, StandardErrorArrivesApart) {
  const WineRun run = drive("run", {"stderr", "apart"});
  const auto events = events_of(run);
  ASSERT_EQ(kinds_of(events).size(), 3u) << run.err;
  EXPECT_EQ(events.back().kind, "close");
  EXPECT_TRUE(has_line(run, "stderr 6")) << run.err;
  EXPECT_EQ(run.out, "");
}

// The grandchild keeps both pipes open for three seconds after the child has
// ended: the exit is queued while neither reader has finished, and the close
// only once both have.
TEST_F(MidspawnPumpWineTest, ExitComesWithTheChildAndCloseWithTheGrandchild) {
  const WineRun run = drive("run", {"grandchild", "3000"});
  const auto events = events_of(run);
  ASSERT_EQ(kinds_of(events), (std::vector<std::string>{"exit", "close"})) << run.err;
  EXPECT_EQ(events[0].value, 0);
  EXPECT_EQ(events[0].released, 0);
  EXPECT_EQ(events[1].value, 0);
  EXPECT_LE(events[1].released, 2);  // queued while its producer held its share
}

// The readers are blocked in ReadFile on a child that keeps running: the
// abandoned start must cancel them, and each gives back its share.
TEST_F(MidspawnPumpWineTest, FailedRegistrationStopsTheReadersAndQueuesNoClose) {
  const WineRun run = drive("fail-registration", {"sleep", "20000"});
  EXPECT_TRUE(has_line(run, "error RegisterWaitForSingleObject failed")) << run.err;
  EXPECT_TRUE(has_line(run, "released 3")) << run.err;
  EXPECT_TRUE(events_of(run).empty()) << run.err;
}

TEST_F(MidspawnPumpWineTest, KilledChildEndsWithExitCodeOne) {
  const WineRun run = drive("kill", {"ready", "20000"});
  EXPECT_TRUE(has_line(run, "killed true")) << run.err;
  const auto events = events_of(run);
  ASSERT_EQ(kinds_of(events), (std::vector<std::string>{"stdout", "exit", "close"})) << run.err;
  EXPECT_EQ(events[1].value, 1);
  EXPECT_EQ(events[2].value, 1);
  EXPECT_EQ(run.out, "ready\n");
}

// Wine's token says the process is elevated.
TEST_F(MidspawnPumpWineTest, WinesTokenIsElevated) {
  const WineRun run = run_under_wine(win64_test_program("midspawn_pump_driver"), {"elevated"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err_lines(), std::vector<std::string>{"elevated true"});
}

TEST_F(MidspawnPumpWineTest, StandInHostLoadsTheAddonAndReceivesItsRegistration) {
  const WineRun run = run_under_wine(win64_test_program("napi_stand_in_host"),
                                     {wine_path(win64_file("midspawn/midspawn.node"))});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> lines;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "api version 8",
                       "created spawnMediumIL",
                       "set spawnMediumIL",
                       "created isElevated",
                       "set isElevated",
                       "created killProcess",
                       "set killProcess",
                       "registration returned the exports",
                   }));
}

}  // namespace
}  // namespace torvik::testing
