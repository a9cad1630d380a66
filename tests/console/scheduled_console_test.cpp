// A scheduled run of the real juvo's console, with the user at the keyboard:
// ending the console while the run goes on (exit / quit, then a second one
// or Ctrl+C, or letting the run end) at each stage of its work, with an
// idle second console meanwhile, does the run's work once and records it
// truly; the run's yes/no question on a terminal takes its turn at the
// keyboard; and piped lines are never taken as its answer.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/console_child.h"
#include "console/juvo_process.h"
#include "console/scripted_replies.h"
#include "console/terminal_console.h"
#include "scheduler/clock.h"
#include "scheduler/task_store.h"
#include "support/fake_chat_server.h"
#include "utils/json.h"

namespace torvik::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string text_of(const fs::path& file) {
  std::error_code ec;
  return fs::exists(file, ec) ? read_file(file) : std::string();
}

// One HOME with the scheduler on (polling every second), a loopback chat
// service, and one task due already.
class ScheduledHome {
 public:
  explicit ScheduledHome(const std::string& prompt) : prompt_(prompt) {
    juvo.write_config(fake.base_url());
    const fs::path config = juvo.base() / "config.toml";
    write_file(config, read_file(config) + "\n[scheduler]\nenabled = true\npoll_interval_secs = 1\n");
    scheduler::ScheduledTask task;
    task.id = "t";
    task.name = "任务t";
    task.cron = "0 0 1 1 *";
    task.prompt = prompt;
    // Due already (within the minute): any scheduler's first tick takes it.
    task.next_run_at = scheduler::unix_seconds(scheduler::system_clock()->now()) - 5;
    EXPECT_TRUE(scheduler::save_tasks(tasks(), {task}));
  }

  fs::path tasks() const { return juvo.base() / "scheduled_tasks.json"; }

  json::Json run_record() const {
    auto runs = json::parse_strict(text_of(scheduler::task_runs_path(tasks())));
    return runs && runs->is_object() && runs->contains("t") ? (*runs)["t"] : json::Json::object();
  }

  bool ran() const {
    auto listed = scheduler::tasks_from_json(read_file(tasks()));
    return listed && !listed->empty() && (*listed)[0].last_run_at.has_value();
  }

  // The requests whose body mentions the task's prompt: the run's.
  std::size_t run_requests() const {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r.body.find(prompt_) != std::string::npos ? 1 : 0;
    return n;
  }

  std::string log() const {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(juvo.base() / "logs", ec)) {
      if (entry.is_regular_file()) text += read_file(entry.path());
    }
    return text;
  }

  FakeChatServer fake;
  JuvoHome juvo;

 private:
  std::string prompt_;
};

enum class Stage {
  Before,  // its model call, before any tool call
  Inside,  // inside its shell command
  After,   // its model call after the command
};

enum class End {
  ExitTwice,      // "exit", and "exit" again to cut the wait short
  QuitThenCtrlC,  // "quit", then Ctrl+C
  ExitRunEnds,    // "exit", and the run ends by itself
};

// The console ended at each stage of the run, a second console idle
// meanwhile. Before the first tool call, the run is given back and the idle
// console runs it; once its command started, it is cut and recorded as run
// (with its tool call counted), the command stopped, and no console runs it
// again; a run let end is recorded as it ended. Either way the console said
// "⏳" and how to cut the wait short, and did not end before the record was
// written.
TEST(ScheduledConsole, EndingTheConsoleDuringARunDoesItsWorkOnce) {
  struct Case {
    const char* name;
    Stage stage;
    End end;
  };
  const Case cases[] = {
      {"exit twice before the first tool call", Stage::Before, End::ExitTwice},
      {"quit and Ctrl+C inside the command", Stage::Inside, End::QuitThenCtrlC},
      {"exit twice after the command", Stage::After, End::ExitTwice},
      {"exit, the run ending after the command", Stage::After, End::ExitRunEnds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduledHome home("scheduled prompt");
    const fs::path marks = home.juvo.work() / "marks.txt";
    // A sleep of its own, told apart from any other test's.
    const std::string sleep = "sleep 29." + std::to_string(::getpid());
    switch (c.stage) {
      case Stage::Before:
        home.fake.push_chat(FakeAnswer::echo("回声 ").hold());
        home.fake.push_chat(FakeAnswer::echo("回声 "));  // the idle console's run
        break;
      case Stage::Inside:
        home.fake.push_chat(shell_call(sleep + "; echo X >> marks.txt"));
        home.fake.push_chat(final_answer("done"));
        break;
      case Stage::After:
        home.fake.push_chat(shell_call("echo A >> marks.txt"));
        home.fake.push_chat(final_answer("done").hold());
        break;
    }
    StartedJuvo first(home.juvo, {});
    switch (c.stage) {
      case Stage::Before:
        ASSERT_TRUE(home.fake.wait_for_requests(1)) << first.out().text();
        break;
      case Stage::Inside:
        ASSERT_TRUE(poll_until([&] { return home.run_record().value("begun", false); }))
            << first.out().text();
        ASSERT_TRUE(wait_for_processes(sleep, true)) << first.out().text();
        break;
      case Stage::After:
        ASSERT_TRUE(home.fake.wait_for_requests(2)) << first.out().text();
        break;
    }
    StartedJuvo second(home.juvo, {});
    ASSERT_TRUE(second.out().wait_for("YelkMgr")) << second.out().text();

    auto input = first.child().take_stdin();
    ASSERT_TRUE(input.has_value());
    ASSERT_TRUE(input->write_all(c.end == End::QuitThenCtrlC ? "quit\n" : "exit\n"));
    ASSERT_TRUE(first.out().wait_for("⏳ 计划任务仍在执行，完成后退出")) << first.out().text();
    ASSERT_TRUE(first.out().wait_for("再次输入 exit 或按 Ctrl+C")) << first.out().text();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(first.ended(), std::nullopt) << "it waits for the run";
    EXPECT_THAT(first.out().text(), Not(HasSubstr("再见")));
    switch (c.end) {
      case End::ExitTwice:
        ASSERT_TRUE(input->write_all("exit\n"));
        break;
      case End::QuitThenCtrlC:
        ASSERT_EQ(::kill(static_cast<pid_t>(first.child().pid()), SIGINT), 0);
        break;
      case End::ExitRunEnds:
        home.fake.release_held();
        break;
    }
    ASSERT_TRUE(first.out().wait_end()) << first.out().text();
    ASSERT_TRUE(poll_until([&] { return first.ended().has_value(); }));
    EXPECT_EQ(first.ended(), 0) << first.out().text();
    const bool given_back = c.stage == Stage::Before;
    const bool cut = !given_back && c.end != End::ExitRunEnds;
    if (given_back) {
      // The idle console runs it, once.
      ASSERT_TRUE(poll_until([&] { return home.ran() && home.run_record().value("finished", false); }))
          << home.run_record().dump();
      EXPECT_EQ(home.run_requests(), 2u);
      EXPECT_THAT(home.log(), HasSubstr("的本次执行已中止并交还"));
    } else {
      // Recorded when the console ended: run, and cut when it was cut.
      EXPECT_TRUE(home.ran());
      const json::Json record = home.run_record();
      EXPECT_EQ(record.value("finished", false), true) << record.dump();
      EXPECT_EQ(record.value("cut", false), cut) << record.dump();
      if (cut) {
        EXPECT_EQ(record.value("tool_calls", 0), 1) << record.dump();
      }
      EXPECT_FALSE(record.contains("returned")) << record.dump();
      // The idle console leaves it alone: the run's requests are the first
      // console's (one when cut inside its command, two after it).
      std::this_thread::sleep_for(std::chrono::seconds(3));
      EXPECT_EQ(home.run_requests(), c.stage == Stage::Inside ? 1u : 2u);
    }
    // The command's work: never done twice; cut inside, not at all.
    EXPECT_EQ(text_of(marks), c.stage == Stage::Inside ? "" : (c.stage == Stage::After ? "A\n" : ""));
    EXPECT_FALSE(wait_for_processes(sleep, true, std::chrono::seconds(0)));
    const std::string log = home.log();
    if (cut) {
      EXPECT_THAT(
          log,
          HasSubstr(
              "⏹️ 进程结束，计划任务 任务t (t) 的本次执行已被用户中止 (已执行 1 次工具调用)"));
      EXPECT_THAT(log, Not(HasSubstr("计划任务执行完成")));
      EXPECT_THAT(log, Not(HasSubstr("已中止并交还")));
    }
    if (c.end == End::ExitRunEnds) {
      EXPECT_THAT(log, HasSubstr("✅ 定时任务完成: 任务t (t)"));
    }
    EXPECT_THAT(log, Not(HasSubstr("错过执行时间")));

    second.child().take_stdin().reset();
    ASSERT_TRUE(second.out().wait_end()) << second.out().text();
  }
}

// A scheduled run's command the guard asks about, while the console waits
// at its prompt on a terminal: the question takes the terminal (the prompt
// put away), its answer is read as a whole line, and the prompt comes back
// with what had been typed. "y" confirms; "n" and "ay" cancel; no key of
// the answer reaches the console, and no key typed before it the question.
TEST(ScheduledConsole, ARunsQuestionTakesItsTurnAtTheKeyboard) {
  struct Case {
    const char* name;
    std::string typed;  // typed at the prompt before the question comes
    std::string answer;
    bool confirmed;
  };
  const Case cases[] = {
      {"y", "", "y", true},
      {"n", "", "n", false},
      {"ay", "", "ay", false},
      {"a line being typed, then y", "hello wor", "y", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduledHome home("scheduled prompt");
    home.fake.push_chat(shell_call("echo hi > out.txt").hold());
    home.fake.push_chat(final_answer("run done"));
    home.fake.push_chat(final_answer("你好"));  // the user's line, if any
    auto console = start_terminal_console(home.juvo);
    ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
    ASSERT_TRUE(home.fake.wait_for_requests(1)) << console->output();
    if (!c.typed.empty()) {
      console->send(c.typed);
      ASSERT_TRUE(console->wait_for(c.typed)) << console->output();
    }
    home.fake.release_held();
    ASSERT_TRUE(console->wait_for("是否继续执行？[y/N/q]")) << console->output();
    console->send(c.answer + "\r");
    ASSERT_TRUE(console->wait_for(c.confirmed ? "✅ 用户确认，继续执行操作" : "❌ 用户取消了操作"))
        << console->output();
    ASSERT_TRUE(console->wait_for("run done")) << console->output();
    ASSERT_TRUE(poll_until([&] { return home.ran(); }));
    EXPECT_EQ(fs::exists(home.juvo.work() / "out.txt"), c.confirmed);
    if (!c.typed.empty()) {
      // The line typed before the question, finished now, is the user's.
      console->send("ld\r");
      ASSERT_TRUE(console->wait_for("你好")) << console->output();
      ASSERT_TRUE(home.fake.wait_for_requests(3));
      EXPECT_EQ(last_user_message(home.fake.requests()[2]), "hello world");
      // Keys typed while a task runs are the task's: the next prompt first.
      ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
    }
    console->send("exit\r");
    EXPECT_EQ(console->wait_exit(), 0) << console->output();
    // Two requests of the run, and the user's line alone besides.
    EXPECT_EQ(home.fake.requests().size(), c.typed.empty() ? 2u : 3u) << console->output();
    EXPECT_EQ(home.run_requests(), 2u);
    EXPECT_TRUE(console->terminal_echo_on());
  }
}

// Piped into the console, while a scheduled run asks a question: the piped
// lines are the user's questions, every one of them, and the run's question
// is cancelled as with no one to answer it.
TEST(ScheduledConsole, PipedLinesAreNeverARunsAnswer) {
  ScheduledHome home("scheduled prompt");
  home.fake.push_chat(shell_call("echo hi > out.txt"));
  home.fake.push_chat(final_answer("run done"));
  for (int i = 0; i < 3; ++i) home.fake.push_chat(FakeAnswer::echo("回声 "));
  StartedJuvo console(home.juvo, {});
  auto input = console.child().take_stdin();
  ASSERT_TRUE(input.has_value());
  // The console is busy with a command of its own while the run asks; its
  // questions wait in the pipe meanwhile.
  ASSERT_TRUE(input->write_all("!while [ ! -e go ]; do sleep 0.1; done\nQ1\nQ2\nQ3\n"));
  ASSERT_TRUE(console.out().wait_for("❌ 用户取消了操作")) << console.out().text();
  ASSERT_TRUE(console.out().wait_for("run done")) << console.out().text();
  write_file(home.juvo.work() / "go", "");
  input.reset();
  ASSERT_TRUE(console.out().wait_end()) << console.out().text();
  for (const char* question : {"回声 Q1", "回声 Q2", "回声 Q3"}) {
    EXPECT_THAT(console.out().text(), HasSubstr(question));
  }
  EXPECT_EQ(home.fake.requests().size(), 5u);
  EXPECT_FALSE(fs::exists(home.juvo.work() / "out.txt"));
  EXPECT_TRUE(home.ran());
}

}  // namespace
}  // namespace torvik::testing
