// Several scheduler processes over one HOME (two consoles, the daemon and
// the window app): each due time runs once, no process's save undoes
// another's edit or run record, and a run killed with its process runs
// again after a restart while it is less than a minute late. Each process
// is a real scheduler_driver with a scripted model.

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/paths.h"
#include "scheduler/clock.h"
#include "scheduler/task_store.h"
#include "support/temp_home.h"
#include "utils/json.h"

extern char** environ;

namespace torvik::scheduler {
namespace {

namespace fs = std::filesystem;
using torvik::testing::read_file;
using torvik::testing::write_file;

// One scheduler_driver in the HOME `home`, its output read as it comes.
// With a `wrapper` (a program and its arguments, as unshare ...), the
// driver is started through it: its path and arguments follow the wrapper's.
class Driver {
 public:
  enum class Mode {
    Plain,
    Hold,
    UntilRan,
    HoldUntilReleased,
    HoldThenEnd,
    HoldThenFinish,
    // The run is held at a stage of its work (its first model call, inside
    // its tool call, or its model call after that) until "end" appears; the
    // process then ends normally (its run cut short) or as if killed.
    MarkThenEndBefore,
    MarkThenEndInside,
    MarkThenEndAfter,
    MarkThenKill,
  };
  // `ahead`: the driver's clock reads that many seconds later than the
  // system's.
  Driver(const fs::path& home, int seconds, Mode mode, std::vector<std::string> wrapper = {}, int ahead = 0) {
    int out[2];
    if (::pipe(out) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("HOME=")) env.emplace_back(*e);
    }
    env.push_back("HOME=" + home.string());
    std::vector<std::string> argv = std::move(wrapper);
    argv.push_back(SCHEDULER_DRIVER);
    argv.push_back(std::to_string(seconds));
    argv.push_back(mode == Mode::Hold                ? "hold"
                   : mode == Mode::UntilRan          ? "until-ran"
                   : mode == Mode::HoldUntilReleased ? "hold-until-released"
                   : mode == Mode::HoldThenEnd       ? "hold-then-end"
                   : mode == Mode::HoldThenFinish    ? "hold-then-finish"
                   : mode == Mode::MarkThenKill      ? "mark-then-kill"
                   : mode == Mode::Plain             ? ""
                                                     : "mark-then-end");
    if (mode == Mode::MarkThenEndBefore) argv.push_back("before");
    if (mode == Mode::MarkThenEndInside) argv.push_back("inside");
    if (mode == Mode::MarkThenEndAfter) argv.push_back("after");
    if (ahead != 0) argv.push_back(fmt::format("ahead={}", ahead));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      if (::chdir(home.c_str()) != 0) ::_exit(126);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Driver() {
    if (pid_ > 0) {
      kill();
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  void kill(int signal = SIGKILL) const { ::kill(pid_, signal); }

  // Whether the process has ended (reaped here once it has).
  bool ended() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
  }

  // Waits until the driver has loaded the task file (false when it did not
  // within `limit`).
  bool wait_loaded(std::chrono::seconds limit) { return wait_for_line("loaded", limit); }

  // Waits until the driver has printed the line `line`.
  bool wait_for_line(const std::string& line, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text_.find(line + "\n") == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd poll_fd{out_, POLLIN, 0};
      if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      text_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits for the end (killing it after `limit`) and gives the ids of the
  // runs it started.
  std::vector<std::string> started(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "a scheduler process did not end in time";
        kill();
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pid_ = -1;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out_, buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<std::size_t>(n));
    std::vector<std::string> ids;
    std::istringstream lines(text_);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("started ")) ids.push_back(line.substr(8));
    }
    return ids;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

std::int64_t now_secs() { return unix_seconds(system_clock()->now()); }

// A task due at `due` whose next time after that is a year away.
ScheduledTask task_due(const std::string& id, std::int64_t due) {
  ScheduledTask task;
  task.id = id;
  task.name = "任务" + id;
  task.cron = "0 0 1 1 *";
  task.prompt = "提示" + id;
  task.next_run_at = due;
  return task;
}

// The run record of `id` in the run file beside `file` (empty when none).
json::Json run_record(const fs::path& file, const std::string& id) {
  auto runs = json::parse_strict(read_file(task_runs_path(file)));
  return runs && runs->is_object() && runs->contains(id) ? (*runs)[id] : json::Json::object();
}

// Waits until `ready` holds (false when it did not within `limit`).
bool wait_until(const std::function<bool()>& ready, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The task `id` as the task file `file` holds it.
ScheduledTask task_in(const fs::path& file, const std::string& id) {
  auto tasks = tasks_from_json(read_file(file));
  EXPECT_TRUE(tasks);
  for (const auto& task : tasks.value_or(std::vector<ScheduledTask>{})) {
    if (task.id == id) return task;
  }
  ADD_FAILURE() << "no task " << id;
  return {};
}

// Waits until, of tasks "a" and "b" due together in `file`, a process runs
// "a" and holds "b" for its turn (false when not within 30 s).
bool first_runs_second_held(const fs::path& file) {
  return wait_until(
      [&] {
        return run_record(file, "a").value("finished", true) == false &&
               run_record(file, "b").value("waiting", false) == true;
      },
      std::chrono::seconds(30));
}

// What starts a driver as the first process of a process-id namespace of
// its own, with a /proc of its own (as in a container).
std::vector<std::string> container_wrapper() {
  return {"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "--mount-proc"};
}

class ProcessesTest : public ::testing::Test {
 protected:
  // A HOME of its own for trial `n`, with the configuration the runs need;
  // the task file's path in it.
  fs::path make_home(int n) {
    const fs::path here = home.home();
    const fs::path base = config::base_dir()->lexically_relative(here);
    const fs::path config = config::config_toml_path()->lexically_relative(here);
    fs::path trial = home.root() / fmt::format("trial-{}", n);
    write_file(trial / config, "api_key = \"sk-test\"\n");
    return trial / base / "scheduled_tasks.json";
  }

  // Trial `n`'s HOME with the one task t0 due at `due` (its task file in
  // `file`).
  fs::path home_with_t0_due(int n, std::int64_t due, fs::path& file) {
    file = make_home(n);
    EXPECT_TRUE(save_tasks(file, {task_due("t0", due)}));
    return home.root() / fmt::format("trial-{}", n);
  }

  torvik::testing::TempHome home;
};

// 30 pairs of schedulers, each pair over one HOME with four tasks due at
// the same second; while they wait, the test (as the window app would)
// renames one task. No task runs twice or is left out, the rename
// survives the saves after the runs, and every run record stays.
TEST_F(ProcessesTest, TwoSchedulersOverOneHomeRunEachDueTimeOnceAndKeepEachOthersChanges) {
  constexpr int kTrials = 30;
  constexpr int kTasks = 4;
  const std::int64_t due = now_secs() + 3;
  std::vector<fs::path> files;
  std::vector<std::unique_ptr<Driver>> drivers;
  for (int n = 0; n < kTrials; ++n) {
    files.push_back(make_home(n));
    std::vector<ScheduledTask> tasks;
    for (int t = 0; t < kTasks; ++t) tasks.push_back(task_due(fmt::format("t{}", t), due));
    ASSERT_TRUE(save_tasks(files.back(), tasks));
    const fs::path trial_home = home.root() / fmt::format("trial-{}", n);
    for (int d = 0; d < 2; ++d)
      drivers.push_back(std::make_unique<Driver>(trial_home, 60, Driver::Mode::UntilRan));
  }
  // Before the due time, with both schedulers loaded: the rename.
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::seconds(due - 1)));
  for (const fs::path& file : files) {
    TaskStore window(file);
    ASSERT_TRUE(load_tasks(window));
    ScheduledTask renamed = get_all_tasks(window)[0];
    renamed.name = "改过的";
    ASSERT_TRUE(upsert_task(window, renamed));
  }

  for (int n = 0; n < kTrials; ++n) {
    SCOPED_TRACE(fmt::format("trial {}", n));
    std::map<std::string, int> runs;
    for (int d = 0; d < 2; ++d) {
      for (const auto& id : drivers[2 * n + d]->started(std::chrono::seconds(90))) ++runs[id];
    }
    for (int t = 0; t < kTasks; ++t) EXPECT_EQ(runs[fmt::format("t{}", t)], 1) << "t" << t;
    auto tasks = tasks_from_json(read_file(files[n]));
    ASSERT_TRUE(tasks);
    ASSERT_EQ(tasks->size(), static_cast<std::size_t>(kTasks));
    EXPECT_EQ((*tasks)[0].name, "改过的");
    for (const auto& task : *tasks) {
      EXPECT_TRUE(task.last_run_at.has_value()) << task.id;
      EXPECT_NE(task.next_run_at, due) << task.id;
    }
  }
}

// A run killed with its process 4 s in, and a scheduler started 8 s after
// the due time: the task runs then.
TEST_F(ProcessesTest, ARunKilledWithItsProcessRunsAfterARestartWithinTheMinute) {
  const fs::path file = make_home(0);
  const fs::path trial_home = home.root() / "trial-0";
  const std::int64_t due = now_secs() + 2;
  ASSERT_TRUE(save_tasks(file, {task_due("t0", due)}));
  {
    Driver first(trial_home, 60, Driver::Mode::Hold);
    // Its claim is noted, the run not ended.
    ASSERT_TRUE(wait_until([&] { return run_record(file, "t0").value("finished", true) == false; },
                           std::chrono::seconds(60)));
    first.kill();
  }
  auto tasks = tasks_from_json(read_file(file));
  ASSERT_TRUE(tasks);
  EXPECT_EQ((*tasks)[0].next_run_at, due);
  EXPECT_FALSE((*tasks)[0].last_run_at);

  std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::seconds(due + 8)));
  Driver again(trial_home, 30, Driver::Mode::UntilRan);
  EXPECT_EQ(again.started(std::chrono::seconds(60)), std::vector<std::string>{"t0"});
  tasks = tasks_from_json(read_file(file));
  ASSERT_TRUE(tasks);
  EXPECT_TRUE((*tasks)[0].last_run_at.has_value());
  EXPECT_NE((*tasks)[0].next_run_at, due);
}

// The task `er`, held by a running scheduler, is edited before its due
// time by another process (a window app with no scheduler, through its own
// store) or by hand in the file: the run sends the new prompt, never the
// one the scheduler loaded.
TEST_F(ProcessesTest, AnEditedTaskRunsAsItStandsInTheFile) {
  for (const bool by_hand : {false, true}) {
    SCOPED_TRACE(by_hand ? "edited by hand" : "edited through another store");
    // The due time must come after the scheduler has loaded the file (with
    // time for the edit): on a machine too loaded for that, the trial is
    // made again further ahead.
    fs::path file;
    ScheduledTask task;
    std::unique_ptr<Driver> driver;
    for (int lead = 8, attempt = 0;; lead *= 2, ++attempt) {
      ASSERT_LT(attempt, 4) << "the scheduler never loaded the file before the due time";
      const int n = (by_hand ? 1 : 0) + 2 * attempt;
      file = make_home(n);
      const std::int64_t due = now_secs() + lead;
      task = task_due("er", due);
      task.prompt = "OLD";
      ASSERT_TRUE(save_tasks(file, {task}));
      driver = std::make_unique<Driver>(home.root() / fmt::format("trial-{}", n), 60, Driver::Mode::UntilRan);
      ASSERT_TRUE(driver->wait_loaded(std::chrono::seconds(60)));
      if (now_secs() + 2 < due) break;
    }
    task.prompt = "NEW";
    if (by_hand) {
      ASSERT_TRUE(save_tasks(file, {task}));
    } else {
      TaskStore window(file);
      ASSERT_TRUE(load_tasks(window));
      ASSERT_TRUE(upsert_task(window, task));
    }
    EXPECT_EQ(driver->started(std::chrono::seconds(90)), std::vector<std::string>{"er"});
    // The run's session holds the prompt it sent.
    std::string sessions;
    for (const auto& entry : fs::directory_iterator(file.parent_path() / "sessions" / "scheduled")) {
      sessions += read_file(entry.path());
    }
    EXPECT_NE(sessions.find("\"NEW\""), std::string::npos) << sessions;
    EXPECT_EQ(sessions.find("OLD"), std::string::npos) << sessions;
  }
}

// A run killed with its process in a process-id namespace of its own (as in
// a container), the scheduler then started again in a new one 8 s after the
// due time: the run record names process 1, which is now either the new
// scheduler itself (the restarted container's first process) or another
// living process. Neither is taken for the killed run: the task runs then.
TEST_F(ProcessesTest, AKilledRunWhoseProcessIdWasGivenToAnotherRunsAfterARestart) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process-id namespace needs root";
  const std::vector<std::string> container = container_wrapper();
  struct Case {
    const char* name;
    std::vector<std::string> restart;  // what the scheduler is started through again
    std::uint32_t restarted_pid;       // its id in its namespace
  };
  std::vector<std::string> under_shell = container;
  // The shell is process 1 and lives on while the scheduler, its child, runs.
  for (const char* part : {"/bin/sh", "-c", "\"$0\" \"$@\"; exit $?"}) under_shell.emplace_back(part);
  const Case cases[] = {
      {"the restarted scheduler is process 1 again", container, 1},
      {"process 1 is another living process", under_shell, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t due = now_secs() + 2;
    fs::path file;
    const fs::path trial_home = home_with_t0_due(n++, due, file);
    auto record = [&] {
      auto runs = json::parse_strict(read_file(task_runs_path(file)));
      return runs && runs->contains("t0") ? (*runs)["t0"] : json::Json();
    };
    {
      Driver first(trial_home, 60, Driver::Mode::Hold, container);
      ASSERT_TRUE(wait_until([&] { return run_record(file, "t0").value("finished", true) == false; },
                             std::chrono::seconds(60)));
      // Its claim is noted, as process 1's, the run not ended.
      const json::Json claimed = record();
      EXPECT_EQ(claimed.value("pid", 0u), 1u) << claimed.dump();
      EXPECT_EQ(claimed.value("finished", true), false) << claimed.dump();
      first.kill();
    }
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::seconds(due + 8)));
    Driver again(trial_home, 30, Driver::Mode::UntilRan, c.restart);
    EXPECT_EQ(again.started(std::chrono::seconds(60)), std::vector<std::string>{"t0"});
    const json::Json ran = record();
    EXPECT_EQ(ran.value("pid", 0u), c.restarted_pid) << ran.dump();
    EXPECT_EQ(ran.value("finished", false), true) << ran.dump();
    auto tasks = tasks_from_json(read_file(file));
    ASSERT_TRUE(tasks);
    EXPECT_TRUE((*tasks)[0].last_run_at.has_value());
    EXPECT_NE((*tasks)[0].next_run_at, due);
  }
}

// The claimer of a due time and a second scheduler live in different
// process-id namespaces over one HOME (a container and its host, either
// way round). The second cannot tell the claimer's process by its id: while
// the claimer runs, it does not run the due time; once the claimer is
// killed (its slot let go), a scheduler there runs it while it is less than
// a minute late.
TEST_F(ProcessesTest, ADueTimeClaimedInAnotherNamespaceRunsOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process-id namespace needs root";
  const std::vector<std::string> container = container_wrapper();
  const std::vector<std::string> host;
  struct Case {
    const char* name;
    std::vector<std::string> claimer;  // what each is started through
    std::vector<std::string> other;
  };
  const Case cases[] = {
      {"claimed in a container, the host polls", container, host},
      {"claimed on the host, a container polls", host, container},
  };
  int n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t due = now_secs() + 2;
    fs::path file;
    const fs::path trial_home = home_with_t0_due(n++, due, file);
    {
      Driver claimer(trial_home, 60, Driver::Mode::Hold, c.claimer);
      ASSERT_TRUE(wait_until([&] { return run_record(file, "t0").value("finished", true) == false; },
                             std::chrono::seconds(60)));
      // Polls for 6 s while the claimer's run goes on.
      Driver other(trial_home, 6, Driver::Mode::Plain, c.other);
      EXPECT_EQ(other.started(std::chrono::seconds(60)), std::vector<std::string>{});
      claimer.kill();
    }
    Driver again(trial_home, 30, Driver::Mode::UntilRan, c.other);
    EXPECT_EQ(again.started(std::chrono::seconds(60)), std::vector<std::string>{"t0"});
    auto tasks = tasks_from_json(read_file(file));
    ASSERT_TRUE(tasks);
    EXPECT_TRUE((*tasks)[0].last_run_at.has_value());
  }
}

// Two tasks due at one second, one run at a time: the holder runs "a" and
// holds "b" for its turn (noted in the run file with its process mark).
// A scheduler process started meanwhile, on the host or in a process-id
// namespace of its own, whether it finds "b" within the minute or 75 s late,
// neither runs it nor skips it as missed: the holder runs it once "a" ends.
// A holder killed half-way holds nothing: a newcomer within the minute runs
// both.
TEST_F(ProcessesTest, ADueTimeHeldForItsTurnIsNeitherRunNorSkippedByANewcomer) {
  const std::vector<std::string> host;
  struct Case {
    const char* name;
    std::vector<std::string> newcomer;  // what the newcomer is started through
    int ahead;                          // how late the newcomer finds the due time, in seconds
    bool holder_killed;
  };
  const Case cases[] = {
      {"a newcomer 75 s on", host, 75, false},
      {"a newcomer within the minute", host, 0, false},
      {"a newcomer in a container 75 s on", container_wrapper(), 75, false},
      {"the holder killed, a newcomer within the minute", host, 0, true},
  };
  int n = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.newcomer.empty() && ::geteuid() != 0) {
      std::printf("skipped (a process-id namespace needs root): %s\n", c.name);
      continue;
    }
    const fs::path file = make_home(n);
    const fs::path trial_home = home.root() / fmt::format("trial-{}", n++);
    const std::int64_t due = now_secs() + 2;
    ASSERT_TRUE(save_tasks(file, {task_due("a", due), task_due("b", due)}));
    Driver holder(trial_home, 90, Driver::Mode::HoldUntilReleased);
    ASSERT_TRUE(first_runs_second_held(file)) << read_file(task_runs_path(file));
    if (c.holder_killed) {
      holder.kill();
      Driver newcomer(trial_home, 30, Driver::Mode::UntilRan, c.newcomer, c.ahead);
      EXPECT_EQ(newcomer.started(std::chrono::seconds(60)), (std::vector<std::string>{"a", "b"}));
      EXPECT_TRUE(task_in(file, "b").last_run_at.has_value());
      continue;
    }
    Driver newcomer(trial_home, 5, Driver::Mode::Plain, c.newcomer, c.ahead);
    EXPECT_EQ(newcomer.started(std::chrono::seconds(60)), std::vector<std::string>{});
    // Still held, and due when it was.
    EXPECT_EQ(task_in(file, "b").next_run_at, due);
    EXPECT_EQ(run_record(file, "b").value("waiting", false), true) << read_file(task_runs_path(file));
    write_file(trial_home / "release", "");
    EXPECT_EQ(holder.started(std::chrono::seconds(60)), (std::vector<std::string>{"a", "b"}));
    const ScheduledTask b = task_in(file, "b");
    EXPECT_TRUE(b.last_run_at.has_value());
    EXPECT_NE(b.next_run_at, due);
    EXPECT_EQ(run_record(file, "b").value("finished", false), true) << read_file(task_runs_path(file));
  }
}

// A claimer's run goes on while its slot file is removed or replaced. A
// second scheduler process, on the host or in a process-id namespace of its
// own, cannot tell the claimer's end by the slot: the claimer's id and mark
// decide (alive), or, where they cannot tell either, the due time stays
// held. It is not run again, and nothing waits on a FIFO put there: a
// window's save of another task goes through.
TEST_F(ProcessesTest, ASlotFileRemovedOrReplacedMidRunHoldsTheDueTime) {
  struct Replacement {
    const char* name;
    std::function<void(const fs::path& slots)> make;
  };
  const Replacement replacements[] = {
      {"deleted", [](const fs::path& slots) { fs::remove(slots); }},
      {"renamed over",
       [](const fs::path& slots) {
         write_file(slots.string() + ".new", std::string(16, '\0'));
         fs::rename(slots.string() + ".new", slots);
       }},
      {"a hard link of another file put in its place",
       [](const fs::path& slots) {
         write_file(slots.parent_path() / "other", "");
         fs::create_hard_link(slots.parent_path() / "other", slots.string() + ".link");
         fs::rename(slots.string() + ".link", slots);
       }},
      {"replaced by a folder",
       [](const fs::path& slots) {
         fs::remove(slots);
         fs::create_directory(slots);
       }},
      {"replaced by a FIFO",
       [](const fs::path& slots) {
         fs::remove(slots);
         ASSERT_EQ(::mkfifo(slots.c_str(), 0600), 0);
       }},
  };
  struct Trial {
    std::string name;
    const Replacement* replacement;
    std::vector<std::string> other;  // what the second process is started through
    fs::path file;
    fs::path home;
    std::unique_ptr<Driver> claimer;
  };
  std::vector<Trial> trials;
  const std::int64_t due = now_secs() + 2;
  int n = 40;
  for (const bool contained : {false, true}) {
    if (contained && ::geteuid() != 0) {
      std::printf("skipped (a process-id namespace needs root): the second process in a container\n");
      continue;
    }
    for (const Replacement& replacement : replacements) {
      Trial trial;
      trial.name = std::string(replacement.name) + (contained ? ", the second in a container" : "");
      trial.replacement = &replacement;
      if (contained) trial.other = container_wrapper();
      trial.file = make_home(n);
      trial.home = home.root() / fmt::format("trial-{}", n++);
      ScheduledTask x = task_due("x", due + 3600);
      EXPECT_TRUE(save_tasks(trial.file, {task_due("t0", due), x}));
      trial.claimer = std::make_unique<Driver>(trial.home, 60, Driver::Mode::Hold);
      trials.push_back(std::move(trial));
    }
  }
  for (Trial& trial : trials) {
    SCOPED_TRACE(trial.name);
    ASSERT_TRUE(wait_until([&] { return run_record(trial.file, "t0").value("finished", true) == false; },
                           std::chrono::seconds(30)));
    trial.replacement->make(task_slots_path(trial.file));
    // A window app's save (its store takes in the file and looks at the run
    // record under the file's lock) neither waits nor fails.
    TaskStore window(trial.file);
    ASSERT_TRUE(load_tasks(window));
    ScheduledTask renamed = task_in(trial.file, "x");
    renamed.name = "改过的";
    ASSERT_TRUE(upsert_task(window, renamed));
  }
  std::vector<std::unique_ptr<Driver>> others;
  for (Trial& trial : trials)
    others.push_back(std::make_unique<Driver>(trial.home, 5, Driver::Mode::Plain, trial.other));
  for (std::size_t i = 0; i < trials.size(); ++i) {
    SCOPED_TRACE(trials[i].name);
    EXPECT_EQ(others[i]->started(std::chrono::seconds(60)), std::vector<std::string>{});
    const json::Json record = run_record(trials[i].file, "t0");
    EXPECT_EQ(record.value("finished", true), false) << record.dump();
    EXPECT_EQ(task_in(trials[i].file, "t0").next_run_at, due);
    EXPECT_EQ(task_in(trials[i].file, "x").name, "改过的");
    trials[i].claimer->kill();
  }
}

// A process that ends normally while its run goes on: finishing (a
// console whose input ended) it ends only once the run has, with its real
// outcome, and a second process runs nothing; ending at once (the user
// quit) it gives the due time back, recorded neither as run nor failed,
// and a living process (one idle meanwhile, or one started later within
// the minute) runs it once.
TEST_F(ProcessesTest, ARunItsProcessEndsNormallyIsFinishedOrGivenBackAndRunsOnce) {
  struct Case {
    const char* name;
    Driver::Mode ending;
    bool idle_second;  // a second process idle while the run goes on
  };
  const Case cases[] = {
      {"finished, an idle second process", Driver::Mode::HoldThenFinish, true},
      {"finished, alone", Driver::Mode::HoldThenFinish, false},
      {"given back, an idle second process", Driver::Mode::HoldThenEnd, true},
      {"given back, a process started later", Driver::Mode::HoldThenEnd, false},
  };
  int n = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file;
    const fs::path trial_home = home_with_t0_due(n++, now_secs() + 1, file);
    Driver first(trial_home, 90, c.ending);
    ASSERT_TRUE(wait_until([&] { return run_record(file, "t0").value("finished", true) == false; },
                           std::chrono::seconds(30)))
        << read_file(task_runs_path(file));
    std::unique_ptr<Driver> second;
    if (c.idle_second) {
      second = std::make_unique<Driver>(trial_home, 60, Driver::Mode::UntilRan);
      ASSERT_TRUE(second->wait_loaded(std::chrono::seconds(30)));
    }
    write_file(trial_home / "end", "");
    if (c.ending == Driver::Mode::HoldThenFinish) {
      // Still there, its run going on, until the model answers.
      ASSERT_TRUE(first.wait_for_line("finishing", std::chrono::seconds(30)));
      EXPECT_FALSE(first.ended());
      EXPECT_FALSE(task_in(file, "t0").last_run_at.has_value());
      write_file(trial_home / "release", "");
    }
    EXPECT_EQ(first.started(std::chrono::seconds(60)), std::vector<std::string>{"t0"});
    const bool given_back = c.ending == Driver::Mode::HoldThenEnd;
    if (given_back) {
      const json::Json record = run_record(file, "t0");
      if (!c.idle_second) {
        EXPECT_EQ(record.value("returned", false), true) << record.dump();
        EXPECT_FALSE(task_in(file, "t0").last_run_at.has_value());
        second = std::make_unique<Driver>(trial_home, 60, Driver::Mode::UntilRan);
      }
    }
    if (second) {
      EXPECT_EQ(second->started(std::chrono::seconds(60)),
                given_back ? std::vector<std::string>{"t0"} : std::vector<std::string>{});
    }
    EXPECT_TRUE(task_in(file, "t0").last_run_at.has_value());
    EXPECT_EQ(run_record(file, "t0").value("finished", false), true) << read_file(task_runs_path(file));
    EXPECT_FALSE(run_record(file, "t0").contains("returned")) << read_file(task_runs_path(file));
  }
}

// Two tasks due together: the holder runs "a" and holds "b" for its turn; a
// second process idle meanwhile finds both over a minute late (its clock
// 61 s on). The holder ends by SIGHUP (its terminal closed) or kill -9: the
// idle process runs both, in order, as the holder would have, none skipped
// as missed.
TEST_F(ProcessesTest, ADueTimeHeldByAProcessThatEndsIsRunByAnIdleOneAtItsTurn) {
  const int signals[] = {SIGHUP, SIGKILL};
  int n = 70;
  for (const int signal : signals) {
    SCOPED_TRACE(signal == SIGHUP ? "SIGHUP" : "SIGKILL");
    const fs::path file = make_home(n);
    const fs::path trial_home = home.root() / fmt::format("trial-{}", n++);
    const std::int64_t due = now_secs() + 1;
    ASSERT_TRUE(save_tasks(file, {task_due("a", due), task_due("b", due)}));
    Driver holder(trial_home, 90, Driver::Mode::Hold);
    ASSERT_TRUE(first_runs_second_held(file)) << read_file(task_runs_path(file));
    Driver idle(trial_home, 60, Driver::Mode::UntilRan, {}, 61);
    ASSERT_TRUE(idle.wait_loaded(std::chrono::seconds(30)));
    holder.kill(signal);
    // Ended by the signal: it tells nothing of its runs.
    EXPECT_EQ(holder.started(std::chrono::seconds(30)), std::vector<std::string>{});
    EXPECT_EQ(idle.started(std::chrono::seconds(60)), (std::vector<std::string>{"a", "b"}));
    for (const char* id : {"a", "b"}) {
      EXPECT_TRUE(task_in(file, id).last_run_at.has_value()) << id;
      EXPECT_EQ(run_record(file, id).value("finished", false), true) << read_file(task_runs_path(file));
    }
  }
}

// A holder in a process-id namespace of its own, killed after its slots
// file was removed: no process can tell whether it lives. The due time is
// held for a bounded time after the holder's last sign of life; past it
// (two host processes whose clocks read 700 s on) it runs once, and the
// task goes on.
TEST_F(ProcessesTest, ADueTimeNoProcessCanDecideIsRunOnceAfterItsLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process-id namespace needs root";
  fs::path file;
  const fs::path trial_home = home_with_t0_due(80, now_secs() + 1, file);
  {
    Driver holder(trial_home, 60, Driver::Mode::Hold, container_wrapper());
    ASSERT_TRUE(wait_until([&] { return run_record(file, "t0").value("finished", true) == false; },
                           std::chrono::seconds(30)));
    fs::remove(task_slots_path(file));
    holder.kill();
  }
  Driver first(trial_home, 60, Driver::Mode::UntilRan, {}, 700);
  Driver second(trial_home, 60, Driver::Mode::UntilRan, {}, 700);
  std::vector<std::string> started = first.started(std::chrono::seconds(60));
  const std::vector<std::string> also = second.started(std::chrono::seconds(60));
  started.insert(started.end(), also.begin(), also.end());
  EXPECT_EQ(started, std::vector<std::string>{"t0"});
  const ScheduledTask t0 = task_in(file, "t0");
  EXPECT_TRUE(t0.last_run_at.has_value());
  EXPECT_EQ(run_record(file, "t0").value("finished", false), true) << read_file(task_runs_path(file));
}

}  // namespace
}  // namespace torvik::scheduler

namespace torvik::scheduler {
namespace {

// A run whose process ends while it goes on, at each stage of its work,
// with a second process idle meanwhile. Before its first tool call it is
// given back and the idle process runs it; once its tool call was made
// (inside it or after it) it is recorded as run and cut, with its tool
// calls counted, and no process starts it again, also when its process
// ends without a word (as kill -9): the work is done at most once.
TEST_F(ProcessesTest, ARunThatMadeAToolCallIsNeverStartedAgain) {
  struct Case {
    const char* name;
    Driver::Mode mode;
    const char* held;   // the driver's line once the run is at its stage
    std::size_t marks;  // lines in marks.txt in the end
    bool rerun;         // the idle process runs it
  };
  const Case cases[] = {
      {"before the first tool call", Driver::Mode::MarkThenEndBefore, "", 1, true},
      {"inside the tool call", Driver::Mode::MarkThenEndInside, "inside", 0, false},
      {"after the tool call", Driver::Mode::MarkThenEndAfter, "marked", 1, false},
      {"after the tool call, killed", Driver::Mode::MarkThenKill, "marked", 1, false},
  };
  int n = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file;
    const fs::path trial_home = home_with_t0_due(n++, now_secs() + 1, file);
    Driver first(trial_home, 90, c.mode);
    ASSERT_TRUE(wait_until([&] { return run_record(file, "t0").value("finished", true) == false; },
                           std::chrono::seconds(30)))
        << read_file(task_runs_path(file));
    if (*c.held != '\0') {
      ASSERT_TRUE(first.wait_for_line(c.held, std::chrono::seconds(30)));
    }
    // Its work has begun once it made its tool call, and the run file says so.
    EXPECT_EQ(run_record(file, "t0").value("begun", false), *c.held != '\0')
        << read_file(task_runs_path(file));
    Driver second(trial_home, c.rerun ? 60 : 8, Driver::Mode::UntilRan);
    ASSERT_TRUE(second.wait_loaded(std::chrono::seconds(30)));
    write_file(trial_home / "end", "");
    EXPECT_EQ(first.started(std::chrono::seconds(60)), c.mode == Driver::Mode::MarkThenKill
                                                           ? std::vector<std::string>{}
                                                           : std::vector<std::string>{"t0"});
    const json::Json ended = run_record(file, "t0");
    if (c.mode == Driver::Mode::MarkThenEndInside || c.mode == Driver::Mode::MarkThenEndAfter) {
      // Recorded as run, cut by its user after one tool call.
      EXPECT_EQ(ended.value("finished", false), true) << ended.dump();
      EXPECT_EQ(ended.value("cut", false), true) << ended.dump();
      EXPECT_EQ(ended.value("tool_calls", 0), 1) << ended.dump();
      EXPECT_FALSE(ended.contains("returned")) << ended.dump();
      EXPECT_TRUE(task_in(file, "t0").last_run_at.has_value());
    }
    // The idle process ran it only when it had not begun; it ends on its
    // own then, else after its few seconds.
    EXPECT_EQ(second.started(std::chrono::seconds(60)),
              c.rerun ? std::vector<std::string>{"t0"} : std::vector<std::string>{});
    std::string marks;
    std::error_code ec;
    if (fs::exists(trial_home / "marks.txt", ec)) marks = read_file(trial_home / "marks.txt");
    EXPECT_EQ(static_cast<std::size_t>(std::count(marks.begin(), marks.end(), '\n')), c.marks) << marks;
    // The task moved on past its due time either way.
    const ScheduledTask t0 = task_in(file, "t0");
    ASSERT_TRUE(t0.next_run_at.has_value());
    EXPECT_GT(*t0.next_run_at, now_secs());
    if (c.rerun) {
      EXPECT_EQ(run_record(file, "t0").value("finished", false), true) << read_file(task_runs_path(file));
      EXPECT_FALSE(run_record(file, "t0").contains("cut")) << read_file(task_runs_path(file));
    }
  }
}

}  // namespace
}  // namespace torvik::scheduler
