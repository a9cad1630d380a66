#include "console/process_entry.h"

#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/juvo_process.h"
#include "platform/environment.h"

namespace torvik::console {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

TEST(ErrorReportTest, ChainOfCauses) {
  struct Case {
    std::vector<std::string> contexts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "Error: inner\n"},
      {{"outer"}, "Error: outer\n\nCaused by:\n    inner\n"},
      {{"outer", "middle"}, "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n"},
  };
  for (const Case& c : cases) {
    Error e("inner");
    for (auto it = c.contexts.rbegin(); it != c.contexts.rend(); ++it) e.context(*it);
    EXPECT_EQ(format_error_report(e), c.expected);
  }
}

void fault_on_a_thread(std::function<void()> thrower) {
  install_panic_hook();
  std::thread(std::move(thrower)).join();
}

TEST(PanicHookDeathTest, ReportsTheFaultOnOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fault_on_a_thread([] { throw std::runtime_error("boom"); }), ::testing::KilledBySignal(SIGABRT),
              "^PANIC at unknown location: boom\n$");
  EXPECT_EXIT(fault_on_a_thread([] { throw std::string("owned text"); }), ::testing::KilledBySignal(SIGABRT),
              "^PANIC at unknown location: owned text\n$");
  EXPECT_EXIT(fault_on_a_thread([] { throw 42; }), ::testing::KilledBySignal(SIGABRT),
              "^PANIC at unknown location: Unknown panic payload\n$");
}

TEST(PanicHookDeathTest, StackTraceOnlyWhenSwitchedOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::env::set(kBacktraceVariable, "1");
        fault_on_a_thread([] { throw std::runtime_error("traced"); });
      },
      ::testing::KilledBySignal(SIGABRT), "PANIC at unknown location: traced\nBacktrace:\n0: ");
}

class ProcessEntryTest : public ::testing::Test {
 protected:
  testing::JuvoHome juvo;
};

TEST_F(ProcessEntryTest, HelpAndUsageErrorsNeedNoConfiguration) {
  auto help = juvo.run({"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_THAT(help.out, HasSubstr("--question"));
  auto bad = juvo.run({"--no-such-option"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, Not(IsEmpty()));
  auto version = juvo.run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, HasSubstr("0.1.8"));
  // Neither loaded the configuration (which creates the base directory).
  EXPECT_FALSE(fs::exists(juvo.base()));
}

TEST_F(ProcessEntryTest, WorkerMarkerMustBeExactlyOne) {
  // A worker ignores its arguments and ends with its input.
  auto worker = juvo.run({"--no-such-option"}, {"TORVIK_SANDBOX_WORKER=1"});
  EXPECT_EQ(worker.status, 0) << worker.err;
  EXPECT_EQ(worker.out, "");
  for (const char* value : {"true", "01", " 1", ""}) {
    auto normal = juvo.run({"--no-such-option"}, {std::string("TORVIK_SANDBOX_WORKER=") + value});
    EXPECT_EQ(normal.status, 2) << "value '" << value << "'";
  }
}

TEST_F(ProcessEntryTest, WindowAppFlagsWinOverSubcommands) {
  juvo.write_config("http://127.0.0.1:9/v1");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--gui", "mcp", "list"}, {"--gui", "--gui-floating"}, {"--gui-floating"}}) {
    // Without a display the window app cannot start.
    auto outcome = juvo.run(args, {"JUVO_LOG=off", "DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err, HasSubstr("Error: 运行窗口应用失败"));
  }
}

}  // namespace
}  // namespace torvik::console
