// The child-process facility with real children: exit codes and signals,
// pipes both ways, explicit environment and directory, start failures,
// group kills that reach grandchildren, and children that end with the
// process that started them.

#include "platform/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/environment.h"
#include "support/temp_home.h"
#include "system_test_support.h"

namespace torvik::platform {
namespace {

using tools::system::testing::eventually;
using tools::system::testing::process_is_zombie;
using tools::system::testing::process_running;
using tools::system::testing::slurp;

SpawnOptions sh(std::string script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

std::string read_all(std::optional<PipeReader> pipe) {
  std::string out;
  EXPECT_TRUE(pipe.has_value());
  EXPECT_TRUE(pipe->read_to_end(out));
  return out;
}

TEST(ChildProcessTest, ExitCodesAndSignalsAreReported) {
  struct Case {
    std::string script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  for (const Case& c :
       {Case{"exit 0", 0, {}}, Case{"exit 3", 3, {}}, Case{"exit 255", 255, {}}, Case{"kill -9 $$", {}, 9}}) {
    auto child = ChildProcess::spawn(sh(c.script));
    ASSERT_TRUE(child) << child.error().message;
    auto waited = child->wait();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->kind, WaitResult::Kind::Exited) << c.script;
    EXPECT_EQ(waited->status.code, c.code) << c.script;
    EXPECT_EQ(waited->status.signal, c.signal) << c.script;
    // The status is kept once reaped.
    auto again = child->try_wait();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->code, c.code);
  }
}

TEST(ChildProcessTest, PipesCarryInputOutputAndErrorSeparately) {
  auto child = ChildProcess::spawn(sh("read line; echo \"got $line\"; echo oops >&2"));
  ASSERT_TRUE(child);
  auto in = child->take_stdin();
  ASSERT_TRUE(in);
  ASSERT_TRUE(in->write_all("hello\n"));
  in->close();
  EXPECT_EQ(read_all(child->take_stdout()), "got hello\n");
  EXPECT_EQ(read_all(child->take_stderr()), "oops\n");
  EXPECT_FALSE(child->take_stdout().has_value());  // taken once
  auto waited = child->wait();
  ASSERT_TRUE(waited);
  EXPECT_TRUE(waited->status.success());
}

TEST(ChildProcessTest, WritingToAChildThatClosedItsInputIsAnErrorNotASignal) {
  auto child = ChildProcess::spawn(sh("exec 0<&-; exit 0"));
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait());
  auto in = child->take_stdin();
  ASSERT_TRUE(in);
  std::string big(1 << 20, 'x');
  auto written = in->write_all(big);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("Broken pipe"), std::string::npos);
}

TEST(ChildProcessTest, ReadLineSplitsAtLineFeedsAndKeepsAnUnterminatedLastLine) {
  auto child = ChildProcess::spawn(sh("printf 'a\\r\\nb\\n\\nlast'"));
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  std::vector<std::string> lines;
  std::string line;
  while (true) {
    auto got = out->read_line(line);
    ASSERT_TRUE(got);
    if (!*got) break;
    lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"a\r", "b", "", "last"}));
}

TEST(ChildProcessTest, ReadLineCutsOverlongLinesIntoPiecesAtCharacterStarts) {
  // Output without line feeds must not pile up: it comes in pieces of at
  // most kMaxLineBytes, never splitting a UTF-8 character.
  const std::size_t max = PipeReader::kMaxLineBytes;
  struct Case {
    std::string script;
    std::string expected;             // the whole output, line feeds removed
    std::vector<std::size_t> pieces;  // the sizes read_line returns
  };
  std::string two_byte;
  for (int i = 0; i < 40000; ++i) two_byte += "\xC3\xA9";  // "é"
  const Case cases[] = {
      // 200,000 ASCII bytes, then a short line.
      {"head -c 200000 /dev/zero | tr '\\0' x; printf '\\nend\\n'",
       std::string(200000, 'x') + "end",
       {max, max, max, 200000 - 3 * max, 3}},
      // "a" and 40,000 two-byte characters: byte 65,536 falls inside one, so
      // the first piece stops a byte short.
      {"printf a; yes \xC3\xA9 | head -n 40000 | tr -d '\\n'; printf '\\nend'",
       "a" + two_byte + "end",
       {max - 1, 80001 - (max - 1), 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = ChildProcess::spawn(sh(c.script));
    ASSERT_TRUE(child);
    auto out = child->take_stdout();
    std::string joined, line;
    std::vector<std::size_t> sizes;
    while (true) {
      auto got = out->read_line(line);
      ASSERT_TRUE(got);
      if (!*got) break;
      sizes.push_back(line.size());
      joined += line;
      // Each piece starts at a character: never at a continuation byte.
      if (!line.empty()) {
        EXPECT_NE(static_cast<unsigned char>(line[0]) & 0xC0, 0x80);
      }
    }
    EXPECT_EQ(sizes, c.pieces);
    EXPECT_EQ(joined, c.expected);
  }
}

TEST(ChildProcessTest, EnvironmentAndDirectoryAreTheOnesGiven) {
  testing::TempHome home;
  env::set("JUVO_PROCESS_TEST_VAR", "from-map");
  auto child = ChildProcess::spawn(sh("echo \"$JUVO_PROCESS_TEST_VAR\"; pwd"));
  ASSERT_TRUE(child);
  EXPECT_EQ(read_all(child->take_stdout()),
            "from-map\n" + std::filesystem::canonical(home.work()).string() + "\n");

  SpawnOptions explicit_env = sh("echo \"[$JUVO_PROCESS_TEST_VAR][$ONLY]\"; pwd");
  explicit_env.environment = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  explicit_env.cwd = home.home();
  auto second = ChildProcess::spawn(explicit_env);
  ASSERT_TRUE(second);
  EXPECT_EQ(read_all(second->take_stdout()),
            "[][this]\n" + std::filesystem::canonical(home.home()).string() + "\n");
}

TEST(ChildProcessTest, ProgramsAreFoundInThePathOfTheChildEnvironment) {
  SpawnOptions o;
  o.program = "echo";
  o.args = {"found"};
  o.environment = std::vector<std::string>{"PATH=/nonexistent:/bin:/usr/bin"};
  auto child = ChildProcess::spawn(o);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(read_all(child->take_stdout()), "found\n");

  o.environment = std::vector<std::string>{"PATH=/nonexistent"};
  auto missing = ChildProcess::spawn(o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(os_error_kind_name(missing.error().code), "NotFound");
}

TEST(ChildProcessTest, StartFailuresCarryTheOsError) {
  SpawnOptions missing;
  missing.program = "/nonexistent/program";
  auto a = ChildProcess::spawn(missing);
  ASSERT_FALSE(a);
  EXPECT_EQ(os_error_kind_name(a.error().code), "NotFound");
  EXPECT_NE(a.error().message.find("(os error 2)"), std::string::npos);

  // A NUL byte would cut the command short: refused instead.
  SpawnOptions nul = sh(std::string("echo safe\0; rm -rf /tmp/never", 30));
  auto b = ChildProcess::spawn(nul);
  ASSERT_FALSE(b);
  EXPECT_EQ(os_error_kind_name(b.error().code), "InvalidInput");
}

TEST(ChildProcessTest, WaitStopsAtTheDeadlineAndAtAnAbort) {
  auto child = ChildProcess::spawn(sh("sleep 30"));
  ASSERT_TRUE(child);
  auto timed = child->wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->kind, WaitResult::Kind::TimedOut);
  int asked = 0;
  auto aborted = child->wait(std::nullopt, [&] { return ++asked >= 2; });
  ASSERT_TRUE(aborted);
  EXPECT_EQ(aborted->kind, WaitResult::Kind::Aborted);
  ASSERT_TRUE(child->kill_tree());
  auto ended = child->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status.signal, 9);
}

TEST(ChildProcessTest, KillTreeReachesASleepingGrandchild) {
  testing::TempHome home;
  auto pidfile = home.root() / "grandchild.pid";
  auto child = ChildProcess::spawn(sh("sleep 300 & echo $! > '" + pidfile.string() + "'; wait"));
  ASSERT_TRUE(child);
  ASSERT_TRUE(eventually([&] { return !slurp(pidfile).empty() && slurp(pidfile).back() == '\n'; }));
  auto grandchild = static_cast<std::uint32_t>(std::stoul(slurp(pidfile)));
  ASSERT_TRUE(process_running(grandchild));
  ASSERT_TRUE(child->kill_tree());
  ASSERT_TRUE(child->wait());
  EXPECT_TRUE(eventually([&] { return !process_running(grandchild); }));
}

TEST(ChildProcessTest, DroppingARunningChildKillsItsGroup) {
  testing::TempHome home;
  auto pidfile = home.root() / "grandchild.pid";
  std::uint32_t leader = 0;
  {
    auto child = ChildProcess::spawn(sh("sleep 300 & echo $! > '" + pidfile.string() + "'; wait"));
    ASSERT_TRUE(child);
    leader = child->pid();
    ASSERT_TRUE(eventually([&] { return !slurp(pidfile).empty() && slurp(pidfile).back() == '\n'; }));
  }
  auto grandchild = static_cast<std::uint32_t>(std::stoul(slurp(pidfile)));
  EXPECT_FALSE(process_running(leader));
  EXPECT_TRUE(eventually([&] { return !process_running(grandchild); }));
}

TEST(ChildProcessTest, WaitingAndKillingFromTwoThreadsAgree) {
  auto child = ChildProcess::spawn(sh("exec sleep 30"));
  ASSERT_TRUE(child);
  std::optional<Result<WaitResult>> seen;
  std::thread waiter([&] { seen = child->wait(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(child->kill_tree());
  auto mine = child->wait();
  waiter.join();
  ASSERT_TRUE(mine);
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ(mine->status.signal, 9);
  EXPECT_EQ((*seen)->status.signal, 9);
  // Reaped, and the group had no other member: nothing is left to kill.
  EXPECT_FALSE(child->kill_tree());
}

TEST(ChildProcessTest, AnEndedChildKeepsItsIdUntilReaped) {
  // Seeing the end does not reap: the zombie keeps the process id, and so the
  // group id, from going to another process while the owner may still
  // signal the group. kill_tree reaps it, and signals nothing after that.
  auto child = ChildProcess::spawn(sh("exit 4"));
  ASSERT_TRUE(child);
  const std::uint32_t pid = child->pid();
  auto waited = child->wait();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->status.code, 4);
  EXPECT_TRUE(process_is_zombie(pid));
  EXPECT_FALSE(child->kill_tree());  // no other member was running
  EXPECT_FALSE(process_is_zombie(pid));
  EXPECT_FALSE(child->kill_tree());
  auto kept = child->try_wait();
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->code, 4);

  // Dropping an ended child reaps it.
  std::uint32_t dropped = 0;
  {
    auto other = ChildProcess::spawn(sh("exit 0"));
    ASSERT_TRUE(other);
    dropped = other->pid();
    ASSERT_TRUE(other->wait());
    EXPECT_TRUE(process_is_zombie(dropped));
  }
  EXPECT_FALSE(process_is_zombie(dropped));
}

TEST(ChildProcessTest, KillTreeAfterTheLeaderEndedReachesWhatItLeftBehind) {
  testing::TempHome home;
  auto pidfile = home.root() / "grandchild.pid";
  auto child = ChildProcess::spawn(sh("sleep 300 & echo $! > '" + pidfile.string() + "'"));
  ASSERT_TRUE(child);
  auto waited = child->wait();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->status.code, 0);
  ASSERT_TRUE(eventually([&] { return !slurp(pidfile).empty() && slurp(pidfile).back() == '\n'; }));
  auto grandchild = static_cast<std::uint32_t>(std::stoul(slurp(pidfile)));
  ASSERT_TRUE(process_running(grandchild));
  ASSERT_TRUE(child->kill_tree());
  EXPECT_TRUE(eventually([&] { return !process_running(grandchild); }));
  EXPECT_FALSE(child->kill_tree());  // reaped: the group is never signalled again
}

TEST(ChildProcessTest, ReadsStopOnRequest) {
  auto child = ChildProcess::spawn(sh("sleep 30"));
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  std::string data;
  EXPECT_FALSE(out->read_to_end(data, stop.get_token()));
  stopper.join();
}

TEST(ChildProcessTest, ChildrenEndWithTheProcessThatStartedThem) {
  // A process that turned end_children_with_process on starts a child that
  // leaves a grandchild sleeping in its group, keeps the child without ever
  // dropping it, and ends.
  struct Case {
    const char* name;
    int signal_number;  // 0: it exits
    bool detach;        // the child is given up before the end
  };
  const Case cases[] = {
      {"exit", 0, false},
      {"interrupt", SIGINT, false},
      {"termination", SIGTERM, false},
      {"quit (Ctrl+backslash)", SIGQUIT, false},
      {"hang-up", SIGHUP, false},
      {"a user signal", SIGUSR1, false},
      {"an alarm", SIGALRM, false},
      {"a real-time signal", SIGRTMIN + 3, false},
      {"exit after giving the child up", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    const auto pidfile = home.root() / "grandchild.pid";
    const auto written = [&] { return !slurp(pidfile).empty() && slurp(pidfile).back() == '\n'; };
    std::fflush(nullptr);
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      end_children_with_process();
      auto child = ChildProcess::spawn(sh("sleep 300 & echo $! > '" + pidfile.string() + "'; wait"));
      if (!child || !eventually(written)) ::_exit(90);
      auto* kept = new ChildProcess(std::move(*child));
      if (c.detach) kept->detach();
      if (c.signal_number == 0) std::exit(0);
      ::raise(c.signal_number);
      ::_exit(91);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    if (c.signal_number == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number) << status;
    }
    ASSERT_TRUE(written());
    const auto grandchild = static_cast<pid_t>(std::stol(slurp(pidfile)));
    if (c.detach) {
      EXPECT_TRUE(process_running(static_cast<std::uint32_t>(grandchild)));
      ::kill(grandchild, SIGKILL);
    } else {
      EXPECT_TRUE(eventually([&] { return !process_running(static_cast<std::uint32_t>(grandchild)); }));
    }
  }
}

TEST(WorkingDirectoryTest, CheckTellsMissingFilesAndDirectoriesApart) {
  testing::TempHome home;
  testing::write_file(home.root() / "file.txt", "x");
  EXPECT_TRUE(check_working_directory(home.root()));
  auto missing = check_working_directory(home.root() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(os_error_kind_name(missing.error().code), "NotFound");
  auto file = check_working_directory(home.root() / "file.txt");
  ASSERT_FALSE(file);
  EXPECT_EQ(os_error_kind_name(file.error().code), "NotADirectory");
}

}  // namespace
}  // namespace torvik::platform
