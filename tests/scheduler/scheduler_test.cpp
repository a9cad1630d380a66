#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <variant>

#include "config/paths.h"
#include "scheduler/task_schedule.h"
#include "scheduler_test_util.h"
#include "session/session_message.h"
#include "support/log_capture.h"
#include "support/scripted_chat_client.h"
#include "support/temp_home.h"
#include "utils/json.h"

namespace torvik::scheduler {
namespace {

using testing::utc;
using testing::utc_secs;
using torvik::testing::LogCapture;
using torvik::testing::read_file;
using torvik::testing::ScriptedChatClient;
using torvik::testing::write_file;

constexpr std::string_view kCore = "torvik::core::scheduler::core";

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() {
    write_file(*config::config_toml_path(), "api_key = \"sk-test\"\n");
    session::SessionManagerSettings settings;
    settings.timeout_secs = 0;
    deps.session_manager = session::SessionManager::create(settings);
    deps.llm_client = client;
    deps.tool_registry = std::make_shared<tools::ToolRegistry>(home.work());
    deps.app_config = std::make_shared<config::SharedUnifiedConfig>();
  }

  std::shared_ptr<Scheduler> make_scheduler(std::uint64_t poll_interval_secs = 10) {
    config::SchedulerConfig config;
    config.enabled = true;
    config.poll_interval_secs = poll_interval_secs;
    config.max_concurrent_tasks = 1;
    auto made = new_scheduler(config, deps, clock);
    EXPECT_TRUE(made) << made.error().to_string();
    return *made;
  }

  // A task due `late` seconds before the clock's current second.
  ScheduledTask due_task(std::string id, std::int64_t late, std::string cron = "0 9 * * *") {
    ScheduledTask task;
    task.id = id;
    task.name = "任务" + id;
    task.cron = std::move(cron);
    task.prompt = "提示" + id;
    task.next_run_at = now() - late;
    return task;
  }

  std::int64_t now() const { return unix_seconds(clock->now()); }
  std::filesystem::path task_file() const { return *config::base_dir() / "scheduled_tasks.json"; }
  void write_tasks(const std::vector<ScheduledTask>& tasks) { ASSERT_TRUE(save_tasks(task_file(), tasks)); }

  // The task as the file holds it.
  ScheduledTask in_file(const std::string& id) const {
    auto tasks = tasks_from_json(read_file(task_file()));
    EXPECT_TRUE(tasks) << read_file(task_file());
    for (const auto& task : tasks.value_or(std::vector<ScheduledTask>{})) {
      if (task.id == id) return task;
    }
    ADD_FAILURE() << "no task " << id;
    return {};
  }
  ScheduledTask in_memory(const Scheduler& scheduler, const std::string& id) const {
    for (const auto& task : list_tasks(scheduler)) {
      if (task.id == id) return task;
    }
    ADD_FAILURE() << "no task " << id;
    return {};
  }

  // Tasks "a" and "b" due `late` seconds before the clock's second, and a
  // scheduler over them whose first tick has started "a" (its model call
  // held until client->release()) and left "b" waiting for its turn.
  std::shared_ptr<Scheduler> first_runs_second_waits(std::int64_t late) {
    write_tasks({due_task("a", late), due_task("b", late)});
    auto scheduler = make_scheduler();
    EXPECT_TRUE(load_tasks(*scheduler->store(), *clock));
    client->hold();
    client->push_stream(ScriptedChatClient::text("A 完成"));
    client->push_stream(ScriptedChatClient::text("B 完成"));
    EXPECT_TRUE(scheduler->check_due_tasks());
    EXPECT_TRUE(client->wait_for_waiting(1));
    return scheduler;
  }

  std::filesystem::path session_file(const std::string& id, std::int64_t start) const {
    return *config::scheduled_sessions_dir() / (id + "-" + std::to_string(start) + ".jsonl");
  }

  torvik::testing::TempHome home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(utc("2026-12-14T09:00:30.500"));
  std::shared_ptr<ScriptedChatClient> client = std::make_shared<ScriptedChatClient>();
  RunnerDeps deps;
};

TEST_F(SchedulerTest, ARunHasItsOwnSessionAndFileAndRecordsItsTimes) {
  write_tasks({due_task("abc", 30)});
  auto scheduler = make_scheduler();
  ASSERT_TRUE(load_tasks(*scheduler->store(), *clock));
  client->push_stream(ScriptedChatClient::text("今日摘要已完成"));
  LogCapture log;
  const std::int64_t start = now();
  ASSERT_TRUE(scheduler->check_due_tasks());
  scheduler->wait_for_runs();

  const std::string session_id = "scheduled-abc-" + std::to_string(start);
  EXPECT_TRUE(deps.session_manager->has_session(session_id));
  const std::string lines = read_file(session_file("abc", start));
  EXPECT_NE(lines.find("\"提示abc\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"今日摘要已完成\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"assistant_final\""), std::string::npos) << lines;
  ASSERT_EQ(client->stream_calls().size(), 1u);

  const ScheduledTask saved = in_file("abc");
  EXPECT_EQ(saved.last_run_at, start);
  EXPECT_EQ(saved.next_run_at, utc_secs("2026-12-15T09:00:00"));
  EXPECT_EQ(in_memory(*scheduler, "abc"), saved);
  EXPECT_TRUE(log.has_message(log::Level::Info, "🚀 开始执行计划任务: 任务abc (abc)"));
  EXPECT_TRUE(log.has_message(log::Level::Info, "🕐 开始执行计划任务: 任务abc (abc) - 会话 " + session_id));
  EXPECT_TRUE(log.has_message(log::Level::Info, "✅ 已设置为后台任务模式"));
  EXPECT_TRUE(log.has_prefix(log::Level::Info, "✅ 计划任务执行完成: 任务abc (abc) - 耗时 0ms, 轮数: "));
  EXPECT_TRUE(log.has_message(log::Level::Info, "✅ 定时任务完成: 任务abc (abc) - 下次执行: Some(" +
                                                    std::to_string(utc_secs("2026-12-15T09:00:00")) + ")"));
}

// A scheduler holds the task as it loaded it; the file is then changed by
// another process (or by hand) before the due time. The run starts from the
// task as the file holds it at the claim: its new prompt and name; a task
// switched off or deleted there does not run.
TEST_F(SchedulerTest, ARunUsesTheTaskAsTheFileHoldsItWhenItsDueTimeIsClaimed) {
  struct Case {
    const char* name;
    std::optional<ScheduledTask> on_file;  // none: deleted
    bool runs;
  };
  ScheduledTask original = due_task("er", 5);
  original.prompt = "OLD";
  ScheduledTask edited = original;
  edited.prompt = "NEW";
  edited.name = "改过的";
  ScheduledTask off = original;
  off.enabled = false;
  const Case cases[] = {
      {"edited", edited, true},
      {"switched off", off, false},
      {"deleted", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_tasks({original});
    std::filesystem::remove(task_runs_path(task_file()));
    auto scheduler = make_scheduler();
    ASSERT_TRUE(load_tasks(*scheduler->store(), *clock));
    if (c.on_file) {
      write_tasks({*c.on_file});
    } else {
      write_tasks({});
    }
    EXPECT_EQ(in_memory(*scheduler, "er").prompt, "OLD");  // the copy it holds
    const std::size_t calls = client->stream_calls().size();
    if (c.runs) client->push_stream(ScriptedChatClient::text("完成"));
    LogCapture log(kCore);
    const std::int64_t start = now();
    ASSERT_TRUE(scheduler->check_due_tasks());
    scheduler->wait_for_runs();
    if (!c.runs) {
      EXPECT_EQ(client->stream_calls().size(), calls);
      EXPECT_FALSE(log.has_prefix(log::Level::Info, "🚀 开始执行计划任务: ")) << log.text();
      continue;
    }
    ASSERT_EQ(client->stream_calls().size(), calls + 1);
    std::string sent;
    const auto calls_made = client->stream_calls();
    for (const auto& message : calls_made.back().messages) {
      if (const auto* text = std::get_if<std::string>(&message.content)) sent += *text + "\n";
    }
    EXPECT_NE(sent.find("NEW"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("OLD"), std::string::npos) << sent;
    const std::string lines = read_file(session_file("er", start));
    EXPECT_NE(lines.find("\"NEW\""), std::string::npos) << lines;
    EXPECT_EQ(lines.find("OLD"), std::string::npos) << lines;
    EXPECT_TRUE(log.has_message(log::Level::Info, "🚀 开始执行计划任务: 改过的 (er)")) << log.text();
    EXPECT_EQ(in_file("er").prompt, "NEW");
  }
}

TEST_F(SchedulerTest, LateTasksRunUpToAMinuteAndAreSkippedAfter) {
  write_tasks({due_task("missed", 61), due_task("late", 30)});
  auto scheduler = make_scheduler();
  ASSERT_TRUE(load_tasks(*scheduler->store(), *clock));
  client->push_stream(ScriptedChatClient::text("好"));
  LogCapture log(kCore);
  ASSERT_TRUE(scheduler->check_due_tasks());
  scheduler->wait_for_runs();

  EXPECT_TRUE(log.has_message(log::Level::Info, "📅 任务 任务missed (missed) 错过执行时间超过一分钟 (设定: " +
                                                    std::to_string(now() - 61) + ", 当前: " +
                                                    std::to_string(now()) + ")，跳过并更新下次执行时间"));
  const ScheduledTask missed = in_file("missed");
  EXPECT_EQ(missed.last_run_at, std::nullopt);
  EXPECT_EQ(missed.next_run_at, utc_secs("2026-12-15T09:00:00"));
  EXPECT_EQ(in_file("late").last_run_at, now());
  EXPECT_EQ(in_file("late").next_run_at, utc_secs("2026-12-15T09:00:00"));
  EXPECT_EQ(client->stream_calls().size(), 1u);
}

TEST_F(SchedulerTest, OnePermitTheSecondTaskWaitsForTheNextTickAfterTheFirstEnds) {
  LogCapture log(kCore);
  auto scheduler = first_runs_second_waits(30);
  EXPECT_TRUE(log.has_message(log::Level::Debug, "已达到最大并发数，任务 b 标记为等待执行"));
  EXPECT_TRUE(in_memory(*scheduler, "b").waiting);

  // Later ticks while "a" runs: "a" is skipped as running, "b" keeps waiting,
  // however late it gets.
  clock->advance(std::chrono::seconds(20));
  ASSERT_TRUE(scheduler->check_due_tasks());
  EXPECT_EQ(log.count(log::Level::Debug, "任务 a 正在执行中，跳过"), 1u);
  EXPECT_EQ(log.count(log::Level::Debug, "已达到最大并发数，任务 b 标记为等待执行"), 2u);
  clock->advance(std::chrono::seconds(5));

  client->release();
  scheduler->wait_for_runs();
  EXPECT_EQ(client->stream_calls().size(), 1u);
  const std::int64_t b_start = now();
  ASSERT_TRUE(scheduler->check_due_tasks());
  scheduler->wait_for_runs();
  EXPECT_FALSE(log.has("任务 任务b (b) 错过执行时间"));
  EXPECT_EQ(client->stream_calls().size(), 2u);
  EXPECT_EQ(in_file("b").last_run_at, b_start);
  EXPECT_FALSE(in_memory(*scheduler, "b").waiting);
  EXPECT_TRUE(std::filesystem::exists(session_file("b", b_start)));
}

// Two tasks due at once with one permit: while the first runs, the second
// waits; the window's editor saves the second meanwhile (the next run is not
// sent, as the page does not show it). Whatever the save changed, other than
// its schedule, the second keeps its due time and runs once the first has
// ended, with what was saved; a save from a page that showed an older task
// keeps what another process saved since in the fields the page left alone.
TEST_F(SchedulerTest, AWaitingTaskSavedBeforeItsClaimRunsAtItsDueTimeWithWhatWasSaved) {
  struct Case {
    const char* name;
    std::function<void(ScheduledTask&)> edit;  // the page's save
    bool from_a_stale_page;                    // another process set the prompt to "P1" first
    std::string prompt_sent;
  };
  const Case cases[] = {
      {"saved unchanged", [](ScheduledTask&) {}, false, "提示b"},
      {"renamed", [](ScheduledTask& t) { t.name = "改名"; }, false, "提示b"},
      {"a new prompt", [](ScheduledTask& t) { t.prompt = "新提示"; }, false, "新提示"},
      {"renamed on a stale page", [](ScheduledTask& t) { t.name = "改名"; }, true, "P1"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock->set(utc("2026-12-14T09:00:30.500") + std::chrono::hours(24 * index++));
    write_tasks({due_task("a", 30), due_task("b", 30)});
    std::filesystem::remove(task_runs_path(task_file()));
    auto scheduler = make_scheduler();
    ASSERT_TRUE(load_tasks(*scheduler->store(), *clock));
    const std::int64_t due = *in_file("b").next_run_at;
    const std::size_t calls = client->stream_calls().size();
    client->hold();
    client->push_stream(ScriptedChatClient::text("A 完成"));
    client->push_stream(ScriptedChatClient::text("B 完成"));
    ASSERT_TRUE(scheduler->check_due_tasks());
    ASSERT_TRUE(client->wait_for_waiting(1));
    ASSERT_TRUE(in_memory(*scheduler, "b").waiting);

    const ScheduledTask shown = in_memory(*scheduler, "b");
    if (c.from_a_stale_page) {
      TaskStore other(task_file());
      ASSERT_TRUE(load_tasks(other, *clock));
      ScheduledTask elsewhere = get_all_tasks(other)[1];
      elsewhere.prompt = "P1";
      ASSERT_TRUE(upsert_task(other, elsewhere, *clock));
      // The scheduler takes the file in (as its window's list does).
      ASSERT_TRUE(take_in_file_changes(*scheduler->store()));
    }
    ScheduledTask saved = shown;
    c.edit(saved);
    saved.next_run_at.reset();
    saved.waiting = false;
    ASSERT_TRUE(upsert_task(*scheduler->store(), saved, *clock, Upsert::ReplaceOnly, shown));
    EXPECT_EQ(in_file("b").next_run_at, due);
    EXPECT_TRUE(in_memory(*scheduler, "b").waiting);

    clock->advance(std::chrono::seconds(5));
    client->release();
    scheduler->wait_for_runs();
    ASSERT_TRUE(scheduler->check_due_tasks());
    scheduler->wait_for_runs();
    const auto calls_made = client->stream_calls();
    ASSERT_EQ(calls_made.size(), calls + 2);
    std::string sent;
    for (const auto& message : calls_made.back().messages) {
      if (const auto* text = std::get_if<std::string>(&message.content)) sent += *text + "\n";
    }
    EXPECT_NE(sent.find(c.prompt_sent), std::string::npos) << sent;
    EXPECT_EQ(in_file("b").last_run_at, now());
    EXPECT_EQ(in_file("b").prompt, c.prompt_sent);
    EXPECT_EQ(in_file("b").name, saved.name);
  }
}

// The clock set back: a next run more than one period of its schedule
// ahead is computed again from the new time, so a task runs at its next
// time after the new now rather than once the clock has come round again;
// a smaller step back leaves it alone.
TEST_F(SchedulerTest, AClockSetBackMoreThanOnePeriodComputesTheNextRunAgain) {
  struct Case {
    const char* name;
    std::string cron;
    std::chrono::seconds back;
    std::optional<std::int64_t> next;  // none: the stored next run stays
  };
  const Case cases[] = {
      {"every minute, an hour back", "* * * * *", std::chrono::hours(1), utc_secs("2026-12-14T08:01:00")},
      {"every minute, 30 seconds back", "* * * * *", std::chrono::seconds(30), std::nullopt},
      {"daily, two hours back", "0 10 * * *", std::chrono::hours(2), std::nullopt},
      {"daily, two days back", "0 10 * * *", std::chrono::hours(48), utc_secs("2026-12-12T10:00:00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock->set(utc("2026-12-14T09:00:30.500"));
    ScheduledTask task = due_task("t", 0, c.cron);
    update_next_run(task, *clock);
    const std::int64_t stored = *task.next_run_at;
    write_tasks({task});
    auto scheduler = make_scheduler();
    ASSERT_TRUE(load_tasks(*scheduler->store(), *clock));
    clock->set(utc("2026-12-14T09:00:30.500") - c.back);
    ASSERT_TRUE(scheduler->check_due_tasks());
    scheduler->wait_for_runs();
    EXPECT_EQ(in_file("t").next_run_at, c.next.value_or(stored));
    EXPECT_EQ(client->stream_calls().size(), 0u);
  }
}

// The clock set a day forward skips the daily due time as missed; put right
// again, the next run (exactly one period ahead now) is computed again from
// the new time, and the day's due time runs. A clock that stays ahead keeps
// the next run it got.
TEST_F(SchedulerTest, AClockSetForwardAndPutRightRunsThatDaysDueTime) {
  ScheduledTask task = due_task("t", 0, "0 10 * * *");
  update_next_run(task, *clock);
  ASSERT_EQ(task.next_run_at, utc_secs("2026-12-14T10:00:00"));
  write_tasks({task});
  auto scheduler = make_scheduler();
  ASSERT_TRUE(load_tasks(*scheduler->store(), *clock));
  LogCapture log(kCore);

  clock->set(utc("2026-12-15T09:00:30.500"));
  ASSERT_TRUE(scheduler->check_due_tasks());
  EXPECT_TRUE(log.has("📅 任务 任务t (t) 错过执行时间超过一分钟"));
  EXPECT_EQ(in_file("t").next_run_at, utc_secs("2026-12-15T10:00:00"));
  ASSERT_TRUE(scheduler->check_due_tasks());
  EXPECT_EQ(in_file("t").next_run_at, utc_secs("2026-12-15T10:00:00"));

  clock->set(utc("2026-12-14T09:00:30.500"));
  ASSERT_TRUE(scheduler->check_due_tasks());
  EXPECT_EQ(in_file("t").next_run_at, utc_secs("2026-12-14T10:00:00"));
  EXPECT_TRUE(log.has("📅 任务 任务t (t) 的下次执行时间 " + std::to_string(utc_secs("2026-12-15T10:00:00")) +
                      " 晚于时钟现在允许的下一次执行时间，时钟已被调回，重新计算"));

  clock->set(utc("2026-12-14T10:00:02.000"));
  client->push_stream(ScriptedChatClient::text("好"));
  ASSERT_TRUE(scheduler->check_due_tasks());
  scheduler->wait_for_runs();
  EXPECT_EQ(client->stream_calls().size(), 1u);
  EXPECT_EQ(in_file("t").last_run_at, now());
  EXPECT_EQ(in_file("t").next_run_at, utc_secs("2026-12-15T10:00:00"));
  // The next run after the run is where it belongs: nothing moves it again.
  ASSERT_TRUE(scheduler->check_due_tasks());
  EXPECT_EQ(in_file("t").next_run_at, utc_secs("2026-12-15T10:00:00"));
  EXPECT_EQ(log.count(log::Level::Info, "重新计算"), 1u);
}

// Two tasks due at once with one permit: the second is held for its turn,
// noted in the run file (so that other processes leave it alone). Held past
// the minute, it is said once and not skipped; it runs once the first ends.
TEST_F(SchedulerTest, ATaskHeldForItsTurnPastTheMinuteIsSaidOnceAndRunsAtItsTurn) {
  const std::int64_t due = now();
  LogCapture log(kCore);
  auto scheduler = first_runs_second_waits(0);
  const std::string held = read_file(task_runs_path(task_file()));
  EXPECT_NE(held.find("\"waiting\": true"), std::string::npos) << held;

  for (int tick = 0; tick < 3; ++tick) {
    clock->advance(std::chrono::seconds(40));
    ASSERT_TRUE(scheduler->check_due_tasks());
  }
  const std::string said = "📅 任务 任务b (b) 已等待超过一分钟 (设定: " + std::to_string(due);
  EXPECT_EQ(log.count(log::Level::Info, said), 1u) << log.text();
  EXPECT_FALSE(log.has("任务 任务b (b) 错过执行时间"));
  EXPECT_EQ(in_file("b").next_run_at, due);

  client->release();
  scheduler->wait_for_runs();
  // Its run starts past the minute: no tick while it runs reports it
  // missed or moves its next run on.
  client->hold();
  ASSERT_TRUE(scheduler->check_due_tasks());
  ASSERT_TRUE(client->wait_for_waiting(1));
  for (int tick = 0; tick < 2; ++tick) {
    clock->advance(std::chrono::seconds(40));
    ASSERT_TRUE(scheduler->check_due_tasks());
  }
  EXPECT_FALSE(log.has("任务 任务b (b) 错过执行时间")) << log.text();
  EXPECT_EQ(in_file("b").next_run_at, due);
  client->release();
  scheduler->wait_for_runs();
  EXPECT_EQ(client->stream_calls().size(), 2u);
  EXPECT_EQ(in_file("b").last_run_at, now());
  const std::string ran = read_file(task_runs_path(task_file()));
  EXPECT_EQ(ran.find("\"waiting\""), std::string::npos) << ran;
}

// With one permit and three tasks due together, the two behind a run that
// takes minutes are both held for their turn: neither is skipped as
// missed, and they run one after the other in order.
TEST_F(SchedulerTest, EveryTaskBehindALongRunIsHeldForItsTurn) {
  const std::int64_t due = now();
  write_tasks({due_task("a", 0), due_task("b", 0), due_task("c", 0)});
  auto scheduler = make_scheduler();
  ASSERT_TRUE(load_tasks(*scheduler->store(), *clock));
  LogCapture log(kCore);
  client->hold();
  client->push_stream(ScriptedChatClient::text("A 完成"));
  ASSERT_TRUE(scheduler->check_due_tasks());
  ASSERT_TRUE(client->wait_for_waiting(1));
  for (int tick = 0; tick < 4; ++tick) {
    clock->advance(std::chrono::seconds(40));
    ASSERT_TRUE(scheduler->check_due_tasks());
  }
  EXPECT_FALSE(log.has("任务 任务b (b) 错过执行时间")) << log.text();
  EXPECT_FALSE(log.has("任务 任务c (c) 错过执行时间")) << log.text();
  EXPECT_EQ(in_file("b").next_run_at, due);
  EXPECT_EQ(in_file("c").next_run_at, due);

  client->push_stream(ScriptedChatClient::text("B 完成"));
  client->release();
  scheduler->wait_for_runs();
  client->hold();
  ASSERT_TRUE(scheduler->check_due_tasks());
  ASSERT_TRUE(client->wait_for_waiting(1));
  EXPECT_EQ(in_file("c").next_run_at, due);
  client->push_stream(ScriptedChatClient::text("C 完成"));
  client->release();
  scheduler->wait_for_runs();
  ASSERT_TRUE(scheduler->check_due_tasks());
  scheduler->wait_for_runs();
  EXPECT_EQ(client->stream_calls().size(), 3u);
  EXPECT_EQ(in_file("b").last_run_at, now());
  EXPECT_EQ(in_file("c").last_run_at, now());
  EXPECT_FALSE(log.has("任务 任务b (b) 错过执行时间")) << log.text();
  EXPECT_FALSE(log.has("任务 任务c (c) 错过执行时间")) << log.text();
}

TEST_F(SchedulerTest, ARunLongerThanAMinuteIsNotReportedMissedAndRecordsItsTimesAtTheEnd) {
  write_tasks({due_task("long", 0, "* * * * *")});
  auto scheduler = make_scheduler();
  ASSERT_TRUE(load_tasks(*scheduler->store(), *clock));
  const std::int64_t started = now();
  client->hold();
  client->push_stream(ScriptedChatClient::text("终于"));
  LogCapture log(kCore);
  ASSERT_TRUE(scheduler->check_due_tasks());
  ASSERT_TRUE(client->wait_for_waiting(1));

  // Ticks past the minute while it runs: its due time ran, it was not
  // missed, and nothing else starts.
  for (int i = 0; i < 2; ++i) {
    clock->advance(std::chrono::seconds(31));
    ASSERT_TRUE(scheduler->check_due_tasks());
  }
  EXPECT_FALSE(log.has("错过执行时间")) << log.text();
  EXPECT_EQ(in_file("long").next_run_at, started);
  EXPECT_EQ(in_file("long").last_run_at, std::nullopt);

  client->release();
  scheduler->wait_for_runs();
  EXPECT_EQ(in_file("long").last_run_at, now());
  EXPECT_EQ(in_file("long").next_run_at, utc_secs("2026-12-14T09:02:00"));
  EXPECT_EQ(client->stream_calls().size(), 1u);
  EXPECT_FALSE(log.has("错过执行时间")) << log.text();
}

TEST_F(SchedulerTest, AtTheSessionLimitNothingRunsAndTheTimesStillAdvance) {
  session::SessionManagerSettings settings;
  settings.timeout_secs = 0;
  settings.max_sessions = 1;
  deps.session_manager = session::SessionManager::create(settings);
  (void)deps.session_manager->get_or_create_session("cli-default");
  write_tasks({due_task("full", 30)});
  auto scheduler = make_scheduler();
  ASSERT_TRUE(load_tasks(*scheduler->store(), *clock));
  LogCapture log(kCore);
  ASSERT_TRUE(scheduler->check_due_tasks());
  scheduler->wait_for_runs();
  EXPECT_TRUE(
      log.has_message(log::Level::Error, "❌ 定时任务执行异常: 任务full (full) - 已达到最大会话数限制: 1"));
  EXPECT_TRUE(client->stream_calls().empty());
  EXPECT_EQ(in_file("full").last_run_at, now());
  EXPECT_EQ(in_file("full").next_run_at, utc_secs("2026-12-15T09:00:00"));
}

TEST_F(SchedulerTest, ASecondRunInTheSameSecondContinuesTheSession) {
  ScheduledTask task = due_task("twice", 0);
  client->push_stream(ScriptedChatClient::text("一"));
  client->push_stream(ScriptedChatClient::text("二"));
  auto first = execute_scheduled_task(deps, task, *clock);
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = execute_scheduled_task(deps, task, *clock);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(first->session_id, second->session_id);
  EXPECT_EQ(deps.session_manager->session_count(), 1u);
  EXPECT_TRUE(second->success);
  EXPECT_EQ(second->output, "二");
  EXPECT_EQ(second->error, std::nullopt);
  EXPECT_EQ(second->started_at, now());
  EXPECT_EQ(second->session_file, session_file("twice", now()));
  const std::string lines = read_file(second->session_file);
  EXPECT_NE(lines.find("\"一\""), std::string::npos);
  EXPECT_NE(lines.find("\"二\""), std::string::npos);
}

TEST_F(SchedulerTest, AnIdThatIsNotAFileNameRunsWithoutAFile) {
  ScheduledTask task = due_task("../escape", 0);
  client->push_stream(ScriptedChatClient::text("完成"));
  LogCapture log("torvik::core::scheduler::executor");
  auto result = execute_scheduled_task(deps, task, *clock);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(result->success);
  EXPECT_TRUE(log.has_message(log::Level::Error, "绑定会话文件失败: 任务 ID 不能用作文件名: ../escape"));
  EXPECT_FALSE(std::filesystem::exists(result->session_file));
  EXPECT_TRUE(std::filesystem::is_empty(*config::scheduled_sessions_dir()));
}

TEST_F(SchedulerTest, AFailedAgentRunIsLoggedAndItsTimesRecorded) {
  write_tasks({due_task("sad", 30)});
  auto scheduler = make_scheduler();
  ASSERT_TRUE(load_tasks(*scheduler->store(), *clock));
  client->push_stream(fail(ErrorCode::Unavailable, "服务不可用"));
  LogCapture log;
  ASSERT_TRUE(scheduler->check_due_tasks());
  scheduler->wait_for_runs();
  EXPECT_TRUE(log.has_prefix(log::Level::Warn, "⚠️ 定时任务执行失败: 任务sad (sad) - ") ||
              log.has_prefix(log::Level::Error, "❌ 定时任务执行异常: 任务sad (sad) - "))
      << log.text();
  EXPECT_EQ(in_file("sad").last_run_at, now());
}

TEST_F(SchedulerTest, ThePollLoopTicksAtOnceAndEndsAtTheTickAfterStop) {
  write_tasks({due_task("first", 30)});
  auto scheduler = make_scheduler(0);  // counts as 1 second
  client->push_stream(ScriptedChatClient::text("好"));
  client->push_stream(ScriptedChatClient::text("好"));
  LogCapture log(kCore);
  ASSERT_TRUE(start_scheduler(scheduler));
  EXPECT_TRUE(log.has_message(log::Level::Info, "📅 启动计划任务调度器 (轮询间隔: 0s, 最大并发: 1)"));
  EXPECT_TRUE(log.has_message(log::Level::Info, "📅 已加载 1 个计划任务"));
  ASSERT_TRUE(clock->wait_for_sleep_calls(2));  // the first tick is done
  scheduler->wait_for_runs();
  EXPECT_EQ(in_file("first").last_run_at, now());

  // A task due from now on runs at the next tick, one second later.
  ASSERT_TRUE(upsert_task(*scheduler->store(), due_task("second", 0), *clock));
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock->wait_for_sleep_calls(3));
  scheduler->wait_for_runs();
  EXPECT_EQ(in_file("second").last_run_at, now());

  // After stop_scheduler the next tick ends the loop and checks nothing.
  stop_scheduler(*scheduler);
  ASSERT_TRUE(upsert_task(*scheduler->store(), due_task("third", 0), *clock));
  clock->advance(std::chrono::seconds(1));
  scheduler.reset();
  EXPECT_TRUE(log.has_message(log::Level::Info, "📅 停止计划任务调度器"));
  EXPECT_TRUE(log.has_message(log::Level::Info, "📅 调度器收到停止信号，退出轮询循环"));
  EXPECT_EQ(in_file("third").last_run_at, std::nullopt);
  EXPECT_EQ(client->stream_calls().size(), 2u);
}

TEST_F(SchedulerTest, DisabledOrUnloadableSchedulersStartNoLoop) {
  config::SchedulerConfig config;
  config.enabled = false;
  auto disabled = new_scheduler(config, deps, clock);
  ASSERT_TRUE(disabled);
  LogCapture log(kCore);
  ASSERT_TRUE(start_scheduler(*disabled));
  EXPECT_TRUE(log.has_message(log::Level::Info, "📅 计划任务调度器已禁用"));
  EXPECT_FALSE(std::filesystem::exists(task_file()));

  write_file(task_file(), "{}");
  auto broken = make_scheduler();
  auto started = start_scheduler(broken);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().contexts().front(), "解析计划任务文件失败: " + task_file().string());
  EXPECT_FALSE(clock->wait_for_sleep_calls(1, std::chrono::milliseconds(0)));
}

TEST_F(SchedulerTest, DestroyingASchedulerEndsItsWaitAtOnce) {
  config::SchedulerConfig config;
  config.enabled = true;
  config.poll_interval_secs = 3600;
  auto scheduler = new_scheduler(config, deps, system_clock());
  ASSERT_TRUE(scheduler);
  ASSERT_TRUE(start_scheduler(*scheduler));
  scheduler->reset();  // returns at once instead of after an hour
}

TEST_F(SchedulerTest, AReplacedSchedulersLateRunKeepsChangesSavedThroughTheNewOne) {
  write_tasks({due_task("x", 30), due_task("other", -3600)});
  auto old_scheduler = make_scheduler(3600);
  client->hold();
  client->push_stream(ScriptedChatClient::text("旧的完成"));
  ASSERT_TRUE(start_scheduler(old_scheduler));
  ASSERT_TRUE(client->wait_for_waiting(1));
  const std::int64_t started = now();

  // The window replaces the scheduler and changes tasks through the new one.
  stop_scheduler(*old_scheduler);
  auto new_scheduler_made = make_scheduler(3600);
  EXPECT_EQ(new_scheduler_made->store(), old_scheduler->store());
  ASSERT_TRUE(load_tasks(*new_scheduler_made->store(), *clock));
  ScheduledTask changed = in_memory(*new_scheduler_made, "other");
  changed.prompt = "新的提示";
  ASSERT_TRUE(upsert_task(*new_scheduler_made->store(), changed, *clock));
  ScheduledTask added = due_task("added", -7200);
  ASSERT_TRUE(upsert_task(*new_scheduler_made->store(), added, *clock));

  clock->advance(std::chrono::seconds(3));
  client->release();
  old_scheduler->wait_for_runs();
  EXPECT_EQ(in_file("x").last_run_at, started + 3);
  EXPECT_EQ(in_file("other").prompt, "新的提示");
  EXPECT_EQ(in_file("added").next_run_at, added.next_run_at);
}

// Switching the scheduler off and on while a task runs: the new scheduler
// loads the file, where the task is still due, and must leave it to the run
// in progress.
TEST_F(SchedulerTest, ASchedulerReplacedDuringARunDoesNotStartThatTaskAgain) {
  write_tasks({due_task("x", 30)});
  auto old_scheduler = make_scheduler(3600);
  client->hold();
  client->push_stream(ScriptedChatClient::text("完成"));
  LogCapture log(kCore);
  const std::int64_t started = now();
  ASSERT_TRUE(start_scheduler(old_scheduler));
  ASSERT_TRUE(client->wait_for_waiting(1));

  stop_scheduler(*old_scheduler);
  auto replacement = make_scheduler(3600);
  ASSERT_TRUE(start_scheduler(replacement));
  EXPECT_EQ(in_memory(*replacement, "x").next_run_at, now() - 30);
  // Two sleeps of the old loop, then the new loop's first tick and its sleep.
  ASSERT_TRUE(clock->wait_for_sleep_calls(4));
  EXPECT_EQ(log.count(log::Level::Debug, "任务 x 正在执行中，跳过"), 1u) << log.text();

  client->release();
  old_scheduler->wait_for_runs();
  replacement->wait_for_runs();
  EXPECT_EQ(client->stream_calls().size(), 1u);
  EXPECT_EQ(log.count(log::Level::Info, "🚀 开始执行计划任务: 任务x (x)"), 1u) << log.text();
  EXPECT_EQ(in_file("x").last_run_at, started);
  EXPECT_EQ(in_file("x").next_run_at, utc_secs("2026-12-15T09:00:00"));
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(*config::scheduled_sessions_dir())) {
    files += entry.path().filename().string().starts_with("x-") ? 1 : 0;
  }
  EXPECT_EQ(files, 1u);
}

// A list read from the file before a run recorded its times still holds the
// due time that run was started for: the next tick moves the task on.
TEST_F(SchedulerTest, ADueTimeThatRanIsNotRunAgainFromAListLoadedBeforeItsRecord) {
  const ScheduledTask task = due_task("y", 30);
  write_tasks({task});
  auto scheduler = make_scheduler();
  ASSERT_TRUE(load_tasks(*scheduler->store(), *clock));
  client->push_stream(ScriptedChatClient::text("完成"));
  client->push_stream(ScriptedChatClient::text("明天也完成"));
  ASSERT_TRUE(scheduler->check_due_tasks());
  scheduler->wait_for_runs();
  const std::int64_t ran = now();
  ASSERT_EQ(in_file("y").last_run_at, ran);

  write_tasks({task});
  ASSERT_TRUE(load_tasks(*scheduler->store(), *clock));
  clock->advance(std::chrono::seconds(2));
  ASSERT_TRUE(scheduler->check_due_tasks());
  scheduler->wait_for_runs();
  EXPECT_EQ(client->stream_calls().size(), 1u);
  EXPECT_EQ(in_file("y").next_run_at, utc_secs("2026-12-15T09:00:00"));
  EXPECT_EQ(in_memory(*scheduler, "y").next_run_at, utc_secs("2026-12-15T09:00:00"));

  // The next due time runs as usual.
  clock->set(utc("2026-12-15T09:00:10.000"));
  ASSERT_TRUE(scheduler->check_due_tasks());
  scheduler->wait_for_runs();
  EXPECT_EQ(client->stream_calls().size(), 2u);
  EXPECT_EQ(in_file("y").last_run_at, utc_secs("2026-12-15T09:00:10"));
}

// The settings dialog saves a task while it runs: the run's end moves the
// next run from the task as saved, not from the copy the run started with.
TEST_F(SchedulerTest, ATaskEditedWhileItRunsKeepsTheEditWhenTheRunEnds) {
  struct Case {
    const char* name;
    std::string cron;  // as saved during the run
    bool enabled;
    std::optional<std::int64_t> next_after_run;
  };
  const Case cases[] = {
      {"a new time", "30 5 * * *", true, utc_secs("2026-12-14T05:30:00")},
      {"the same time, renamed", "0 3 * * *", true, utc_secs("2026-12-15T03:00:00")},
      {"switched off", "30 5 * * *", false, utc_secs("2026-12-14T05:30:00")},
      {"an expression that does not parse", "61 * * * *", true, std::nullopt},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A task of its own for each case: the due time of one that ran stays
    // remembered.
    const std::string id = "edit" + std::to_string(index++);
    clock->set(utc("2026-12-14T03:00:20.000"));
    write_tasks({due_task(id, 20, "0 3 * * *")});
    auto scheduler = make_scheduler();
    ASSERT_TRUE(load_tasks(*scheduler->store(), *clock));
    client->hold();
    client->push_stream(ScriptedChatClient::text("完成"));
    LogCapture log(kCore);
    ASSERT_TRUE(scheduler->check_due_tasks());
    ASSERT_TRUE(client->wait_for_waiting(1));

    // What the window's save does: the stored last run is kept, the next
    // run is worked out anew.
    ScheduledTask edited = in_memory(*scheduler, id);
    edited.name = "改过的";
    edited.cron = c.cron;
    edited.enabled = c.enabled;
    edited.next_run_at.reset();
    ASSERT_TRUE(upsert_task(*scheduler->store(), edited, *clock));

    clock->advance(std::chrono::seconds(8));
    client->release();
    scheduler->wait_for_runs();
    const ScheduledTask saved = in_file(id);
    EXPECT_EQ(saved.name, "改过的");
    EXPECT_EQ(saved.cron, c.cron);
    EXPECT_EQ(saved.enabled, c.enabled);
    EXPECT_EQ(saved.last_run_at, now());
    EXPECT_EQ(saved.next_run_at, c.next_after_run);
    EXPECT_EQ(in_memory(*scheduler, id), saved);
    EXPECT_TRUE(
        log.has_message(log::Level::Info,
                        "✅ 定时任务完成: 任务" + id + " (" + id + ") - 下次执行: " +
                            (c.next_after_run ? "Some(" + std::to_string(*c.next_after_run) + ")" : "None")))
        << log.text();
  }
}

// The scheduler is switched off and on while one of two due tasks runs: the
// new scheduler shares the old one's permit, so the second task waits for the
// run to end, and then runs.
TEST_F(SchedulerTest, ASchedulerReplacedDuringARunStartsNoOtherTaskUntilTheRunEnds) {
  write_tasks({due_task("a", 30), due_task("b", 30)});
  auto old_scheduler = make_scheduler(3600);
  client->hold();
  client->push_stream(ScriptedChatClient::text("A 完成"));
  client->push_stream(ScriptedChatClient::text("B 完成"));
  LogCapture log(kCore);
  ASSERT_TRUE(start_scheduler(old_scheduler));
  ASSERT_TRUE(client->wait_for_waiting(1));

  stop_scheduler(*old_scheduler);
  auto replacement = make_scheduler(3600);
  ASSERT_TRUE(start_scheduler(replacement));
  // Two sleeps of the old loop, then the new loop's first tick and its sleep.
  ASSERT_TRUE(clock->wait_for_sleep_calls(4));
  EXPECT_EQ(log.count(log::Level::Debug, "任务 a 正在执行中，跳过"), 1u) << log.text();
  EXPECT_EQ(log.count(log::Level::Debug, "已达到最大并发数，任务 b 标记为等待执行"), 2u) << log.text();
  EXPECT_EQ(client->stream_calls().size(), 1u);
  EXPECT_TRUE(in_memory(*replacement, "b").waiting);

  clock->advance(std::chrono::seconds(5));
  client->release();
  old_scheduler->wait_for_runs();
  const std::int64_t b_start = now();
  ASSERT_TRUE(replacement->check_due_tasks());  // the new loop's next tick
  replacement->wait_for_runs();
  EXPECT_EQ(client->stream_calls().size(), 2u);
  EXPECT_EQ(in_file("b").last_run_at, b_start);
  EXPECT_EQ(log.count(log::Level::Info, "🚀 开始执行计划任务: 任务b (b)"), 1u);
}

// A copy of the task file read while a task ran is written back after the
// run, and a new scheduler (the old one is gone, with all it kept in memory)
// loads it: the due time that ran is not run again.
TEST_F(SchedulerTest, ADueTimeThatRanIsNotRunAgainFromACopyWrittenBackAfterItsSchedulerWent) {
  write_tasks({due_task("z", 30)});
  std::string copy_read_mid_run;
  {
    auto scheduler = make_scheduler();
    ASSERT_TRUE(load_tasks(*scheduler->store(), *clock));
    client->hold();
    client->push_stream(ScriptedChatClient::text("完成"));
    ASSERT_TRUE(scheduler->check_due_tasks());
    ASSERT_TRUE(client->wait_for_waiting(1));
    copy_read_mid_run = read_file(task_file());
    client->release();
    scheduler->wait_for_runs();
  }
  const std::int64_t ran = now();
  ASSERT_EQ(in_file("z").last_run_at, ran);
  write_file(task_file(), copy_read_mid_run);

  clock->advance(std::chrono::seconds(2));
  LogCapture log(kCore);
  auto again = make_scheduler();
  ASSERT_TRUE(start_scheduler(again));
  ASSERT_TRUE(clock->wait_for_sleep_calls(2));
  again->wait_for_runs();
  EXPECT_EQ(client->stream_calls().size(), 1u);
  EXPECT_EQ(log.count(log::Level::Info, "🚀 开始执行计划任务: 任务z (z)"), 0u) << log.text();
  EXPECT_TRUE(log.has_message(
      log::Level::Debug, "任务 z 已为执行时间 " + std::to_string(ran - 30) + " 运行过，更新下次执行时间"))
      << log.text();
  EXPECT_EQ(in_file("z").next_run_at, utc_secs("2026-12-15T09:00:00"));
}

// The application released at the end of the process stops its run through
// the session's abort flag and gives the due time back: nothing is recorded
// as run or failed, the log says it was given back, and the due time is
// free for the next process (here a scheduler started anew) to run.
TEST_F(SchedulerTest, ReleasingAStartedSchedulerStopsItsRunThroughTheSessionAbortFlagAndGivesItBack) {
  write_tasks({due_task("stuck", 30), due_task("next", 30)});
  const std::int64_t due = now() - 30;
  auto scheduler = make_scheduler(3600);
  client->hold();
  client->push_stream(ScriptedChatClient::text("不会到达"));
  ASSERT_TRUE(start_scheduler(scheduler));
  ASSERT_TRUE(client->wait_for_waiting(1));
  LogCapture log(kCore);
  scheduler.reset();  // returns once the held call has seen the abort
  EXPECT_TRUE(log.has_prefix(
      log::Level::Warn,
      "⏏️ 进程结束，计划任务 任务stuck (stuck) 的本次执行已中止并交还 (执行时间: " +
          std::to_string(due) + ")"))
      << log.text();
  EXPECT_FALSE(log.has("定时任务执行失败")) << log.text();
  EXPECT_FALSE(log.has("定时任务执行异常")) << log.text();
  EXPECT_FALSE(log.has("定时任务完成")) << log.text();
  EXPECT_EQ(in_file("stuck").last_run_at, std::nullopt);
  EXPECT_EQ(in_file("stuck").next_run_at, due);
  const std::string runs = read_file(task_runs_path(task_file()));
  EXPECT_NE(runs.find("\"returned\": true"), std::string::npos) << runs;

  // Both run, in order, in the next process's scheduler (one permit).
  client->release();
  client->push_stream(ScriptedChatClient::text("完成"));
  client->push_stream(ScriptedChatClient::text("完成"));
  auto next = make_scheduler();
  ASSERT_TRUE(load_tasks(*next->store(), *clock));
  ASSERT_TRUE(next->check_due_tasks());
  next->wait_for_runs();
  ASSERT_TRUE(next->check_due_tasks());
  next->wait_for_runs();
  EXPECT_EQ(in_file("stuck").last_run_at, now());
  EXPECT_EQ(in_file("next").last_run_at, now());
  EXPECT_TRUE(due_time_ran(*next->store(), "stuck", due));
}

// A process whose input ended finishes the run it started before it ends:
// finish_runs waits for it, starts no other (the task waiting for its turn
// is given back for another process), and the run records its real outcome.
TEST_F(SchedulerTest, FinishingRunsWaitsForTheRunGoingOnAndStartsNoOther) {
  const std::int64_t due = now();
  LogCapture log(kCore);
  auto scheduler = first_runs_second_waits(0);
  EXPECT_TRUE(scheduler->runs_in_progress());
  auto finished = std::async(std::launch::async, [&] { scheduler->finish_runs(); });
  EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(scheduler->check_due_tasks());  // a tick meanwhile starts nothing
  client->release();
  finished.get();
  EXPECT_FALSE(scheduler->runs_in_progress());
  ASSERT_TRUE(scheduler->check_due_tasks());
  scheduler->wait_for_runs();
  EXPECT_EQ(client->stream_calls().size(), 1u);
  EXPECT_TRUE(log.has(log::Level::Info, "✅ 定时任务完成: 任务a (a) - 下次执行: Some(")) << log.text();
  EXPECT_EQ(in_file("a").last_run_at, now());
  EXPECT_EQ(in_file("b").last_run_at, std::nullopt);
  EXPECT_EQ(in_file("b").next_run_at, due);
  const json::Json runs = *json::parse_strict(read_file(task_runs_path(task_file())));
  EXPECT_EQ(runs["a"]["finished"], true);
  EXPECT_EQ(runs["b"]["returned"], true);
}

}  // namespace
}  // namespace torvik::scheduler
