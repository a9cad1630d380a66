#pragma once

// The list of scheduled tasks and its file, scheduled_tasks.json in the base
// directory. One store serves each task file per process: new_task_store
// hands out the store already alive for the path, so a running scheduler, a
// later scheduler and the window's task commands share one list, and no
// holder's save overwrites another's changes. Order in the list is order in
// the file. Log target torvik::core::scheduler::store.
//
// Thread-safe: the list sits behind one reader-writer lock.
//
// Several processes may hold a store of one task file at once (two
// consoles, the daemon and the window app). Every change of the file is
// made under an exclusive lock they all share, an flock on <file>.lock
// beside it (scheduled_tasks.json.lock), and merges: the store keeps the
// list as it last read or wrote the file, so that, with the lock held, it
// reads the file, takes in what the others changed since (task by task and
// field by field), applies its own change to that and writes the result.
// No process's save undoes another's edit or run record, and each change
// sees the others' latest (a run's end computes the next run from the
// expression as it stands in the file).
//
// Beside the task file, <stem>.runs.json (scheduled_tasks.runs.json) keeps,
// for each task, the due time its latest run was claimed for, the process
// that claimed it and whether that run has ended: a JSON object of task id
// to {"due": Unix seconds, "pid": process id, "process_mark": text,
// "finished": bool, "slot": number, "slot_file": "<device>:<inode>",
// "waiting": true, "seen": Unix seconds, "returned": true, "begun": true,
// "cut": true, "tool_calls": number}, where process_mark
// (platform::current_process_mark) tells the claiming process from a later one given the same id, and slot
// names the slot of <stem>.runs.slots (the file slot_file names) the
// claiming process holds until its run ends: a process in another
// process-id namespace (a container and its host over one HOME) tells by
// it whether the claimer still lives, where the id means nothing to it. A
// slot file that is gone or replaced, or a record that names no slot or no
// file, tells nothing: the id and mark decide, and where they cannot tell
// either, the claimer counts as living (its due time is held, and said in
// the log). A record with "waiting" is a due time a process holds for its
// turn (every run permit of it taken): no other process runs it or skips
// it as missed while that process lives; the holder's claim replaces it.
// "begun" is a run that made a tool call: its work may have been done, so no
// process starts that due time again from the start, even once its claimer
// has ended, and its claimer never gives it back. "cut" and "tool_calls"
// are a run its user cut short (its process ended while it went on) after
// that many tool calls; it counts as run. "seen" is the latest time the
// claimer noted that it still held the due
// time (every kSignOfLifeSecs): once it has ended, the due time is run by a
// living process within the minute after that, as its claimer would have,
// and skipped as missed only later. "returned" is a due time its claimer
// gave back as it ended normally (its run cut short, or never started): it
// is free at once. A
// claim is
// taken under the same lock, so one due time starts one run across every
// process; a task file written back from an older copy (still holding a
// due time that has run) does not start that due time again, while a run
// whose process is gone before it ended does not hold its due time, even
// when its id now belongs to another process (or to this one, restarted).
// A record without process_mark (written before marks were kept) counts
// its process by the id alone.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "scheduler/clock.h"
#include "scheduler/scheduled_task.h"
#include "utils/result.h"

namespace torvik::scheduler {

// What claim_due_time found.
enum class Claim {
  Claimed,           // the run may start: the due time is noted as this process's
  Ran,               // a run for that due time has ended (or this process's ended unrecorded)
  RunningElsewhere,  // another process's run for that due time is going on
  HeldElsewhere,     // another living process holds that due time for its turn
  MovedOn,           // the task as the file holds it is gone, off or due at another time
  NotRecorded,       // the claim could not be noted (logged): nothing may run
};

// How upsert_task treats an id the list (with the file's changes taken in)
// does not hold.
enum class Upsert {
  AddOrReplace,  // a task of a new id is added
  ReplaceOnly,   // an edit: the task was deleted meanwhile, NotFound
};

// What claim_due_time found, and the task to run when it is Claimed.
struct DueClaim {
  Claim claim = Claim::NotRecorded;
  // Claimed only: the task as the file holds it when the claim is taken
  // (its prompt, name and every other field), which is what the run uses.
  std::optional<ScheduledTask> task;
};

// A due time this many seconds late (or more) is skipped as missed.
inline constexpr std::int64_t kMissedAfterSecs = 60;

// How often a process notes in the run file that it still holds its due
// times (claimed or held for their turn), in seconds.
inline constexpr std::int64_t kSignOfLifeSecs = 15;

// How long a due time whose claimer can be told neither living nor gone is
// held after the claimer's last sign of life, in seconds; then one process
// runs it.
inline constexpr std::int64_t kUndecidedHoldSecs = 600;

// What skip_missed_due_time did.
struct MissedDueTime {
  // A living process (this id, as it numbered itself) holds the due time
  // for its turn, or runs it (`running`), or a process that cannot be told
  // living or gone holds it within its limit: nothing was moved.
  std::optional<std::uint32_t> held_by;
  bool running = false;
  // The process (this id) that held or ran the due time ended, or gave it
  // back, within the window a due time runs late: nothing was moved, and
  // the due time is free for a living process to run at its turn.
  std::optional<std::uint32_t> taken_from;
  // The due time was not missed: it has run (its run ended, or one that made
  // a tool call in a process that has ended since: the task was moved on
  // past it), or the task has moved on from it since this process last read
  // the file.
  bool ran = false;
};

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
  friend Status persist_tasks(TaskStore& store);
  friend std::vector<ScheduledTask> get_all_tasks(const TaskStore& store);

  // Copies of the due tasks (find_due_task over the whole list), in list
  // order, collected under the reader lock.
  std::vector<ScheduledTask> collect_due_tasks(const TaskStore& store, const Clock& clock);
  friend std::vector<ScheduledTask> collect_due_tasks(const TaskStore& store, const Clock& clock);
  friend Status upsert_task(TaskStore& store, ScheduledTask task, const Clock& clock, Upsert mode,
                            const std::optional<ScheduledTask>& as_shown);
  friend Status delete_task(TaskStore& store, std::string_view id);
  friend void mark_task_waiting(TaskStore& store, std::string_view id, bool waiting);
  friend Status record_task_run(TaskStore& store, std::string_view id,
                                std::optional<std::int64_t> last_run_at,
                                std::optional<std::int64_t> next_run_at);
  friend Status advance_past_due(TaskStore& store, std::string_view id, std::int64_t due, const Clock& clock);
  friend RecordedRun record_finished_run(TaskStore& store, std::string_view id, std::int64_t last_run_at,
                                         const Clock& clock);
  friend bool due_time_ran(const TaskStore& store, std::string_view id, std::int64_t due);
  friend DueClaim claim_due_time(TaskStore& store, std::string_view id, std::int64_t due,
                                 std::optional<std::int64_t> now);
  friend Status hold_due_time(TaskStore& store, std::string_view id, std::int64_t due,
                              std::optional<std::int64_t> now);
  friend void release_held_due_times(TaskStore& store, std::optional<std::int64_t> now);
  friend Status hand_back_due_time(TaskStore& store, std::string_view id, std::int64_t due, std::int64_t now);
  friend Status note_signs_of_life(TaskStore& store, std::int64_t now);
  friend Result<MissedDueTime> skip_missed_due_time(TaskStore& store, std::string_view id, std::int64_t due,
                                                    const Clock& clock);
  friend Status take_in_file_changes(TaskStore& store);
  friend Status note_work_begun(TaskStore& store, std::string_view id, std::int64_t due);
  friend Status finish_due_time(TaskStore& store, std::string_view id, std::int64_t due,
                                std::optional<std::int64_t> cut_after_tool_calls);
  friend class FileChange;

  const std::filesystem::path path_;
  mutable std::shared_mutex mutex_;
  std::vector<ScheduledTask> tasks_;
  // The list as this store last read it from the file or wrote it there
  // (no waiting flags): what tells its own changes from the others'.
  std::vector<ScheduledTask> base_;
  // The slots this process holds for its runs in progress, by task id.
  std::mutex holds_mutex_;
  std::map<std::string, platform::SlotHold, std::less<>> run_holds_;
  // The slots this process holds for the due times it holds for their
  // turn, by task id, with the due time.
  struct WaitHold {
    std::int64_t due = 0;
    platform::SlotHold hold;
  };
  std::map<std::string, WaitHold, std::less<>> wait_holds_;
  // The due times whose claimer could not be told living or gone, already
  // said in the log.
  std::set<std::pair<std::string, std::int64_t>> told_held_;
  // When note_signs_of_life last looked (Unix seconds).
  std::optional<std::int64_t> signs_noted_at_;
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
// creating missing folders, with no lock and no merge. Fails with
// "写入计划任务文件失败: <path>" and the cause.
Status save_tasks(const std::filesystem::path& path, const std::vector<ScheduledTask>& tasks);

// Saves the store's changes: under the file's lock the file is read, the
// others' changes since this store last read or wrote it are taken into the
// list, and the list is written. A file that cannot be read or parsed is
// replaced by the list. Fails as save_tasks, or with the lock's error.
Status persist_tasks(TaskStore& store);

// The lock every change of the task file or its run file holds: an
// exclusive flock on <file>.lock beside `task_file`, waiting while another
// holder has it.
std::filesystem::path task_lock_path(const std::filesystem::path& task_file);

std::vector<ScheduledTask> get_all_tasks(const TaskStore& store);

// Inserts or replaces (the first task with the same id, in place) and saves.
// A save that leaves the schedule (expression and switch) as it was keeps
// the stored next run time, so a due run still happens then; a task made
// anew, or one whose schedule changed, gets its next run time computed
// (unless given one with the same expression). Fields equal to the task as
// the caller knew it count as unchanged and keep what the file holds (what
// another process saved): `as_shown` when given (the values a page showed,
// without run times), else the store's copy. A task waiting for its run
// keeps waiting. A run record of the id whose run has ended (or whose
// process is gone) is dropped, so a task made anew, or switched on again
// after the clock was set back, runs at its due time. With ReplaceOnly, a
// task whose id the list no longer holds once the file's changes are taken
// in (another process deleted it) is not made again: the result is NotFound
// "任务不存在: <id>" and nothing is saved.
Status upsert_task(TaskStore& store, ScheduledTask task, const Clock& clock = *system_clock(),
                   Upsert mode = Upsert::AddOrReplace,
                   const std::optional<ScheduledTask>& as_shown = std::nullopt);

// Removes every task with that id and saves (also when there was none); its
// ended run record goes as with upsert_task.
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

// Whether the latest run of `id` was claimed for due time `due` and has
// ended, as the run file holds it (a file that is missing or unreadable
// holds nothing).
bool due_time_ran(const TaskStore& store, std::string_view id, std::int64_t due);

// Under the file's lock, takes in the others' changes of the task file and
// notes in the run file that this process starts a run of `id` for due time
// `due`, unless the task is no longer due then (deleted, switched off or
// moved to another time) or a run for it ran or runs (a claim whose process
// is gone before its run ended does not count, unless that run had begun
// its work: then the due time counts as run, said once in the log). Claimed comes with the task
// as it stands then: a run starts from that, never from a copy taken
// before. Entries of tasks no longer in the list are dropped. A claim that
// cannot be noted (the lock or the run file cannot be written) is logged as
// a warning and runs nothing.
//
// `now` (Unix seconds, the scheduler's clock) is noted in the record as the
// claimer's latest sign of life; a claimer that cannot be told living or
// gone holds its due time up to kUndecidedHoldSecs after its last sign of
// life at `now`, then the due time is free (said in the log). A record its
// claimer gave back (hand_back_due_time, release_held_due_times) is free.
DueClaim claim_due_time(TaskStore& store, std::string_view id, std::int64_t due,
                        std::optional<std::int64_t> now = std::nullopt);

// Under the file's lock, notes in the run file that this process holds due
// time `due` of `id` for its turn (every run permit is taken), so that no
// other process runs it or skips it as missed while this process lives;
// this process's claim of it later replaces the note. Nothing is noted when
// the task is no longer due then, when a run of that due time ended, or
// when another living process has claimed or holds it. Once noted, later
// calls for the same due time do nothing (no file is read).
// `now` as with claim_due_time.
Status hold_due_time(TaskStore& store, std::string_view id, std::int64_t due,
                     std::optional<std::int64_t> now = std::nullopt);

// Lets go of every due time this process holds for its turn (its scheduler
// stops): the others see their holder as ended. With `now`, each is also
// noted as given back at that time, so that a living process runs it at its
// turn without waiting for this one to end.
void release_held_due_times(TaskStore& store, std::optional<std::int64_t> now = std::nullopt);

// Gives back this process's claim of due time `due` of `id`, whose run was
// cut short because the process ends: the record is noted as given back
// at `now` (not finished), the slot let go, and a next run that moved on
// meanwhile is set back to `due`, so that a living process runs it (within
// the usual minute after `now`). Nothing when the record is not this
// process's claim of that due time.
Status hand_back_due_time(TaskStore& store, std::string_view id, std::int64_t due, std::int64_t now);

// Notes `now` in the records of the due times this process claimed or holds
// for their turn, at most once per kSignOfLifeSecs: how others tell, once
// it has ended, how long ago it held them.
Status note_signs_of_life(TaskStore& store, std::int64_t now);

// The missed-run rule's one gate: under the file's lock, moves the next run
// of `id` past now and saves (as advance_past_due) unless `due` is still
// owed: a living process holds it for its turn or runs it (another
// process's run; this process's own run is the caller's to judge), a
// claimer that cannot be told living or gone holds it within
// kUndecidedHoldSecs of its last sign of life, or its claimer ended or gave
// it back less than kMissedAfterSecs (and kSignOfLifeSecs) ago, or cannot be
// told past that limit: then it is free to run. A due time that ran (or that
// the task moved on from meanwhile) is not missed: `ran`, nothing moved; a
// run that had begun its work in a process that ended moves the task on and
// is `ran` as well. Fails with the lock's or
// the save's error.
Result<MissedDueTime> skip_missed_due_time(TaskStore& store, std::string_view id, std::int64_t due,
                                           const Clock& clock);

// Under the file's lock, takes the others' changes of the task file into
// the list (tasks they made, changed or deleted), writing nothing. Fails
// with the lock's error; a file that cannot be read or parsed changes
// nothing.
Status take_in_file_changes(TaskStore& store);

// Notes in the run file that this process's run of `id` for due time `due`
// has begun its work (its first tool call is about to run): from now on no
// process starts that due time again from the start, even once this one
// has ended, and this one does not give it back. Nothing when the entry is
// another's, for another time, or ended.
Status note_work_begun(TaskStore& store, std::string_view id, std::int64_t due);

// Notes in the run file that this process's run of `id` for due time `due`
// has ended (nothing when the entry is another's or for another time). With
// `cut_after_tool_calls`, the run was cut short by its user after that many
// tool calls: the record says so ("cut", "tool_calls").
Status finish_due_time(TaskStore& store, std::string_view id, std::int64_t due,
                       std::optional<std::int64_t> cut_after_tool_calls = std::nullopt);

// The run file beside the task file at `task_file`.
std::filesystem::path task_runs_path(const std::filesystem::path& task_file);

// The slot file beside the task file at `task_file` (<stem>.runs.slots):
// while a run goes on, the process that claimed it holds one slot of it
// (platform::SlotHold), noted in its run record as "slot".
std::filesystem::path task_slots_path(const std::filesystem::path& task_file);

// Moves the next run of the first task with that id past now and saves, but
// only while its stored next run is still `due`; its other fields (the last
// run a finished run recorded among them) are kept. Nothing is saved
// otherwise.
Status advance_past_due(TaskStore& store, std::string_view id, std::int64_t due, const Clock& clock);

}  // namespace torvik::scheduler
