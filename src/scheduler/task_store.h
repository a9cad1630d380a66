#pragma once

// The list of scheduled tasks and its file, scheduled_tasks.json in the base
// directory. One store serves each task file per process: new_task_store
// hands out the store already alive for the path, so a running scheduler, a
// later scheduler and the window's task commands share one list, and no
// holder's save overwrites another's changes. Order in the list is order in
// the file. Log target torvik::core::scheduler::store.
//
// Thread-safe: the list sits behind one reader-writer lock. Writers release
// it before they save; a save holds the reader lock for the whole write, so
// the file always ends with the latest list.
//
// Beside the task file, <stem>.runs.json (scheduled_tasks.runs.json) keeps,
// for each task, the due time its latest run was started for: a JSON object
// of task id to Unix seconds. It outlives every scheduler and is written by
// nobody who writes the task file, so a task file written back from an
// older copy (still holding a due time that has run) does not start that
// due time again.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/clock.h"
#include "scheduler/scheduled_task.h"
#include "utils/result.h"

namespace torvik::scheduler {

// What record_finished_run stored.
struct RecordedRun {
  bool found = false;                       // false: the task is gone, nothing was saved
  std::optional<std::int64_t> next_run_at;  // the next run time stored (in memory at least)
  Status saved;                             // the save's outcome
};

class TaskStore {
 public:
  explicit TaskStore(std::filesystem::path path) : path_(std::move(path)) {}
  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  friend Status load_tasks(TaskStore& store, const Clock& clock);
  friend Status persist_tasks(const TaskStore& store);
  friend std::vector<ScheduledTask> get_all_tasks(const TaskStore& store);

  // Copies of the due tasks (find_due_task over the whole list), in list
  // order, collected under the reader lock.
  std::vector<ScheduledTask> collect_due_tasks(const TaskStore& store, const Clock& clock);
  friend std::vector<ScheduledTask> collect_due_tasks(const TaskStore& store, const Clock& clock);
  friend Status upsert_task(TaskStore& store, ScheduledTask task, const Clock& clock);
  friend Status delete_task(TaskStore& store, std::string_view id);
  friend void mark_task_waiting(TaskStore& store, std::string_view id, bool waiting);
  friend Status record_task_run(TaskStore& store, std::string_view id,
                                std::optional<std::int64_t> last_run_at,
                                std::optional<std::int64_t> next_run_at);
  friend Status advance_past_due(TaskStore& store, std::string_view id, std::int64_t due, const Clock& clock);
  friend RecordedRun record_finished_run(TaskStore& store, std::string_view id, std::int64_t last_run_at,
                                         const Clock& clock);
  friend bool due_time_ran(const TaskStore& store, std::string_view id, std::int64_t due);
  friend bool claim_due_time(TaskStore& store, std::string_view id, std::int64_t due);

  const std::filesystem::path path_;
  mutable std::shared_mutex mutex_;
  std::vector<ScheduledTask> tasks_;
  // Orders the read-modify-write of the run file.
  mutable std::mutex runs_mutex_;
};

// The store of <base>/scheduled_tasks.json: the one already alive in this
// process, else a new one with an empty list. Fails only with base_dir's
// error.
Result<std::shared_ptr<TaskStore>> new_task_store();
// The same for any path (the store is shared per path).
std::shared_ptr<TaskStore> task_store_at(const std::filesystem::path& path);

// Replaces the list from the file. A missing file is created holding "[]"
// (the list is left as it was); an unreadable or malformed file fails with
// "读取计划任务文件失败: <path>" / "解析计划任务文件失败: <path>" and the
// cause, leaving the list as it was. Enabled tasks without a next run time get
// one (in memory only); the load line counts the invalid expressions.
Status load_tasks(TaskStore& store, const Clock& clock = *system_clock());

// Writes `tasks` to `path` whole (a temporary file renamed into place),
// creating missing folders. Fails with "写入计划任务文件失败: <path>" and the
// cause.
Status save_tasks(const std::filesystem::path& path, const std::vector<ScheduledTask>& tasks);

// save_tasks of the store's list, under the reader lock.
Status persist_tasks(const TaskStore& store);

std::vector<ScheduledTask> get_all_tasks(const TaskStore& store);

// Inserts or replaces (the first task with the same id, in place) and saves.
// An enabled task without a next run time, or one whose expression differs
// from the replaced task's, gets its next run time computed.
Status upsert_task(TaskStore& store, ScheduledTask task, const Clock& clock = *system_clock());

// Removes every task with that id and saves (also when there was none).
Status delete_task(TaskStore& store, std::string_view id);

// Sets `waiting` of the first task with that id; nothing is saved.
void mark_task_waiting(TaskStore& store, std::string_view id, bool waiting);

// Stores a run's times in the first task with that id and saves. A task that
// is gone is logged ("未找到任务 {id} 进行更新") and nothing is saved.
Status record_task_run(TaskStore& store, std::string_view id, std::optional<std::int64_t> last_run_at,
                       std::optional<std::int64_t> next_run_at);

// Stores the end of a run in the first task with that id, as the task
// stands now: its last run time, and the next run time computed from its
// current expression after the clock's current time (so an expression
// changed while the run went on is kept, and its next time with it). A task
// that is gone is logged ("未找到任务 {id} 进行更新") and nothing is saved.
RecordedRun record_finished_run(TaskStore& store, std::string_view id, std::int64_t last_run_at,
                                const Clock& clock);

// Whether the latest run of `id` was started for due time `due`, as the run
// file holds it (a file that is missing or unreadable holds nothing).
bool due_time_ran(const TaskStore& store, std::string_view id, std::int64_t due);

// Notes in the run file that a run of `id` starts for due time `due`; false,
// with nothing changed, when the file already holds that due time for it.
// Entries of tasks no longer in the list are dropped. A file that cannot be
// written is logged and the claim still succeeds: the run goes ahead.
bool claim_due_time(TaskStore& store, std::string_view id, std::int64_t due);

// The run file beside the task file at `task_file`.
std::filesystem::path task_runs_path(const std::filesystem::path& task_file);

// Moves the next run of the first task with that id past now and saves, but
// only while its stored next run is still `due`; its other fields (the last
// run a finished run recorded among them) are kept. Nothing is saved
// otherwise.
Status advance_past_due(TaskStore& store, std::string_view id, std::int64_t due, const Clock& clock);

}  // namespace torvik::scheduler
