#include "scheduler/task_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "config/paths.h"
#include "platform/files.h"
#include "scheduler/task_schedule.h"
#include "scheduler_test_util.h"
#include "support/log_capture.h"
#include "support/process_mark.h"
#include "support/temp_home.h"
#include "utils/json.h"

namespace torvik::scheduler {
namespace {

namespace fs = std::filesystem;
using testing::utc;
using testing::utc_secs;
using torvik::testing::read_file;
using torvik::testing::write_file;

ScheduledTask make_task(std::string id, std::string cron = "0 9 * * *", bool enabled = true) {
  ScheduledTask task;
  task.id = std::move(id);
  task.name = "任务" + task.id;
  task.enabled = enabled;
  task.cron = std::move(cron);
  task.prompt = "做点事";
  return task;
}

class TaskStoreTest : public ::testing::Test {
 protected:
  TaskStoreTest() {
    auto made = new_task_store();
    EXPECT_TRUE(made) << made.error().to_string();
    store = *made;
    path = store->path();
  }

  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& task : get_all_tasks(*store)) out.push_back(task.id);
    return out;
  }

  torvik::testing::TempHome home;
  ManualClock clock{utc("2026-12-14T08:30:00.250")};
  std::shared_ptr<TaskStore> store;
  std::filesystem::path path;
};

TEST_F(TaskStoreTest, FileLayoutGolden) {
  EXPECT_EQ(path, *config::base_dir() / "scheduled_tasks.json");
  ScheduledTask first = make_task("a");
  first.prompt = "总结 \"今天\"\n的邮件";
  first.next_run_at = 1797238800;
  first.waiting = true;
  ScheduledTask second = make_task("b", "*/15 * * * *", false);
  second.last_run_at = 5;
  ASSERT_TRUE(save_tasks(path, {first, second}));
  EXPECT_EQ(read_file(path),
            "[\n"
            "  {\n"
            "    \"id\": \"a\",\n"
            "    \"name\": \"任务a\",\n"
            "    \"enabled\": true,\n"
            "    \"cron\": \"0 9 * * *\",\n"
            "    \"prompt\": \"总结 \\\"今天\\\"\\n的邮件\",\n"
            "    \"last_run_at\": null,\n"
            "    \"next_run_at\": 1797238800\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"b\",\n"
            "    \"name\": \"任务b\",\n"
            "    \"enabled\": false,\n"
            "    \"cron\": \"*/15 * * * *\",\n"
            "    \"prompt\": \"做点事\",\n"
            "    \"last_run_at\": 5,\n"
            "    \"next_run_at\": null\n"
            "  }\n"
            "]");
  ASSERT_TRUE(save_tasks(path, {}));
  EXPECT_EQ(read_file(path), "[]");
  // Saving leaves no temporary file beside the task file.
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(TaskStoreTest, MissingFileIsCreatedEmpty) {
  std::filesystem::remove_all(path.parent_path());
  torvik::testing::LogCapture log("torvik::core::scheduler::store");
  ASSERT_TRUE(load_tasks(*store, clock));
  EXPECT_EQ(read_file(path), "[]");
  EXPECT_TRUE(get_all_tasks(*store).empty());
  EXPECT_TRUE(log.has_message(log::Level::Info, "计划任务文件不存在，创建空列表: " + path.string()));
}

TEST_F(TaskStoreTest, UnreadableFilesKeepTheListAndTheFile) {
  write_file(path, R"([{"id":"keep","name":"n","enabled":true,"cron":"0 9 * * *","prompt":"p"}])");
  ASSERT_TRUE(load_tasks(*store, clock));
  const auto before = get_all_tasks(*store);
  const std::string bad[] = {
      "",
      "{}",
      "[1]",
      R"([{"id":"x","id":"y","name":"n","enabled":true,"cron":"0 9 * * *","prompt":"p"}])",
      R"([{"id":"x","name":"n","enabled":"true","cron":"0 9 * * *","prompt":"p"}])",
      R"([{"id":"x","name":"n","enabled":true,"cron":"0 9 * * *"}])",
      R"([{"id":"x","name":"n","enabled":true,"cron":"0 9 * * *","prompt":"p","next_run_at":1.5}])",
      R"([{"id":"x","name":"n","enabled":true,"cron":"0 9 * * *","prompt":"p","last_run_at":"5"}])",
      "[] x",
  };
  for (const auto& text : bad) {
    write_file(path, text);
    auto loaded = load_tasks(*store, clock);
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(loaded.error().contexts().front(), "解析计划任务文件失败: " + path.string()) << text;
    EXPECT_EQ(get_all_tasks(*store), before) << text;
    EXPECT_EQ(read_file(path), text);
  }
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  auto unreadable = load_tasks(*store, clock);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().contexts().front(), "读取计划任务文件失败: " + path.string());
}

TEST_F(TaskStoreTest, LoadFillsMissingTimesInMemoryOnlyAndCountsInvalidExpressions) {
  const std::string text =
      R"([{"id":"new","name":"无时间","enabled":true,"cron":"0 9 * * *","prompt":"p","extra":[1]},)"
      R"({"id":"off","name":"停用","enabled":false,"cron":"0 9 * * *","prompt":"p"},)"
      R"({"id":"past","name":"过期","enabled":true,"cron":"0 9 * * *","prompt":"p","last_run_at":null,"next_run_at":100},)"
      R"({"id":"bad","name":"坏","enabled":false,"cron":"0 9 * * 0","prompt":"p"}])";
  write_file(path, text);
  torvik::testing::LogCapture log;
  ASSERT_TRUE(load_tasks(*store, clock));
  const auto tasks = get_all_tasks(*store);
  ASSERT_EQ(tasks.size(), 4u);
  EXPECT_EQ(tasks[0].next_run_at, utc_secs("2026-12-14T09:00:00"));
  EXPECT_EQ(tasks[0].last_run_at, std::nullopt);
  EXPECT_EQ(tasks[1].next_run_at, std::nullopt);
  EXPECT_EQ(tasks[2].next_run_at, 100);  // a past time is kept: due at the first poll
  EXPECT_FALSE(tasks[0].waiting);
  EXPECT_TRUE(log.has_prefix(log::Level::Warn, "任务 bad (坏) 的 cron 表达式无效: 0 9 * * 0 - "));
  EXPECT_TRUE(log.has_message(log::Level::Warn, "加载了 4 个计划任务，其中 1 个 cron 表达式无效"));
  EXPECT_EQ(read_file(path), text);  // loading writes nothing back

  write_file(path, "[]");
  torvik::testing::LogCapture quiet;
  ASSERT_TRUE(load_tasks(*store, clock));
  EXPECT_TRUE(quiet.has_message(log::Level::Info, "加载了 0 个计划任务"));
  EXPECT_TRUE(get_all_tasks(*store).empty());
}

TEST_F(TaskStoreTest, UpsertInsertsReplacesInPlaceAndComputesTimes) {
  ASSERT_TRUE(upsert_task(*store, make_task("a"), clock));
  ASSERT_TRUE(upsert_task(*store, make_task("b", "0 10 * * *"), clock));
  ASSERT_TRUE(upsert_task(*store, make_task("off", "0 9 * * *", false), clock));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "off"}));
  auto tasks = get_all_tasks(*store);
  EXPECT_EQ(tasks[0].next_run_at, utc_secs("2026-12-14T09:00:00"));
  EXPECT_EQ(tasks[1].next_run_at, utc_secs("2026-12-14T10:00:00"));
  EXPECT_EQ(tasks[2].next_run_at, std::nullopt);

  // Same expression: the given time stays. Changed expression on an enabled
  // task: recomputed. A disabled task keeps what it was given.
  ScheduledTask same = tasks[0];
  same.next_run_at = 42;
  same.name = "改名";
  ASSERT_TRUE(upsert_task(*store, same, clock));
  ScheduledTask changed = tasks[1];
  changed.cron = "0 11 * * *";
  changed.next_run_at = 42;
  ASSERT_TRUE(upsert_task(*store, changed, clock));
  ScheduledTask disabled = tasks[2];
  disabled.cron = "0 12 * * *";
  ASSERT_TRUE(upsert_task(*store, disabled, clock));
  tasks = get_all_tasks(*store);
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "off"}));
  EXPECT_EQ(tasks[0].next_run_at, 42);
  EXPECT_EQ(tasks[0].name, "改名");
  EXPECT_EQ(tasks[1].next_run_at, utc_secs("2026-12-14T11:00:00"));
  EXPECT_EQ(tasks[2].next_run_at, std::nullopt);

  // What is in memory is in the file.
  auto reread = tasks_from_json(read_file(path));
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, tasks);
}

TEST_F(TaskStoreTest, DeleteMarkAndRecord) {
  write_file(path,
             R"([{"id":"a","name":"n","enabled":true,"cron":"0 9 * * *","prompt":"p","next_run_at":1},)"
             R"({"id":"b","name":"n","enabled":true,"cron":"0 9 * * *","prompt":"p","next_run_at":2},)"
             R"({"id":"a","name":"n2","enabled":true,"cron":"0 9 * * *","prompt":"p","next_run_at":3}])");
  ASSERT_TRUE(load_tasks(*store, clock));

  // The waiting flag: first copy only, memory only.
  mark_task_waiting(*store, "a", true);
  mark_task_waiting(*store, "nobody", true);
  auto tasks = get_all_tasks(*store);
  EXPECT_TRUE(tasks[0].waiting);
  EXPECT_FALSE(tasks[2].waiting);
  ASSERT_TRUE(record_task_run(*store, "a", 10, 20));
  EXPECT_EQ(read_file(path).find("waiting"), std::string::npos);
  tasks = get_all_tasks(*store);
  EXPECT_EQ(tasks[0].last_run_at, 10);
  EXPECT_EQ(tasks[0].next_run_at, 20);
  EXPECT_EQ(tasks[2].next_run_at, 3);
  ASSERT_TRUE(load_tasks(*store, clock));
  EXPECT_FALSE(get_all_tasks(*store)[0].waiting);
  EXPECT_EQ(get_all_tasks(*store)[0].last_run_at, 10);

  // A run of a task deleted meanwhile saves nothing.
  write_file(path, "marker");
  torvik::testing::LogCapture log("torvik::core::scheduler::store");
  ASSERT_TRUE(record_task_run(*store, "gone", 1, std::nullopt));
  EXPECT_TRUE(log.has_message(log::Level::Warn, "未找到任务 gone 进行更新"));
  EXPECT_EQ(read_file(path), "marker");

  // Delete removes every copy; an absent id still rewrites the file.
  ASSERT_TRUE(delete_task(*store, "a"));
  EXPECT_EQ(ids(), std::vector<std::string>{"b"});
  const std::string after = read_file(path);
  write_file(path, "marker");
  ASSERT_TRUE(delete_task(*store, "absent"));
  EXPECT_EQ(read_file(path), after);
}

TEST_F(TaskStoreTest, OneStorePerFileAndSaveFailuresKeepMemory) {
  auto again = new_task_store();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), store.get());
  ASSERT_TRUE(upsert_task(*store, make_task("a"), clock));
  EXPECT_EQ(get_all_tasks(**again).size(), 1u);

  // A folder where the file should be: the save fails, memory has the change.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  write_file(path / "x", "");
  auto saved = upsert_task(*store, make_task("b"), clock);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().contexts().front(), "写入计划任务文件失败: " + path.string());
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));
}

// The run file beside the task file: one claimed due time per task, with
// its process and whether its run ended, kept apart from the task file so
// that a write-back of the task file cannot undo it.
TEST_F(TaskStoreTest, TheRunFileKeepsTheDueTimeEachTasksLatestRunWasClaimedFor) {
  const auto runs = task_runs_path(path);
  EXPECT_EQ(runs, *config::base_dir() / "scheduled_tasks.runs.json");
  ASSERT_TRUE(upsert_task(*store, make_task("a"), clock));
  ASSERT_TRUE(upsert_task(*store, make_task("b"), clock));
  const std::int64_t due = utc_secs("2026-12-14T09:00:00");
  const std::string pid =
      std::to_string(::getpid()) + ",\n    \"process_mark\": \"" + platform::current_process_mark() + "\"";

  EXPECT_FALSE(due_time_ran(*store, "a", due));  // no file yet
  EXPECT_EQ(claim_due_time(*store, "a", due).claim, Claim::Claimed);
  EXPECT_FALSE(due_time_ran(*store, "a", due));  // claimed, not ended
  // This process's own claim whose run is not going on here: it ran.
  EXPECT_EQ(claim_due_time(*store, "a", due).claim, Claim::Ran);
  ASSERT_TRUE(finish_due_time(*store, "a", due));
  EXPECT_TRUE(due_time_ran(*store, "a", due));
  EXPECT_EQ(claim_due_time(*store, "a", due).claim, Claim::Ran);
  EXPECT_EQ(claim_due_time(*store, "a", due - 60).claim, Claim::MovedOn);  // not its due time
  EXPECT_EQ(claim_due_time(*store, "gone", due).claim, Claim::MovedOn);
  EXPECT_EQ(claim_due_time(*store, "b", due).claim, Claim::Claimed);
  // Each claim holds a slot of the slot file (named by its device and
  // inode) while its run goes on: a's went with its end, so b's is the same.
  const auto slots = platform::file_identity(task_slots_path(path));
  ASSERT_TRUE(slots);
  const std::string slot_file = fmt::format(",\n    \"slot_file\": \"{}:{}\"", slots->device, slots->inode);
  EXPECT_EQ(read_file(runs), "{\n  \"a\": {\n    \"due\": " + std::to_string(due) + ",\n    \"pid\": " + pid +
                                 ",\n    \"finished\": true,\n    \"slot\": 0" + slot_file +
                                 "\n  },\n  \"b\": {\n    \"due\": " + std::to_string(due) +
                                 ",\n    \"pid\": " + pid + ",\n    \"finished\": false,\n    \"slot\": 0" +
                                 slot_file + "\n  }\n}");
  EXPECT_EQ(platform::slot_held(task_slots_path(path), 0, *slots), true);
  EXPECT_EQ(platform::slot_held(task_slots_path(path), 1, *slots), false);

  // The task file written back from any copy leaves it alone; a deleted
  // task's record goes with the next claim.
  ASSERT_TRUE(save_tasks(path, {make_task("a"), make_task("b")}));
  EXPECT_TRUE(due_time_ran(*store, "a", due));
  ASSERT_TRUE(delete_task(*store, "b"));
  ASSERT_TRUE(record_task_run(*store, "a", due, due + 86400));
  EXPECT_EQ(claim_due_time(*store, "a", due + 86400).claim, Claim::Claimed);
  // b's run never ended here: its slot is still held, and a takes the next.
  EXPECT_EQ(read_file(runs), "{\n  \"a\": {\n    \"due\": " + std::to_string(due + 86400) +
                                 ",\n    \"pid\": " + pid + ",\n    \"finished\": false,\n    \"slot\": 1" +
                                 slot_file + "\n  }\n}");

  // A file that does not parse holds nothing and is replaced by the next
  // claim; records that are not times are passed over, and a bare time (an
  // older file) is a run that ended.
  torvik::testing::LogCapture log("torvik::core::scheduler::store");
  std::size_t warnings = 0;
  for (const char* text : {"", "[1]", "{\"a\": 300"}) {
    SCOPED_TRACE(text);
    write_file(runs, text);
    EXPECT_FALSE(due_time_ran(*store, "a", 300));
    EXPECT_EQ(log.count(log::Level::Warn, "解析计划任务运行记录失败，已忽略: " + runs.string()), ++warnings);
  }
  write_file(runs, R"({"a": "300", "b": 1.5, "c": 7, "d": {"due": 8, "pid": 1, "finished": true}, "e": {}})");
  EXPECT_FALSE(due_time_ran(*store, "a", 300));
  EXPECT_TRUE(due_time_ran(*store, "c", 7));
  EXPECT_TRUE(due_time_ran(*store, "d", 8));
  EXPECT_FALSE(due_time_ran(*store, "e", 0));
}

// The process ids a run record may name, as this test process sees them.
std::uint32_t ended_process_id() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

// What a claim finds in a record another process (or an earlier process
// given this one's id) left, and what a change of the task by its user does
// with it. A record names its process by id and mark; one without a mark
// (written before marks were kept) by its id alone, as then.
TEST_F(TaskStoreTest, AClaimCountsOnlyRunsThatEndedOrWhoseProcessLives) {
  const std::int64_t due = utc_secs("2026-12-14T09:00:00");
  const auto living = static_cast<std::uint32_t>(::getppid());
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::uint32_t ended = ended_process_id();
  const std::string living_mark = torvik::testing::proc_process_mark(::getppid());
  const std::string own_mark = platform::current_process_mark();
  ASSERT_FALSE(living_mark.empty());
  // The same id, started at another time: the id given to another process.
  const std::string reused = torvik::testing::mark_of_another_start(own_mark);
  auto mark = [](const std::string& m) { return fmt::format(R"("process_mark": "{}", )", m); };
  const std::string none;
  struct Case {
    const char* name;
    std::uint32_t pid;
    std::string mark;  // the record's process_mark member with its comma, or nothing
    bool finished;
    Claim claim;
    bool kept_by_upsert;  // whether saving the task again keeps the record
  };
  const Case cases[] = {
      {"a run of a living process going on", living, mark(living_mark), false, Claim::RunningElsewhere, true},
      {"the same, an older record", living, none, false, Claim::RunningElsewhere, true},
      {"a run of a living process that ended", living, mark(living_mark), true, Claim::Ran, false},
      {"the same, an older record", living, none, true, Claim::Ran, false},
      {"a killed run whose id a living process holds", living, mark(reused), false, Claim::Claimed, false},
      {"a killed run whose id this process holds", self, mark(reused), false, Claim::Claimed, false},
      {"an ended run whose id this process holds", self, mark(reused), true, Claim::Ran, false},
      {"a run of this process not going on here", self, mark(own_mark), false, Claim::Ran, true},
      {"the same, an older record", self, none, false, Claim::Ran, true},
      {"a run whose process was killed", ended, mark(reused), false, Claim::Claimed, false},
      {"the same, an older record", ended, none, false, Claim::Claimed, false},
      {"a run of a process gone since it ended", ended, none, true, Claim::Ran, false},
      {"a mark that is not text counts as none", living, R"("process_mark": 5, )", false,
       Claim::RunningElsewhere, true},
  };
  const auto runs = task_runs_path(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = fmt::format(R"({{"a": {{"due": {}, "pid": {}, {}"finished": {}}}}})", due,
                                           c.pid, c.mark, c.finished ? "true" : "false");
    ASSERT_TRUE(upsert_task(*store, make_task("a"), clock));
    write_file(runs, record);
    const DueClaim claim = claim_due_time(*store, "a", due);
    EXPECT_EQ(claim.claim, c.claim);
    EXPECT_EQ(claim.task.has_value(), c.claim == Claim::Claimed);
    if (claim.claim == Claim::Claimed) {
      // Noted as this process's, with its mark.
      EXPECT_NE(read_file(runs).find(R"("process_mark": ")" + own_mark + "\""), std::string::npos);
    }

    // The task made anew (or switched on again after the clock was set
    // back) runs at its due time unless a run of it is going on.
    write_file(runs, record);
    ASSERT_TRUE(delete_task(*store, "a"));
    ASSERT_TRUE(upsert_task(*store, make_task("a"), clock));
    EXPECT_EQ(read_file(runs) == record, c.kept_by_upsert);
    EXPECT_EQ(claim_due_time(*store, "a", due).claim == Claim::Claimed, !c.kept_by_upsert);
    ASSERT_TRUE(delete_task(*store, "a"));
    std::filesystem::remove(runs);
  }
}

// A record of a claim made in another process-id namespace (a container and
// its host over one HOME): its id means nothing here. The slot its process
// holds while the run goes on tells: held, the due time is the claimer's;
// let go (the claimer ended), it is free. Without a slot it cannot be told,
// and the due time stays held.
TEST_F(TaskStoreTest, AClaimFromAnotherNamespaceHoldsItsDueTimeWhileItsSlotIsHeld) {
  const std::int64_t due = utc_secs("2026-12-14T09:00:00");
  const std::string elsewhere = torvik::testing::mark_in_another_namespace(platform::current_process_mark());
  auto held = platform::SlotHold::take_free(task_slots_path(path), 4096);
  ASSERT_TRUE(held.has_value());
  const std::uint32_t held_slot = held->slot();
  const std::string file = fmt::format(R"("slot_file": "{}:{}", )", held->file().device, held->file().inode);
  struct Case {
    const char* name;
    std::uint32_t pid;  // as the claimer's namespace numbers it
    std::string slot;   // the record's slot member with its comma, or nothing
    Claim claim;
  };
  const Case cases[] = {
      {"its slot held, an id no process has here", ended_process_id(),
       fmt::format(R"("slot": {}, )", held_slot) + file, Claim::RunningElsewhere},
      {"its slot held, an id another process has here", static_cast<std::uint32_t>(::getppid()),
       fmt::format(R"("slot": {}, )", held_slot) + file, Claim::RunningElsewhere},
      {"its slot let go", 1, fmt::format(R"("slot": {}, )", held_slot + 1) + file, Claim::Claimed},
      {"its slot let go, its file not named (an older record)", 1,
       fmt::format(R"("slot": {}, )", held_slot + 1), Claim::RunningElsewhere},
      {"no slot, an id no process has here", ended_process_id(), "", Claim::RunningElsewhere},
      {"no slot, this process's id", static_cast<std::uint32_t>(::getpid()), "", Claim::RunningElsewhere},
  };
  const auto runs = task_runs_path(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(upsert_task(*store, make_task("a"), clock));
    write_file(runs,
               fmt::format(R"({{"a": {{"due": {}, "pid": {}, "process_mark": "{}", {}"finished": false}}}})",
                           due, c.pid, elsewhere, c.slot));
    EXPECT_EQ(claim_due_time(*store, "a", due).claim, c.claim);
    ASSERT_TRUE(delete_task(*store, "a"));
    std::filesystem::remove(runs);
  }
}

// A claim gives the task to run as the file holds it when the claim is
// taken, whoever changed it since this store last read the file: another
// holder's store (a window app with no scheduler) or a hand edit of the
// file. A task deleted or switched off meanwhile, or moved to another time,
// does not run.
TEST_F(TaskStoreTest, AClaimGivesTheTaskAsTheFileHoldsItWhenTheClaimIsTaken) {
  const std::int64_t due = utc_secs("2026-12-14T09:00:00");
  struct Case {
    const char* name;
    std::function<void(ScheduledTask&)> change;  // none: deleted
    bool by_hand;
    Claim claim;
  };
  auto prompt = [](ScheduledTask& t) { t.prompt = "NEW"; };
  auto everything = [](ScheduledTask& t) {
    t.prompt = "NEW";
    t.name = "新名字";
    t.last_run_at = 5;
  };
  auto off = [](ScheduledTask& t) { t.enabled = false; };
  auto later = [](ScheduledTask& t) { t.next_run_at = *t.next_run_at + 3600; };
  const Case cases[] = {
      {"unchanged", [](ScheduledTask&) {}, false, Claim::Claimed},
      {"prompt edited by another holder", prompt, false, Claim::Claimed},
      {"prompt edited by hand", prompt, true, Claim::Claimed},
      {"every field edited by another holder", everything, false, Claim::Claimed},
      {"every field edited by hand", everything, true, Claim::Claimed},
      {"switched off by another holder", off, false, Claim::MovedOn},
      {"switched off by hand", off, true, Claim::MovedOn},
      {"moved by hand", later, true, Claim::MovedOn},
      {"deleted by another holder", nullptr, false, Claim::MovedOn},
      {"deleted by hand", nullptr, true, Claim::MovedOn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduledTask original = make_task("er");
    original.prompt = "OLD";
    original.next_run_at = due;
    ASSERT_TRUE(save_tasks(path, {make_task("x"), original}));
    ASSERT_TRUE(load_tasks(*store, clock));
    std::filesystem::remove(task_runs_path(path));

    ScheduledTask expected = original;
    if (c.change) c.change(expected);
    if (c.by_hand) {
      std::vector<ScheduledTask> on_file{make_task("x")};
      if (c.change) on_file.push_back(expected);
      ASSERT_TRUE(save_tasks(path, on_file));
    } else {
      TaskStore other(path);
      ASSERT_TRUE(load_tasks(other, clock));
      if (c.change) {
        ASSERT_TRUE(upsert_task(other, expected, clock));
      } else {
        ASSERT_TRUE(delete_task(other, "er"));
      }
    }
    // This store still holds the copy it read before.
    EXPECT_EQ(get_all_tasks(*store).at(1).prompt, "OLD");

    const DueClaim claim = claim_due_time(*store, "er", due);
    EXPECT_EQ(claim.claim, c.claim);
    if (c.claim == Claim::Claimed) {
      ASSERT_TRUE(claim.task);
      EXPECT_EQ(*claim.task, expected);
    } else {
      EXPECT_FALSE(claim.task);
    }
  }
}

// A claim that cannot be noted runs nothing: a folder where the run file
// should be.
TEST_F(TaskStoreTest, AClaimThatCannotBeNotedRunsNothing) {
  ASSERT_TRUE(upsert_task(*store, make_task("a"), clock));
  std::filesystem::create_directories(task_runs_path(path) / "x");
  torvik::testing::LogCapture log("torvik::core::scheduler::store");
  EXPECT_EQ(claim_due_time(*store, "a", utc_secs("2026-12-14T09:00:00")).claim, Claim::NotRecorded);
  EXPECT_TRUE(log.has_prefix(log::Level::Warn, "写入计划任务运行记录失败，任务 a 本次不执行: " +
                                                   task_runs_path(path).string() + " - "))
      << log.text();
}

// Two holders of one task file (two processes' stores, here one made by
// hand beside the shared one): each save keeps the other's changes.
TEST_F(TaskStoreTest, ASaveKeepsWhatAnotherHolderSavedSince) {
  ASSERT_TRUE(upsert_task(*store, make_task("a"), clock));
  ASSERT_TRUE(upsert_task(*store, make_task("b"), clock));
  TaskStore other(path);
  ASSERT_TRUE(load_tasks(other, clock));

  // The other renames a and adds c; this one records a run of a and b.
  ScheduledTask renamed = get_all_tasks(other)[0];
  renamed.name = "改过的";
  ASSERT_TRUE(upsert_task(other, renamed, clock));
  ASSERT_TRUE(upsert_task(other, make_task("c"), clock));
  EXPECT_TRUE(record_finished_run(*store, "a", 100, clock).saved);
  EXPECT_TRUE(record_finished_run(*store, "b", 200, clock).saved);
  // The other, with its old copy of b, edits b's prompt and deletes c.
  ScheduledTask reworded = get_all_tasks(other)[1];
  reworded.prompt = "做别的事";
  ASSERT_TRUE(upsert_task(other, reworded, clock));

  auto on_file = tasks_from_json(read_file(path));
  ASSERT_TRUE(on_file);
  ASSERT_EQ(on_file->size(), 3u);
  EXPECT_EQ((*on_file)[0].name, "改过的");
  EXPECT_EQ((*on_file)[0].last_run_at, 100);
  EXPECT_EQ((*on_file)[1].prompt, "做别的事");
  EXPECT_EQ((*on_file)[1].last_run_at, 200);
  EXPECT_EQ((*on_file)[2].id, "c");
  // Each holder's list took in the file as it merged.
  EXPECT_EQ(get_all_tasks(other), *on_file);
  ASSERT_TRUE(delete_task(*store, "c"));
  EXPECT_EQ(tasks_from_json(read_file(path))->size(), 2u);
  ASSERT_TRUE(persist_tasks(other));
  EXPECT_EQ(tasks_from_json(read_file(path))->size(), 2u);
}

// A claim whose slot tells nothing: the slot file the claimer took its slot
// in is gone or replaced (a new file, a link, a folder, a FIFO) or was never
// named. "Not held" there says nothing of the claimer: its id and mark
// decide (gone: the due time is free; living: it runs there), and where
// they cannot tell either (numbered in another process-id namespace) the due
// time stays held, said once in the log. Nothing waits on a FIFO.
TEST_F(TaskStoreTest, ASlotThatTellsNothingLeavesTheClaimerToItsIdAndMark) {
  const std::int64_t due = utc_secs("2026-12-14T09:00:00");
  const fs::path slots = task_slots_path(path);
  const std::string own = platform::current_process_mark();
  const std::string elsewhere = torvik::testing::mark_in_another_namespace(own);
  const auto living = static_cast<std::uint32_t>(::getppid());
  const std::string living_mark = torvik::testing::proc_process_mark(::getppid());
  const std::uint32_t ended = ended_process_id();
  const std::string ended_mark = torvik::testing::mark_of_another_start(own);
  using Alter = std::function<void()>;
  const Alter in_place = [] {};
  const Alter deleted = [&] { fs::remove(slots); };
  const Alter renamed_over = [&] {
    write_file(slots.string() + ".new", "");
    fs::rename(slots.string() + ".new", slots);
  };
  const Alter link = [&] {
    fs::rename(slots, slots.string() + ".moved");
    fs::create_symlink(slots.string() + ".moved", slots);
  };
  const Alter folder = [&] {
    fs::remove(slots);
    fs::create_directory(slots);
  };
  const Alter fifo = [&] {
    fs::remove(slots);
    ASSERT_EQ(::mkfifo(slots.c_str(), 0600), 0);
  };
  struct Case {
    const char* name;
    Alter alter;
    std::uint32_t pid;
    std::string mark;
    bool file_named;
    Claim claim;
    bool said;  // the held due time is said in the log
  };
  const Case cases[] = {
      {"in place and held, another namespace", in_place, 1, elsewhere, true, Claim::RunningElsewhere, false},
      {"deleted, another namespace", deleted, 1, elsewhere, true, Claim::RunningElsewhere, true},
      {"deleted, a living process", deleted, living, living_mark, true, Claim::RunningElsewhere, false},
      {"deleted, a process gone", deleted, ended, ended_mark, true, Claim::Claimed, false},
      {"renamed over, another namespace", renamed_over, 1, elsewhere, true, Claim::RunningElsewhere, true},
      {"renamed over, a process gone", renamed_over, ended, ended_mark, true, Claim::Claimed, false},
      {"a link to it in its place, another namespace", link, 1, elsewhere, true, Claim::RunningElsewhere,
       true},
      {"a folder, another namespace", folder, 1, elsewhere, true, Claim::RunningElsewhere, true},
      {"a FIFO, another namespace", fifo, 1, elsewhere, true, Claim::RunningElsewhere, true},
      {"a FIFO, a process gone", fifo, ended, ended_mark, true, Claim::Claimed, false},
      {"not named, another namespace", in_place, 1, elsewhere, false, Claim::RunningElsewhere, true},
  };
  const auto runs = task_runs_path(path);
  torvik::testing::LogCapture log("torvik::core::scheduler::store");
  std::int64_t at = due;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A due time of its own per case: each is said once.
    at += 86400;
    fs::remove_all(slots);
    fs::remove_all(slots.string() + ".moved");
    std::optional<platform::SlotHold> claimer;
    {
      auto taken = platform::SlotHold::take_free(slots, 4096);
      ASSERT_TRUE(taken) << taken.error().to_string();
      claimer = std::move(*taken);
    }
    ScheduledTask task = make_task("a");
    task.next_run_at = at;
    ASSERT_TRUE(save_tasks(path, {task}));
    ASSERT_TRUE(load_tasks(*store, clock));
    const std::string file =
        c.file_named ? fmt::format(R"("slot_file": "{}:{}", )", claimer->file().device, claimer->file().inode)
                     : "";
    write_file(
        runs,
        fmt::format(
            R"({{"a": {{"due": {}, "pid": {}, "process_mark": "{}", "slot": {}, {}"finished": false}}}})", at,
            c.pid, c.mark, claimer->slot(), file));
    c.alter();
    const std::string said = fmt::format("无法判断任务 a 执行时间 {} 的认领进程 {} 是否仍在运行", at, c.pid);
    EXPECT_EQ(claim_due_time(*store, "a", at).claim, c.claim);
    if (c.claim != Claim::Claimed) {
      EXPECT_EQ(claim_due_time(*store, "a", at).claim, c.claim);
    }
    EXPECT_EQ(log.count(log::Level::Warn, said), c.said ? 1u : 0u) << log.text();
    // The task saved again keeps a record that may still run.
    if (c.claim != Claim::Claimed) {
      const std::string record = read_file(runs);
      ASSERT_TRUE(upsert_task(*store, get_all_tasks(*store)[0], clock));
      EXPECT_EQ(read_file(runs), record);
    }
    claimer.reset();
    fs::remove_all(slots);
  }
}

// A due time another living process holds for its turn (every run permit
// of it taken) is neither claimed here nor skipped as missed; one held by a
// process gone, or held for another due time, is. This process's own hold
// is its to claim.
TEST_F(TaskStoreTest, ADueTimeHeldForItsTurnByALivingProcessIsNeitherClaimedNorSkipped) {
  const std::int64_t due = utc_secs("2026-12-14T08:00:00");
  const auto living = static_cast<std::uint32_t>(::getppid());
  const std::string living_mark = torvik::testing::proc_process_mark(::getppid());
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::string own = platform::current_process_mark();
  const std::uint32_t ended = ended_process_id();
  const std::string ended_mark = torvik::testing::mark_of_another_start(own);
  struct Case {
    const char* name;
    std::uint32_t pid;
    std::string mark;
    std::int64_t held_due;
    Claim claim;
    std::optional<std::uint32_t> held_by;  // what the missed-run rule finds
  };
  const Case cases[] = {
      {"a living process", living, living_mark, due, Claim::HeldElsewhere, living},
      {"a process gone", ended, ended_mark, due, Claim::Claimed, std::nullopt},
      {"a living process, for another due time", living, living_mark, due - 86400, Claim::Claimed,
       std::nullopt},
      {"this process", self, own, due, Claim::Claimed, self},
  };
  const auto runs = task_runs_path(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduledTask task = make_task("a");
    task.next_run_at = due;
    const std::string record = fmt::format(
        R"({{"a": {{"due": {}, "pid": {}, "process_mark": "{}", "finished": false, "waiting": true}}}})",
        c.held_due, c.pid, c.mark);
    ASSERT_TRUE(save_tasks(path, {task}));
    ASSERT_TRUE(load_tasks(*store, clock));
    write_file(runs, record);
    // The clock is 30 minutes past the due time.
    auto missed = skip_missed_due_time(*store, "a", due, clock);
    ASSERT_TRUE(missed) << missed.error().to_string();
    EXPECT_EQ(missed->held_by, c.held_by);
    EXPECT_EQ(tasks_from_json(read_file(path))->at(0).next_run_at,
              c.held_by ? std::optional<std::int64_t>(due) : utc_secs("2026-12-14T09:00:00"));

    ASSERT_TRUE(save_tasks(path, {task}));
    ASSERT_TRUE(load_tasks(*store, clock));
    write_file(runs, record);
    EXPECT_EQ(claim_due_time(*store, "a", due).claim, c.claim);
    // A hold noted by this process: once, with its slot.
    std::filesystem::remove(runs);
    ASSERT_TRUE(hold_due_time(*store, "a", due));
    const std::string held = read_file(runs);
    EXPECT_NE(held.find("\"waiting\": true"), std::string::npos) << held;
    EXPECT_NE(held.find("\"slot_file\""), std::string::npos) << held;
    std::filesystem::remove(runs);
    ASSERT_TRUE(hold_due_time(*store, "a", due));
    EXPECT_FALSE(std::filesystem::exists(runs));
    release_held_due_times(*store);
  }
}

// A due time whose holder (held for its turn, or running it) is gone: a
// living process takes it over within the minute a due time runs late,
// counted from the holder's last sign of life (its "seen" time, or the due
// time) with the slack of one sign-of-life period; past that it is skipped
// as missed. A due time given back ("returned") is free at once, even while
// its process still lives. A holder that cannot be told living or gone (in
// another pid namespace, its slot file removed) holds it for a bounded time
// after its last sign of life, said in the log with the limit; past the
// limit it is taken over and claimed once.
TEST_F(TaskStoreTest, ADueTimeWhoseHolderEndedOrGaveItBackIsTakenOverWithinTheMinuteAfter) {
  const std::int64_t due = utc_secs("2026-12-14T08:00:00");
  const auto living = static_cast<std::uint32_t>(::getppid());
  const std::string living_mark = torvik::testing::proc_process_mark(::getppid());
  const std::uint32_t ended = ended_process_id();
  const std::string ended_mark = torvik::testing::mark_of_another_start(platform::current_process_mark());
  const std::string elsewhere = torvik::testing::mark_in_another_namespace(platform::current_process_mark());
  enum class Found { Skipped, Held, Running, TakenOver, Ran };
  struct Case {
    const char* name;
    std::uint32_t pid;
    std::string mark;
    bool waiting;
    std::string extra;  // more members of the record, each with its comma
    std::int64_t late;  // seconds past the due time at the check
    Found found;        // what the missed-run rule finds
    Claim claim;        // what a claim at that time finds
  };
  const auto seen = [&](std::int64_t at) { return fmt::format(R"("seen": {}, )", due + at); };
  const Case cases[] = {
      {"held, holder gone at once", ended, ended_mark, true, "", 70, Found::TakenOver, Claim::Claimed},
      {"held, holder gone, 75 s", ended, ended_mark, true, "", 75, Found::TakenOver, Claim::Claimed},
      {"held, holder gone, 76 s", ended, ended_mark, true, "", 76, Found::Skipped, Claim::Claimed},
      {"held, holder seen at 100 s, gone", ended, ended_mark, true, seen(100), 170, Found::TakenOver,
       Claim::Claimed},
      {"held, holder seen at 100 s, gone long ago", ended, ended_mark, true, seen(100), 400, Found::Skipped,
       Claim::Claimed},
      {"running, claimer gone", ended, ended_mark, false, seen(90), 120, Found::TakenOver, Claim::Claimed},
      {"running, claimer living", living, living_mark, false, "", 500, Found::Running,
       Claim::RunningElsewhere},
      {"held, holder living", living, living_mark, true, "", 500, Found::Held, Claim::HeldElsewhere},
      {"given back by a living process", living, living_mark, false, seen(200) + R"("returned": true, )", 230,
       Found::TakenOver, Claim::Claimed},
      {"given back long ago", living, living_mark, false, seen(200) + R"("returned": true, )", 300,
       Found::Skipped, Claim::Claimed},
      {"another namespace, within the limit", 1, elsewhere, true, seen(30), 600, Found::Held,
       Claim::HeldElsewhere},
      {"another namespace, past the limit", 1, elsewhere, true, seen(30), 631, Found::TakenOver,
       Claim::Claimed},
      {"another namespace running, past the limit", 1, elsewhere, false, "", 601, Found::TakenOver,
       Claim::Claimed},
      // A run that made a tool call is never started again: the task moves
      // on past its due time.
      {"begun, claimer gone", ended, ended_mark, false, seen(90) + R"("begun": true, )", 120, Found::Ran,
       Claim::Ran},
      {"begun, claimer gone at once", ended, ended_mark, false, R"("begun": true, )", 61, Found::Ran,
       Claim::Ran},
      {"begun, claimer living", living, living_mark, false, R"("begun": true, )", 500, Found::Running,
       Claim::RunningElsewhere},
      {"begun in another namespace, within the limit", 1, elsewhere, false, R"("begun": true, )", 600,
       Found::Running, Claim::RunningElsewhere},
      {"begun in another namespace, past the limit", 1, elsewhere, false, R"("begun": true, )", 601,
       Found::Ran, Claim::Ran},
  };
  const auto runs = task_runs_path(path);
  torvik::testing::LogCapture log("torvik::core::scheduler::store");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduledTask task = make_task("a");
    task.next_run_at = due;
    const std::string record = fmt::format(
        R"({{"a": {{"due": {}, "pid": {}, "process_mark": "{}", {}"finished": false, "waiting": {}}}}})", due,
        c.pid, c.mark, c.extra, c.waiting ? "true" : "false");
    ASSERT_TRUE(save_tasks(path, {task}));
    ASSERT_TRUE(load_tasks(*store, clock));
    write_file(runs, record);
    ManualClock at(std::chrono::sys_seconds(std::chrono::seconds(due + c.late)));
    auto missed = skip_missed_due_time(*store, "a", due, at);
    ASSERT_TRUE(missed) << missed.error().to_string();
    const Found found = missed->ran          ? Found::Ran
                        : missed->taken_from ? Found::TakenOver
                        : !missed->held_by   ? Found::Skipped
                        : missed->running    ? Found::Running
                                             : Found::Held;
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(tasks_from_json(read_file(path))->at(0).next_run_at == due,
              c.found != Found::Skipped && c.found != Found::Ran);

    ASSERT_TRUE(save_tasks(path, {task}));
    ASSERT_TRUE(load_tasks(*store, clock));
    write_file(runs, record);
    const DueClaim claim = claim_due_time(*store, "a", due, due + c.late);
    EXPECT_EQ(claim.claim, c.claim);
    if (claim.claim == Claim::Claimed) {
      // Noted as this process's, seen at the claim.
      const std::string noted = read_file(runs);
      EXPECT_NE(noted.find(fmt::format(R"("seen": {})", due + c.late)), std::string::npos) << noted;
      EXPECT_EQ(noted.find("returned"), std::string::npos) << noted;
      release_held_due_times(*store);
    }
    std::filesystem::remove(runs);
  }
  // The undecided hold is said once per due time, with its limit; its end,
  // when a claim takes it.
  EXPECT_EQ(
      log.count(
          log::Level::Warn,
          fmt::format("无法判断任务 a 执行时间 {} 的认领进程 1 是否仍在运行，保留该执行时间，本进程不执行；"
                      "最长保留到其最后一次存活迹象后 600 秒 ({})",
                      due, due + 630)),
      1u)
      << log.text();
  EXPECT_EQ(
      log.count(
          log::Level::Warn,
          fmt::format(
              "任务 a 执行时间 {} 的认领进程 1 超过 600 秒仍无法判断是否在运行，视为已结束，由本进程执行",
              due)),
      2u)
      << log.text();
}

// A due time another process ran (its record finished, the task's next run
// moved on in the file) is not missed for a process whose list still holds
// it: nothing is moved or said. A claim finds it run.
TEST_F(TaskStoreTest, ADueTimeAnotherProcessRanIsNotMissed) {
  const std::int64_t due = utc_secs("2026-12-14T08:00:00");
  ScheduledTask task = make_task("a");
  task.next_run_at = due;
  ASSERT_TRUE(save_tasks(path, {task}));
  ASSERT_TRUE(load_tasks(*store, clock));
  // Another process ran it late and recorded its end.
  ScheduledTask ran = task;
  ran.last_run_at = due + 90;
  ran.next_run_at = utc_secs("2026-12-15T09:00:00");
  ASSERT_TRUE(save_tasks(path, {ran}));
  write_file(task_runs_path(path), fmt::format(R"({{"a": {{"due": {}, "pid": 1, "finished": true}}}})", due));
  ManualClock at(std::chrono::sys_seconds(std::chrono::seconds(due + 95)));
  auto missed = skip_missed_due_time(*store, "a", due, at);
  ASSERT_TRUE(missed) << missed.error().to_string();
  EXPECT_TRUE(missed->ran);
  EXPECT_FALSE(missed->held_by.has_value());
  EXPECT_EQ(tasks_from_json(read_file(path))->at(0).next_run_at, ran.next_run_at);
  EXPECT_EQ(tasks_from_json(read_file(path))->at(0).last_run_at, ran.last_run_at);
}

// A run cut short by the end of its process gives its due time back: the
// record says so (not finished), the slot is let go, a next run the
// missed-run rule moved on meanwhile is set back to the due time, and
// another claim (this process's next scheduler, or any other process)
// takes it. A record that is not this process's claim of that due time is
// left alone. The due times held for their turn are given back the same
// way when the scheduler stops.
TEST_F(TaskStoreTest, ADueTimeGivenBackIsDueAgainAndFreeForTheNextClaim) {
  const std::int64_t due = utc_secs("2026-12-14T09:00:00");
  const auto runs = task_runs_path(path);
  ScheduledTask task = make_task("a");
  task.next_run_at = due;
  ASSERT_TRUE(save_tasks(path, {task, make_task("b")}));
  ASSERT_TRUE(load_tasks(*store, clock));
  ASSERT_EQ(claim_due_time(*store, "a", due, due).claim, Claim::Claimed);
  const auto slots = platform::file_identity(task_slots_path(path));
  ASSERT_TRUE(slots);
  EXPECT_EQ(platform::slot_held(task_slots_path(path), 0, *slots), true);
  // The run went past the minute: its next run moved on here.
  const ManualClock later(std::chrono::sys_seconds(std::chrono::seconds(due + 70)));
  ASSERT_TRUE(advance_past_due(*store, "a", due, later));
  ASSERT_NE(tasks_from_json(read_file(path))->at(0).next_run_at, due);

  ASSERT_TRUE(hand_back_due_time(*store, "a", due - 86400, due + 90));  // another due time: nothing
  EXPECT_EQ(read_file(runs).find("returned"), std::string::npos);
  ASSERT_TRUE(hand_back_due_time(*store, "a", due, due + 90));
  const json::Json record = (*json::parse_strict(read_file(runs)))["a"];
  EXPECT_EQ(record["returned"], true);
  EXPECT_EQ(record["finished"], false);
  EXPECT_EQ(record["seen"], due + 90);
  EXPECT_EQ(platform::slot_held(task_slots_path(path), 0, *slots), false);
  EXPECT_EQ(tasks_from_json(read_file(path))->at(0).next_run_at, due);
  EXPECT_FALSE(due_time_ran(*store, "a", due));
  ASSERT_EQ(claim_due_time(*store, "a", due, due + 95).claim, Claim::Claimed);
  ASSERT_TRUE(finish_due_time(*store, "a", due));
  EXPECT_TRUE(due_time_ran(*store, "a", due));
  ASSERT_TRUE(hand_back_due_time(*store, "a", due, due + 99));  // ended: nothing
  EXPECT_TRUE(due_time_ran(*store, "a", due));

  // A hold for its turn given back when the scheduler stops.
  ScheduledTask b = make_task("b");
  b.next_run_at = due;
  ASSERT_TRUE(upsert_task(*store, b, clock));
  ASSERT_TRUE(hold_due_time(*store, "b", due, due + 10));
  release_held_due_times(*store, due + 40);
  const json::Json held = (*json::parse_strict(read_file(runs)))["b"];
  EXPECT_EQ(held["returned"], true);
  EXPECT_EQ(held["seen"], due + 40);
  EXPECT_EQ(claim_due_time(*store, "b", due, due + 41).claim, Claim::Claimed);
}

// Two windows over one task file: the first changes a task's schedule, the
// second, still showing the old values, changes something else. The file
// ends with both edits, and the next run follows the expression the file
// holds, never the one the second window showed.
TEST_F(TaskStoreTest, TheNextRunFollowsTheScheduleTheFileHoldsAfterTheMerge) {
  using Edit = std::function<void(ScheduledTask&)>;
  const Edit at_three = [](ScheduledTask& t) { t.cron = "0 3 * * *"; };
  const Edit at_half_past_five = [](ScheduledTask& t) { t.cron = "30 5 * * *"; };
  const Edit on = [](ScheduledTask& t) { t.enabled = true; };
  const Edit off = [](ScheduledTask& t) { t.enabled = false; };
  const Edit renamed = [](ScheduledTask& t) { t.name = "改名"; };
  struct Case {
    const char* name;
    bool enabled;  // at first, at 01:00
    Edit first;
    Edit second;
    std::string cron;
    bool enabled_after;
  };
  const Case cases[] = {
      {"off: hour moved, then switched on from a stale page", false, at_three, on, "0 3 * * *", true},
      {"off: switched on, then hour moved on a stale page", false, on, at_half_past_five, "30 5 * * *", true},
      {"on: hour moved, then renamed on a stale page", true, at_three, renamed, "0 3 * * *", true},
      {"on: hour moved, then switched off on a stale page", true, at_three, off, "0 3 * * *", false},
      {"on: switched off, then hour moved on a stale page", true, off, at_half_past_five, "30 5 * * *",
       false},
      {"off: hour moved, then moved again on a stale page and switched on", false, at_three,
       [&](ScheduledTask& t) {
         at_half_past_five(t);
         on(t);
       },
       "30 5 * * *", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduledTask task = make_task("t", "0 1 * * *", c.enabled);
    if (c.enabled) task.next_run_at = utc_secs("2026-12-15T01:00:00");
    ASSERT_TRUE(save_tasks(path, {task}));
    TaskStore first(path);
    TaskStore second(path);
    ASSERT_TRUE(load_tasks(first, clock));
    ASSERT_TRUE(load_tasks(second, clock));
    // What each page shows (no run times) and sends back.
    auto page = [](const TaskStore& store) {
      ScheduledTask shown = get_all_tasks(store).at(0);
      shown.next_run_at.reset();
      shown.last_run_at.reset();
      return shown;
    };
    const ScheduledTask shown_first = page(first);
    const ScheduledTask shown_second = page(second);
    ScheduledTask sent = shown_first;
    c.first(sent);
    ASSERT_TRUE(upsert_task(first, sent, clock, Upsert::ReplaceOnly, shown_first));
    sent = shown_second;
    c.second(sent);
    ASSERT_TRUE(upsert_task(second, sent, clock, Upsert::ReplaceOnly, shown_second));

    const ScheduledTask stored = tasks_from_json(read_file(path))->at(0);
    EXPECT_EQ(stored.cron, c.cron);
    EXPECT_EQ(stored.enabled, c.enabled_after);
    if (c.enabled_after) {
      ScheduledTask expected = stored;
      update_next_run(expected, clock);
      EXPECT_EQ(stored.next_run_at, expected.next_run_at) << stored.cron;
    }
  }
}

}  // namespace
}  // namespace torvik::scheduler
