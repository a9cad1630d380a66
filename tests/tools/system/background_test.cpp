// Background sessions and the tools that read and end them, with real
// children: the line cap, error words, status changes, the bash_output
// options and formats, and kill_bash taking the whole process group.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_home.h"
#include "system_test_support.h"
#include "tools/system/background_shells.h"
#include "tools/system/bash_output_tool.h"
#include "tools/system/shell_tool.h"

namespace torvik::tools::system {
namespace {

using json::Json;
using testing::eventually;
using testing::process_running;
using torvik::testing::LogCapture;

class BackgroundTest : public ::testing::Test {
 protected:
  // Starts `command` in the background and returns its session id.
  std::string start(const std::string& command) {
    auto result = shell_.execute(Json{{"command", command}, {"run_in_background", true}}, {});
    EXPECT_TRUE(result && result->success);
    return (*result->metadata)["session_id"];
  }

  std::shared_ptr<BackgroundShell> session(const std::string& id) {
    auto& registry = background_shells();
    std::shared_lock lock(registry.mutex);
    auto it = registry.shells.find(id);
    return it == registry.shells.end() ? nullptr : it->second;
  }

  BackgroundShellStatus status(const std::shared_ptr<BackgroundShell>& s) {
    std::shared_lock lock(s->status->mutex);
    return s->status->value;
  }

  // Waits until the session has ended and both pumps have read everything
  // the command wrote (`stdout_count` lines on standard output).
  std::shared_ptr<BackgroundShell> finished(const std::string& id, std::size_t stdout_count = 0,
                                            std::size_t stderr_count = 0) {
    auto s = session(id);
    EXPECT_TRUE(s);
    EXPECT_TRUE(eventually([&] {
      std::shared_lock a(s->total_lines->mutex);
      std::shared_lock b(s->stderr_lines->mutex);
      return status(s) != BackgroundShellStatus::Running && s->total_lines->value >= stdout_count &&
             s->stderr_lines->lines.size() >= stderr_count;
    }));
    return s;
  }

  Json output(Json params) {
    auto result = bash_output_.execute(params, {});
    EXPECT_TRUE(result);
    return *result->metadata;
  }

  torvik::testing::TempHome home_;
  ShellTool shell_{home_.work()};
  BashOutputTool bash_output_;
  KillBashTool kill_bash_;
};

TEST_F(BackgroundTest, LinesBeyondTheCapDropTheOldestFiveThousand) {
  auto id = start("seq 1 12000");
  auto s = finished(id, 12000);
  {
    std::shared_lock lock(s->stdout_lines->mutex);
    ASSERT_EQ(s->stdout_lines->lines.size(), 7000u);
    EXPECT_EQ(s->stdout_lines->lines.front(), "5001");
    EXPECT_EQ(s->stdout_lines->lines.back(), "12000");
  }
  Json report = output(Json{{"bash_id", id}});
  EXPECT_EQ(report["status"], "Completed");
  EXPECT_EQ(report["total_lines_produced"], 12000);
  EXPECT_EQ(report["lines_returned"], 7000);
  EXPECT_EQ(report["has_more_output"], true);
}

TEST_F(BackgroundTest, AppendCappedKeepsAtMostTenThousand) {
  std::deque<std::string> lines;
  for (int i = 1; i <= 10000; ++i) append_capped(lines, std::to_string(i));
  EXPECT_EQ(lines.size(), 10000u);
  append_capped(lines, "10001");
  EXPECT_EQ(lines.size(), 5001u);
  EXPECT_EQ(lines.front(), "5001");
}

TEST_F(BackgroundTest, ErrorWordsAreLoggedAndTheStatusFollowsTheExitCode) {
  LogCapture logs;
  auto id = start("echo 'Fatal: boom' >&2; echo fine >&2; exit 0");
  auto s = finished(id, 0, 2);
  EXPECT_EQ(status(s), BackgroundShellStatus::Completed);
  EXPECT_TRUE(eventually([&] {
    return logs.has(log::Level::Warn, "Background session " + id + " has error output in stderr");
  }));
  EXPECT_EQ(logs.count(log::Level::Warn, "Background session " + id + " stderr: Fatal: boom"), 1u);
  EXPECT_EQ(logs.count(log::Level::Warn, "stderr: fine"), 0u);
  EXPECT_TRUE(logs.has(log::Level::Info, "✅ Background session " + id + " completed successfully"));
}

TEST_F(BackgroundTest, AFailedSessionLogsTheFirstFiveErrorLines) {
  LogCapture logs;
  auto id = start("for i in 1 2 3 4 5 6 7 8; do echo err$i >&2; done; exit 3");
  auto s = finished(id, 0, 8);
  EXPECT_EQ(status(s), BackgroundShellStatus::Failed);
  // The monitor may see the exit before the pump has read every line; the
  // preview holds what had arrived, oldest first, at most five lines.
  bool logged = false;
  for (const auto& line : logs.lines()) {
    if (line.level != log::Level::Error) continue;
    std::string head = "❌ Background session " + id +
                       " failed\n  Command: for i in 1 2 3 4 5 6 7 8; do echo err$i >&2; "
                       "done; exit 3\n  Exit code: 3\n  Error preview: ";
    if (!line.message.starts_with(head)) continue;
    std::string preview = line.message.substr(head.size());
    EXPECT_TRUE(std::string("err1\nerr2\nerr3\nerr4\nerr5").starts_with(preview) ||
                preview == "(no error output)")
        << preview;
    logged = true;
  }
  EXPECT_TRUE(logged);

  Json report = output(Json{{"bash_id", id}, {"format", "summary"}});
  EXPECT_EQ(report["is_failed"], true);
  EXPECT_EQ(report["error_summary"], "Process failed with 8 error lines");
}

TEST_F(BackgroundTest, FollowTakesLinesOnlyOnce) {
  auto id = start("echo one; echo two");
  finished(id, 2);
  Json first = output(Json{{"bash_id", id}, {"follow", true}});
  EXPECT_EQ(first["stdout"], Json::array({"one", "two"}));
  Json second = output(Json{{"bash_id", id}, {"follow", true}});
  EXPECT_EQ(second["lines_returned"], 0);
  EXPECT_EQ(second["has_more_output"], false);
  EXPECT_EQ(second["total_lines_produced"], 2);  // counts lines that follow took away
}

TEST_F(BackgroundTest, TailComesBeforeTheFilter) {
  LogCapture logs;
  auto id = start("echo MATCH; seq 2 100");
  finished(id, 100);
  Json tailed = output(Json{{"bash_id", id}, {"tail", 3}, {"filter", "MATCH"}});
  EXPECT_EQ(tailed["lines_returned"], 0);
  EXPECT_EQ(tailed["filter_applied"], true);
  EXPECT_EQ(tailed["tail_applied"], true);

  Json filtered = output(Json{{"bash_id", id}, {"filter", "^(MATCH|99)$"}});
  EXPECT_EQ(filtered["stdout"], Json::array({"MATCH", "99"}));

  Json none = output(Json{{"bash_id", id}, {"tail", 0}});
  EXPECT_EQ(none["lines_returned"], 0);
  EXPECT_EQ(none["tail_applied"], true);

  Json bad = output(Json{{"bash_id", id}, {"filter", "(unclosed"}, {"tail", 2.5}});
  EXPECT_EQ(bad["lines_returned"], 100);
  EXPECT_EQ(bad["filter_applied"], true);
  EXPECT_EQ(bad["tail_applied"], false);  // a fraction is no tail
  EXPECT_TRUE(logs.has(log::Level::Warn, "Invalid regex filter '(unclosed': "));
}

TEST_F(BackgroundTest, FormatsAndDisplayTexts) {
  auto id = start("echo e1 >&2; echo e2 >&2");
  finished(id, 0, 2);
  auto lines_only = bash_output_.execute(Json{{"bash_id", id}, {"format", "lines_only"}}, {});
  ASSERT_TRUE(lines_only);
  EXPECT_EQ(lines_only->content, "[STDERR] e1\n[STDERR] e2");
  EXPECT_EQ(lines_only->display_content,
            "⚠️ Background session " + id +
                " has errors (status: Completed)\nRetrieved 2 lines (stderr: 2 lines)");
  EXPECT_TRUE(lines_only->success);

  auto summary = bash_output_.execute(Json{{"bash_id", id}, {"format", "summary"}}, {});
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->content.find(' '), std::string::npos);  // compact
  Json parsed = Json::parse(summary->content);
  EXPECT_EQ(parsed.size(), 9u);
  EXPECT_FALSE(parsed.contains("stdout"));

  auto unknown = bash_output_.execute(Json{{"bash_id", id}, {"format", "weird"}}, {});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->content, unknown->metadata->dump(2));
  EXPECT_EQ((*unknown->metadata)["error_summary"], "Process has errors with 2 error lines");
}

TEST_F(BackgroundTest, AFailureWithoutErrorOutput) {
  auto id = start("exit 1");
  finished(id);
  auto result = bash_output_.execute(Json{{"bash_id", id}}, {});
  ASSERT_TRUE(result);
  Json report = *result->metadata;
  EXPECT_EQ(report["is_failed"], true);
  EXPECT_EQ(report["has_errors"], false);
  EXPECT_EQ(report["error_summary"], "Process failed with 0 error lines");
  EXPECT_EQ(result->display_content, "❌ Background session " + id +
                                         " FAILED (status: Failed)\nRetrieved 0 lines (stderr: 0 lines)\nUse "
                                         "format='lines_only' to see full output");

  auto ok = start("echo fine");
  finished(ok, 1);
  auto good = bash_output_.execute(Json{{"bash_id", ok}}, {});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->display_content, "✅ Retrieved 1 lines from session " + ok + " (status: Completed)");
  EXPECT_TRUE((*good->metadata)["error_summary"].is_null());
}

TEST_F(BackgroundTest, UndecodableOutputKeepsTheStreamDraining) {
  auto id = start("printf 'a\\377\\r\\nb\\n'; echo c");
  finished(id, 3);
  Json report = output(Json{{"bash_id", id}});
  EXPECT_EQ(report["stdout"], Json::array({"a\uFFFD", "b", "c"}));
}

TEST_F(BackgroundTest, KillBashEndsTheWholeGroupAndForgetsTheSession) {
  LogCapture logs;
  auto id = start("sleep 300 & echo $!; wait");
  auto s = session(id);
  ASSERT_TRUE(eventually([&] {
    std::shared_lock lock(s->stdout_lines->mutex);
    return !s->stdout_lines->lines.empty();
  }));
  std::uint32_t sleeper = 0;
  {
    std::shared_lock lock(s->stdout_lines->mutex);
    sleeper = static_cast<std::uint32_t>(std::stoul(s->stdout_lines->lines.front()));
  }
  ASSERT_TRUE(process_running(sleeper));

  EXPECT_EQ(kill_bash_.confirmation_prompt(Json{{"shell_id", id}}), "Kill background shell " + id);
  EXPECT_FALSE(kill_bash_.confirmation_prompt(Json{{"shell_id", 5}}));
  auto killed = kill_bash_.execute(Json{{"shell_id", id}}, {});
  ASSERT_TRUE(killed);
  EXPECT_TRUE(killed->success);
  EXPECT_EQ(killed->content, "Successfully killed shell session: " + id);
  EXPECT_EQ(status(s), BackgroundShellStatus::Killed);
  EXPECT_TRUE(eventually([&] { return !process_running(sleeper); }));
  EXPECT_TRUE(logs.has(log::Level::Info, "Successfully killed process for session " + id));

  auto again = kill_bash_.execute(Json{{"shell_id", id}}, {});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->success);
  EXPECT_EQ(again->display_content, "Error: Failed to kill session: Session not found: " + id);
  auto read = bash_output_.execute(Json{{"bash_id", id}}, {});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->display_content, "Error: Failed to get output: Session not found: " + id);
}

TEST_F(BackgroundTest, KillingAnEndedSessionWarnsAndStillSucceeds) {
  LogCapture logs;
  auto id = start("true");
  auto s = finished(id);
  EXPECT_EQ(status(s), BackgroundShellStatus::Completed);
  auto killed = kill_bash_.execute(Json{{"shell_id", id}}, {});
  ASSERT_TRUE(killed);
  EXPECT_TRUE(killed->success);
  EXPECT_EQ(status(s), BackgroundShellStatus::Killed);
  EXPECT_TRUE(logs.has(log::Level::Warn, "Failed to kill process (may have already exited): "));
}

TEST_F(BackgroundTest, LongLinesAreStoredWholeAndCountedOnce) {
  auto id = start(
      "head -c 200000 /dev/zero | tr '\\0' x; printf '\\nend\\n'; head -c 70000 /dev/zero | tr '\\0' y");
  finished(id, 3);
  Json report = output(Json{{"bash_id", id}});
  EXPECT_EQ(report["stdout"], Json::array({std::string(200000, 'x'), "end", std::string(70000, 'y')}));
  EXPECT_EQ(report["total_lines_produced"], 3);
}

// The number of descriptors this process holds.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(BackgroundTest, FinishedSessionsLeaveNoZombiesOrDescriptors) {
  const std::size_t before = open_descriptors();
  std::vector<std::pair<std::string, std::uint32_t>> sessions;
  for (int i = 0; i < 20; ++i) {
    auto id = start("echo " + std::to_string(i));
    auto s = session(id);
    ASSERT_TRUE(s && s->pid);
    sessions.emplace_back(id, *s->pid);
  }
  for (const auto& [id, pid] : sessions) {
    finished(id, 1);
    EXPECT_TRUE(eventually([&] { return testing::process_state(pid) == 0; })) << "not reaped: " << pid;
  }
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; }));
  // The records and their output stay.
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    Json report = output(Json{{"bash_id", sessions[i].first}});
    EXPECT_EQ(report["status"], "Completed");
    EXPECT_EQ(report["stdout"], Json::array({std::to_string(i)}));
  }
  for (const auto& [id, pid] : sessions) (void)kill_bash_.execute(Json{{"shell_id", id}}, {});
}

TEST_F(BackgroundTest, AChildStaysUnreapedWhileItsGroupHoldsTheOutput) {
  // The command's own process ends at once, but a member of its group still
  // holds the output open: the group must stay reachable for kill_bash.
  auto id = start("sleep 300 & echo $!");
  auto s = finished(id, 1);
  std::uint32_t sleeper = 0;
  {
    std::shared_lock lock(s->stdout_lines->mutex);
    sleeper = static_cast<std::uint32_t>(std::stoul(s->stdout_lines->lines.front()));
  }
  EXPECT_TRUE(testing::process_is_zombie(*s->pid));
  auto killed = kill_bash_.execute(Json{{"shell_id", id}}, {});
  ASSERT_TRUE(killed);
  EXPECT_TRUE(eventually([&] { return !process_running(sleeper); }));
  EXPECT_TRUE(eventually([&] { return testing::process_state(*s->pid) == 0; }));
}

TEST_F(BackgroundTest, ParameterChecks) {
  EXPECT_EQ(bash_output_.name(), "bash_output");
  EXPECT_EQ(kill_bash_.name(), "kill_bash");
  EXPECT_EQ(bash_output_.parameters()["properties"]["format"]["enum"],
            Json::array({"full", "lines_only", "summary"}));
  EXPECT_EQ(kill_bash_.parameters()["required"], Json::array({"shell_id"}));

  auto missing = bash_output_.validate_params(Json{{"bash_id", 1}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Missing required parameter 'bash_id'");
  auto no_id = bash_output_.execute(Json::object(), {});
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "Missing bash_id");
  auto kill_missing = kill_bash_.validate_params(Json::object());
  ASSERT_FALSE(kill_missing);
  EXPECT_EQ(kill_missing.error().message(), "Missing required parameter 'shell_id'");
  auto kill_no_id = kill_bash_.execute(Json{{"shell_id", 5}}, {});
  ASSERT_FALSE(kill_no_id);
  EXPECT_EQ(kill_no_id.error().message(), "Missing shell_id");
}

}  // namespace
}  // namespace torvik::tools::system
