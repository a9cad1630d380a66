// The output pump's Linux stand-in with a recording sink: the watcher's exit
// report, and the abandon path when the exit wait cannot be registered.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "addon/pump.h"
#include "core/spawn.h"
#include "core/utf16.h"
#include "midspawn/recording_sink.h"

namespace torvik::midspawn {
namespace {

constexpr auto kLimit = std::chrono::seconds(30);

MediumSpawnResult start_shell(const std::string& script) {
  MediumSpawnRequest request;
  request.command = u"sh";
  request.args = {u"-c", utf8_to_utf16(script)};
  return create_medium_il_process(request);
}

std::intptr_t failing_registration(ExitWait&, std::uint32_t& error) {
  error = 12;
  return 0;
}

// The wait fires before the registering call has stored its registration:
// the callback runs inside the registration itself, once the child is gone.
std::intptr_t registration_after_the_exit(ExitWait& wait, std::uint32_t&) {
  siginfo_t info{};
  ::waitid(P_PIDFD, static_cast<id_t>(wait.process), &info, WEXITED | WNOWAIT);
  on_process_exit(&wait);
  return 1;
}

// The close is queued by the producer that signals last, while it still
// holds its share: at most two shares have been given back by then.
void expect_close_last(const std::vector<std::string>& log, const std::string& code) {
  ASSERT_FALSE(log.empty());
  const std::string prefix = "close " + code + " released=";
  EXPECT_EQ(log.back().substr(0, prefix.size()), prefix);
  EXPECT_NE(log.back().back(), '3') << log.back();
}

TEST(PumpPosixTest, ReportsOutputThenExitAndCloseWithTheChildsCode) {
  const MediumSpawnResult child = start_shell("printf abc; printf de >&2; exit 5");
  ASSERT_TRUE(child.ok) << child.message;
  RecordingSink sink;
  ASSERT_TRUE(pump_child(child, sink).has_value());
  ASSERT_EQ(sink.wait_released(3, kLimit), 3);
  expect_close_last(sink.log(), "5");
  EXPECT_EQ(sink.output(), "abc");
  EXPECT_EQ(sink.error_output(), "de");
}

TEST(PumpPosixTest, CallbackThatRunsBeforeTheRegistrationIsStoredStillReportsOnce) {
  const MediumSpawnResult child = start_shell("exit 6");
  ASSERT_TRUE(child.ok) << child.message;
  RecordingSink sink;
  ASSERT_TRUE(pump_child(child, sink, registration_after_the_exit).has_value());
  ASSERT_EQ(sink.wait_released(3, kLimit), 3);
  const auto log = sink.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].substr(0, 7), "exit 6 ");
  expect_close_last(log, "6");
}

// The child keeps running with its pipes open: only the stop eventfd can
// end the readers' waits.
TEST(PumpPosixTest, FailedRegistrationStopsTheReadersReleasesEveryShareAndQueuesNothing) {
  const MediumSpawnResult child = start_shell("exec sleep 30");
  ASSERT_TRUE(child.ok) << child.message;
  RecordingSink sink;
  const auto pumped = pump_child(child, sink, failing_registration);
  ASSERT_FALSE(pumped.has_value());
  EXPECT_EQ(pumped.error(), "epoll_ctl failed (error 12)");
  EXPECT_EQ(sink.wait_released(3, kLimit), 3);
  EXPECT_TRUE(sink.log().empty());
  ::kill(static_cast<pid_t>(child.pid), SIGKILL);
  ::waitpid(static_cast<pid_t>(child.pid), nullptr, 0);
}

}  // namespace
}  // namespace torvik::midspawn
