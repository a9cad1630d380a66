#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "desktop_app/windows.h"
#include "scheduler/scheduled_task.h"
#include "scheduler/scheduler.h"
#include "scheduler/task_store.h"
#include "support/log_capture.h"

namespace torvik::desktop_app {
namespace {

namespace fs = std::filesystem;
using torvik::testing::read_file;
using torvik::testing::write_file;

class SchedulerCommands : public testing::CommandFixture {
 public:
  // For the cases shared by the tests with and without a scheduler.
  using testing::CommandFixture::error_of;
  using testing::CommandFixture::ok;

 protected:
  fs::path task_file() const { return base() / "scheduled_tasks.json"; }
  std::vector<scheduler::ScheduledTask> in_file() const {
    auto tasks = scheduler::tasks_from_json(read_file(task_file()));
    EXPECT_TRUE(tasks) << read_file(task_file());
    return tasks ? *tasks : std::vector<scheduler::ScheduledTask>{};
  }
  static std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::shared_ptr<scheduler::Scheduler> running(const console::AgentApp& app) {
    std::shared_lock lock(app.scheduler->mutex);
    return app.scheduler->scheduler;
  }
};

// The three task commands, the same way with or without a scheduler.
void exercise_task_commands(SchedulerCommands& t,
                            const std::function<nlohmann::json(std::string_view, nlohmann::json)>& ok,
                            const std::function<std::vector<scheduler::ScheduledTask>()>& stored) {
  (void)t;
  EXPECT_EQ(ok("get_all_scheduled_tasks", nlohmann::json::object()), nlohmann::json::array());

  const std::string id =
      ok("upsert_scheduled_task", {{"name", "daily"}, {"prompt", "p"}, {"cron", "0 9 * * *"}});
  EXPECT_EQ(id.size(), 36u);
  const std::string off =
      ok("upsert_scheduled_task",
         {{"id", "off"}, {"name", "o"}, {"prompt", "p"}, {"cron", "0 9 * * *"}, {"enabled", false}});
  EXPECT_EQ(off, "off");
  torvik::testing::LogCapture logs;
  ok("upsert_scheduled_task",
     {{"id", "bad"}, {"name", "b"}, {"prompt", "p"}, {"cron", "not cron"}, {"enabled", nullptr}});
  EXPECT_TRUE(logs.has(log::Level::Warn, "not cron")) << "the cron warning names the expression";

  std::vector<scheduler::ScheduledTask> tasks = stored();
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].id, id);
  EXPECT_TRUE(tasks[0].next_run_at);
  EXPECT_EQ(tasks[0].last_run_at, std::nullopt);
  EXPECT_EQ(tasks[1].next_run_at, std::nullopt);
  EXPECT_EQ(tasks[2].id, "bad");
  EXPECT_TRUE(tasks[2].enabled);
  EXPECT_EQ(tasks[2].next_run_at, std::nullopt);

  const nlohmann::json listed = ok("get_all_scheduled_tasks", nlohmann::json::object());
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1], (nlohmann::json{{"id", "off"},
                                       {"name", "o"},
                                       {"enabled", false},
                                       {"cron", "0 9 * * *"},
                                       {"prompt", "p"},
                                       {"last_run_at", nullptr},
                                       {"next_run_at", nullptr}}));

  ok("delete_scheduled_task", {{"id", "unknown"}});
  EXPECT_EQ(stored().size(), 3u);
  ok("delete_scheduled_task", {{"id", "bad"}});
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(SchedulerCommands, TaskCommandsWithoutAScheduler) {
  EXPECT_EQ(ok("get_all_scheduled_tasks"), nlohmann::json::array());
  EXPECT_EQ(read_file(task_file()), "[]");
  exercise_task_commands(
      *this, [this](std::string_view n, nlohmann::json a) { return ok(n, std::move(a)); },
      [this] { return in_file(); });
}

TEST_F(SchedulerCommands, TaskCommandsWithARunningScheduler) {
  write_file(base() / "scheduled_tasks.json", "[]");
  auto app = build_app();
  ASSERT_TRUE(app);
  ASSERT_TRUE(ok("set_scheduler_config", {{"enabled", true}, {"pollIntervalSecs", 3600}}).is_null());
  ASSERT_TRUE(running(*app));
  exercise_task_commands(
      *this, [this](std::string_view n, nlohmann::json a) { return ok(n, std::move(a)); },
      [&] { return scheduler::list_tasks(*running(*app)); });
  EXPECT_EQ(in_file(), scheduler::list_tasks(*running(*app)));

  // A task that ran keeps its last run time when it is edited.
  const std::string id = scheduler::list_tasks(*running(*app)).at(0).id;
  ASSERT_TRUE(scheduler::record_task_run(*running(*app)->store(), id, 1700000000, std::nullopt));
  ok("upsert_scheduled_task", {{"id", id}, {"name", "edited"}, {"prompt", "p"}, {"cron", "0 8 * * *"}});
  EXPECT_EQ(scheduler::list_tasks(*running(*app)).at(0).last_run_at, 1700000000);
  EXPECT_EQ(in_file().at(0).name, "edited");
}

// A task saved while the scheduler is being switched on ends up in the
// running scheduler's store as well as in the file, whichever comes first.
TEST_F(SchedulerCommands, ATaskSavedWhileTheSchedulerStartsIsKept) {
  auto app = build_app();
  ASSERT_TRUE(app);
  for (int round = 0; round < 500; ++round) {
    ok("set_scheduler_config", {{"enabled", false}, {"pollIntervalSecs", 3600}});
    write_file(task_file(), "[]");
    const std::string id = "t" + std::to_string(round);
    std::thread start([&] { ok("set_scheduler_config", {{"enabled", true}, {"pollIntervalSecs", 3600}}); });
    ok("upsert_scheduled_task", {{"id", id}, {"name", "n"}, {"prompt", "p"}, {"cron", "0 9 * * *"}});
    start.join();
    const auto scheduler = running(*app);
    ASSERT_TRUE(scheduler);
    const auto listed = scheduler::list_tasks(*scheduler);
    ASSERT_EQ(listed.size(), 1u) << "round " << round;
    EXPECT_EQ(listed[0].id, id);
    ASSERT_EQ(in_file().size(), 1u) << "round " << round;
  }
}

// A task the page was shown and another process then deleted (through its
// own store, or by hand in the file): the list no longer holds it, and
// saving it from the page answers that it is gone instead of making it
// again; the other tasks are edited as before, and an id the page never
// saw still adds a task. The same with and without a running scheduler.
void a_task_deleted_elsewhere(SchedulerCommands& t, const fs::path& file,
                              const std::function<std::vector<scheduler::ScheduledTask>()>& stored) {
  const std::string two_tasks =
      R"([{"id":"a","name":"A","enabled":true,"cron":"0 9 * * *","prompt":"p","last_run_at":null,"next_run_at":null},)"
      R"({"id":"b","name":"B","enabled":true,"cron":"0 9 * * *","prompt":"p","last_run_at":null,"next_run_at":null}])";
  for (const bool by_hand : {false, true}) {
    SCOPED_TRACE(by_hand ? "deleted by hand" : "deleted by another store");
    write_file(file, two_tasks);
    ASSERT_EQ(t.ok("get_all_scheduled_tasks").size(), 2u);
    if (by_hand) {
      auto tasks = scheduler::tasks_from_json(read_file(file));
      ASSERT_TRUE(tasks);
      tasks->erase(tasks->begin());
      ASSERT_TRUE(scheduler::save_tasks(file, *tasks));
    } else {
      scheduler::TaskStore other(file);
      ASSERT_TRUE(scheduler::load_tasks(other));
      ASSERT_TRUE(scheduler::delete_task(other, "a"));
    }
    const nlohmann::json listed = t.ok("get_all_scheduled_tasks");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], "b");

    EXPECT_EQ(t.error_of("upsert_scheduled_task",
                         {{"id", "a"}, {"name", "A2"}, {"prompt", "NEW"}, {"cron", "0 9 * * *"}}),
              "任务不存在: a");
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0].id, "b");
    EXPECT_EQ(read_file(file).find("\"a\""), std::string::npos) << read_file(file);

    EXPECT_EQ(t.ok("upsert_scheduled_task",
                   {{"id", "b"}, {"name", "B2"}, {"prompt", "NEW"}, {"cron", "0 9 * * *"}}),
              "b");
    EXPECT_EQ(
        t.ok("upsert_scheduled_task", {{"id", "c"}, {"name", "C"}, {"prompt", "p"}, {"cron", "0 9 * * *"}}),
        "c");
    auto on_file = scheduler::tasks_from_json(read_file(file));
    ASSERT_TRUE(on_file);
    ASSERT_EQ(on_file->size(), 2u);
    EXPECT_EQ((*on_file)[0].prompt, "NEW");
    EXPECT_EQ((*on_file)[1].id, "c");
    EXPECT_EQ(stored(), *on_file);
    // Deleted from the page itself, an id is new again.
    t.ok("delete_scheduled_task", {{"id", "c"}});
    EXPECT_EQ(
        t.ok("upsert_scheduled_task", {{"id", "c"}, {"name", "C"}, {"prompt", "p"}, {"cron", "0 9 * * *"}}),
        "c");
    t.ok("delete_scheduled_task", {{"id", "c"}});
  }
}

TEST_F(SchedulerCommands, ATaskDeletedElsewhereIsNotMadeAgainWithoutAScheduler) {
  a_task_deleted_elsewhere(*this, task_file(), [this] { return in_file(); });
}

TEST_F(SchedulerCommands, ATaskDeletedElsewhereIsNotMadeAgainWithARunningScheduler) {
  write_file(task_file(), "[]");
  auto app = build_app();
  ASSERT_TRUE(app);
  ASSERT_TRUE(ok("set_scheduler_config", {{"enabled", true}, {"pollIntervalSecs", 3600}}).is_null());
  ASSERT_TRUE(running(*app));
  a_task_deleted_elsewhere(*this, task_file(), [&] { return scheduler::list_tasks(*running(*app)); });
}

TEST_F(SchedulerCommands, EditingATaskKeepsWhenItLastRan) {
  write_file(
      task_file(),
      R"([{"id":"t","name":"n","enabled":true,"cron":"0 9 * * *","prompt":"p","last_run_at":1700000000,"next_run_at":null}])");
  ok("upsert_scheduled_task", {{"id", "t"}, {"name", "renamed"}, {"prompt", "p2"}, {"cron", "0 10 * * *"}});
  auto tasks = in_file();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].name, "renamed");
  EXPECT_EQ(tasks[0].last_run_at, 1700000000);
}

// The page shows task t; another process then changes its prompt (or its
// schedule), and the window's scheduler takes the file in. The page saves t
// with the values it showed beside the new ones: the fields the user
// changed are saved, every other field keeps what the file holds, and a
// schedule left as shown keeps the stored next run time.
TEST_F(SchedulerCommands, AStalePageSavesOnlyWhatTheUserChanged) {
  write_file(task_file(), "[]");
  auto app = build_app();
  ASSERT_TRUE(app);
  ASSERT_TRUE(ok("set_scheduler_config", {{"enabled", true}, {"pollIntervalSecs", 3600}}).is_null());
  ASSERT_TRUE(running(*app));
  struct Case {
    const char* name;
    std::function<void(scheduler::ScheduledTask&)> elsewhere;  // the other process's edit
    nlohmann::json edit;                                        // what the user changed on the page
    std::string prompt, cron, name_after;
  };
  const Case cases[] = {
      {"prompt changed elsewhere, renamed here", [](auto& t) { t.prompt = "P1"; }, {{"name", "新名"}}, "P1",
       "0 9 * * *", "新名"},
      {"schedule changed elsewhere, renamed here", [](auto& t) { t.cron = "30 7 * * *"; }, {{"name", "新名"}}, "P0",
       "30 7 * * *", "新名"},
      {"prompt changed elsewhere and here", [](auto& t) { t.prompt = "P1"; }, {{"prompt", "P2"}}, "P2",
       "0 9 * * *", "任务"},
      {"nothing changed here", [](auto& t) { t.prompt = "P1"; }, nlohmann::json::object(), "P1", "0 9 * * *",
       "任务"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id =
        ok("upsert_scheduled_task", {{"name", "任务"}, {"prompt", "P0"}, {"cron", "0 9 * * *"}});
    const nlohmann::json listed = ok("get_all_scheduled_tasks");
    nlohmann::json shown;
    for (const auto& task : listed) {
      if (task["id"] == id) shown = task;
    }
    ASSERT_FALSE(shown.is_null());
    {
      scheduler::TaskStore other(task_file());
      ASSERT_TRUE(scheduler::load_tasks(other));
      for (auto task : scheduler::get_all_tasks(other)) {
        if (task.id != id) continue;
        c.elsewhere(task);
        task.next_run_at.reset();
        ASSERT_TRUE(scheduler::upsert_task(other, task));
      }
    }
    // The window's scheduler takes the file in, as its list does.
    ASSERT_TRUE(scheduler::take_in_file_changes(*running(*app)->store()));
    std::optional<std::int64_t> stored_next;
    for (const auto& task : in_file()) {
      if (task.id == id) stored_next = task.next_run_at;
    }
    nlohmann::json args = {{"id", id},
                           {"name", shown["name"]},
                           {"prompt", shown["prompt"]},
                           {"cron", shown["cron"]},
                           {"enabled", shown["enabled"]},
                           {"shownName", shown["name"]},
                           {"shownPrompt", shown["prompt"]},
                           {"shownCron", shown["cron"]},
                           {"shownEnabled", shown["enabled"]}};
    args.update(c.edit);
    EXPECT_EQ(ok("upsert_scheduled_task", args), id);
    for (const auto& task : in_file()) {
      if (task.id != id) continue;
      EXPECT_EQ(task.prompt, c.prompt);
      EXPECT_EQ(task.cron, c.cron);
      EXPECT_EQ(task.name, c.name_after);
      EXPECT_EQ(task.next_run_at, stored_next);
    }
    ok("delete_scheduled_task", {{"id", id}});
  }
}

TEST_F(SchedulerCommands, AMalformedTaskFileIsReportedAndKept) {
  write_file(task_file(), "[{");
  EXPECT_EQ(error_of("get_all_scheduled_tasks"), "解析计划任务文件失败: " + task_file().string());
  EXPECT_FALSE(call("upsert_scheduled_task", {{"name", "n"}, {"prompt", "p"}, {"cron", "* * * * *"}}));
  EXPECT_EQ(read_file(task_file()), "[{");
}

// Switching the scheduler on over a task file that does not parse answers
// with the file and the cause, as the log line does.
TEST_F(SchedulerCommands, SwitchingOnOverABrokenTaskFileNamesTheFile) {
  auto app = build_app();
  ASSERT_TRUE(app);
  write_file(task_file(), "[{");
  torvik::testing::LogCapture logs;
  const std::string error = error_of("set_scheduler_config", {{"enabled", true}, {"pollIntervalSecs", 3600}});
  const std::string cause = "启动新调度器失败: 解析计划任务文件失败: " + task_file().string() + ": ";
  EXPECT_TRUE(error.starts_with(cause)) << error;
  EXPECT_GT(error.size(), cause.size()) << error;
  EXPECT_TRUE(logs.has_message(log::Level::Error, "❌ " + error)) << logs.text();
  EXPECT_EQ(running(*app), nullptr);
  EXPECT_EQ(read_file(task_file()), "[{");
}

TEST_F(SchedulerCommands, BeforeTheBuildOnlyTheSettingsChange) {
  ok("set_scheduler_config", {{"enabled", true}, {"pollIntervalSecs", 7}});
  EXPECT_EQ(ok("get_scheduler_config"), (nlohmann::json{{"enabled", true}, {"poll_interval_secs", 7}}));
  EXPECT_FALSE(fs::exists(task_file()));
}

TEST_F(SchedulerCommands, ANewSettingReplacesTheSchedulerWhichRunsADueTask) {
  auto app = build_app();
  ASSERT_TRUE(app);
  ok("set_scheduler_config", {{"enabled", true}, {"pollIntervalSecs", 3600}});
  const auto first = running(*app);
  ASSERT_TRUE(first);

  torvik::testing::LogCapture logs;
  ok("set_scheduler_config", {{"enabled", false}, {"pollIntervalSecs", 10}});
  EXPECT_EQ(running(*app), nullptr);
  EXPECT_TRUE(logs.has_message(log::Level::Info, "📅 正在停止旧的计划任务调度器以应用新配置"));
  EXPECT_TRUE(logs.has_message(log::Level::Info, "✅ 计划任务调度器已禁用"));
  EXPECT_EQ(ok("get_scheduler_config"), (nlohmann::json{{"enabled", false}, {"poll_interval_secs", 10}}));

  chat.push_chat(torvik::testing::FakeAnswer::chat_reply("scheduled answer"));
  const std::int64_t due = now_secs() - 5;
  write_file(
      task_file(),
      R"([{"id":"due","name":"n","enabled":true,"cron":"* * * * *","prompt":"run me","last_run_at":null,"next_run_at":)" +
          std::to_string(due) + "}]");
  ok("set_scheduler_config", {{"enabled", true}, {"pollIntervalSecs", 3600}});
  const auto second = running(*app);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(logs.has_message(log::Level::Info, "✅ 计划任务调度器已更新并启动"));
  // The first tick fires at once and starts the due task's run.
  ASSERT_TRUE(chat.wait_for_requests(1, std::chrono::seconds(60)));
  second->wait_for_runs();
  EXPECT_TRUE(scheduler::list_tasks(*second).at(0).last_run_at);
}

// The window app closed (its close set to "exit") while a scheduled run
// goes on, after the run's command: the run is cut short and its record
// written (run, cut after one tool call) before anything ends the process.
TEST_F(SchedulerCommands, ClosingTheWindowAppRecordsACutRunBeforeTheProcessEnds) {
  auto app = build_app();
  ASSERT_TRUE(app);
  chat.push_chat(torvik::testing::FakeAnswer::streamed_tool_call("shell", R"({"command":"echo A"})"));
  chat.push_chat(torvik::testing::FakeAnswer::streamed_text("done").hold());
  const std::int64_t due = now_secs() - 5;
  write_file(
      task_file(),
      R"([{"id":"due","name":"n","enabled":true,"cron":"0 0 1 1 *","prompt":"run me","last_run_at":null,"next_run_at":)" +
          std::to_string(due) + "}]");
  ok("set_scheduler_config", {{"enabled", true}, {"pollIntervalSecs", 3600}});
  ASSERT_TRUE(running(*app));
  // Its command ran; its next model call waits.
  ASSERT_TRUE(chat.wait_for_requests(2, std::chrono::seconds(60)));

  std::optional<nlohmann::json> record_at_end;
  gui.end_process = [&](int) {
    auto runs = nlohmann::json::parse(read_file(scheduler::task_runs_path(task_file())), nullptr, false);
    record_at_end = runs.is_object() && runs.contains("due") ? runs["due"] : nlohmann::json();
  };
  exit_gui_app(gui);
  ASSERT_TRUE(record_at_end.has_value());
  EXPECT_EQ(record_at_end->value("finished", false), true) << record_at_end->dump();
  EXPECT_EQ(record_at_end->value("cut", false), true) << record_at_end->dump();
  EXPECT_EQ(record_at_end->value("tool_calls", 0), 1) << record_at_end->dump();
  EXPECT_FALSE(record_at_end->contains("returned")) << record_at_end->dump();
  EXPECT_TRUE(in_file().at(0).last_run_at.has_value());
  EXPECT_EQ(shell.exit_requests(), std::vector<int>{0});
  EXPECT_EQ(chat.requests().size(), 2u);
}

}  // namespace
}  // namespace torvik::desktop_app
