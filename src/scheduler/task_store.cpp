#include "scheduler/task_store.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "config/paths.h"
#include "config/text_file.h"
#include "platform/files.h"
#include "platform/local_socket.h"
#include "scheduler/task_schedule.h"
#include "utils/json.h"
#include "utils/log.h"

namespace torvik::scheduler {
namespace {

constexpr std::string_view kLogTarget = "torvik::core::scheduler::store";

// `cause` (kind, number and message kept) under the context line `line`.
std::unexpected<Error> with_cause(std::string line, const Error& cause) {
  Error error(cause.code(), cause.message(), cause.os_errno());
  error.context(std::move(line));
  return fail(std::move(error));
}

// Creates the missing folders above `path`; the error names the folder.
Status create_parent_folders(const std::filesystem::path& path) {
  if (!path.has_parent_path()) return {};
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    return fail(
        Error::from_errno(ec.value(), fmt::format("{}: {}", path.parent_path().string(), ec.message())));
  }
  return {};
}

template <typename List>
auto find_task(List& tasks, std::string_view id) -> decltype(&tasks.front()) {
  for (auto& task : tasks) {
    if (task.id == id) return &task;
  }
  return nullptr;
}

// `theirs` with the fields in which `mine` differs from `base` taken from
// `mine`: one task changed by two holders of the file.
ScheduledTask merge_task(const ScheduledTask& base, const ScheduledTask& mine, ScheduledTask theirs) {
  auto take = [&](auto ScheduledTask::*field) {
    if (mine.*field != base.*field) theirs.*field = mine.*field;
  };
  take(&ScheduledTask::name);
  take(&ScheduledTask::enabled);
  take(&ScheduledTask::cron);
  take(&ScheduledTask::prompt);
  take(&ScheduledTask::last_run_at);
  take(&ScheduledTask::next_run_at);
  theirs.waiting = mine.waiting;
  return theirs;
}

// The file's list `theirs` with this holder's changes since `base` (its
// list `mine`) applied: tasks it deleted go, tasks it made are added at the
// end, and in tasks both know the fields it changed are its own. Tasks
// another holder made or deleted stay so; a task it deleted stays deleted
// here too, whatever this holder changed in it.
std::vector<ScheduledTask> merge_lists(const std::vector<ScheduledTask>& base,
                                       const std::vector<ScheduledTask>& mine,
                                       const std::vector<ScheduledTask>& theirs) {
  std::vector<ScheduledTask> merged;
  merged.reserve(theirs.size() + mine.size());
  std::set<std::string, std::less<>> seen;
  for (const ScheduledTask& their : theirs) {
    const ScheduledTask* in_base = find_task(base, their.id);
    const ScheduledTask* in_mine = find_task(mine, their.id);
    const bool first = seen.insert(their.id).second;
    if (in_base && !in_mine) continue;  // deleted here
    if (!first || !in_mine) {
      merged.push_back(their);  // another's, or an id the file holds twice
    } else if (!in_base) {
      merged.push_back(*in_mine);  // made here and there: as here
    } else {
      merged.push_back(merge_task(*in_base, *in_mine, their));
    }
  }
  for (const ScheduledTask& task : mine) {
    if (!find_task(theirs, task.id) && !find_task(base, task.id)) merged.push_back(task);
  }
  return merged;
}

std::vector<ScheduledTask> without_waiting(std::vector<ScheduledTask> tasks) {
  for (auto& task : tasks) task.waiting = false;
  return tasks;
}

// One run record: the due time a run was claimed for, the claiming
// process (its id and its mark; no mark in records written before marks
// were kept) and whether the run has ended.
struct RunRecord {
  std::int64_t due = 0;
  std::uint32_t pid = 0;
  std::string mark;
  bool finished = true;
  // The slot of the slot file the claiming process holds while its run goes
  // on (none in records written before slots were kept), and that file.
  std::optional<std::uint32_t> slot;
  std::optional<platform::FileIdentity> slot_file;
  // The due time is held for its turn, not yet run.
  bool waiting = false;
  // The latest time (Unix seconds) the claimer showed that it lived: noted
  // while it holds the due time, and when it gave it back.
  std::optional<std::int64_t> seen;
  // The claimer ended before it ran the due time and gave it back: any
  // process may run it.
  bool returned = false;
  // The run has made a tool call: its work has begun, and no process starts
  // it again from the start, whether or not its claimer lives.
  bool begun = false;
  // The run was cut short by its user (the process ended while it went on)
  // after `tool_calls` tool calls; it still counts as run.
  bool cut = false;
  std::optional<std::int64_t> tool_calls;
};
using RunRecords = std::map<std::string, RunRecord, std::less<>>;

// How many runs at once the slot file tells apart.
constexpr std::uint32_t kRunSlots = 4096;

// A record of this process starting a run for `due`.
RunRecord own_record(std::int64_t due, std::optional<std::int64_t> now) {
  RunRecord record;
  record.due = due;
  record.pid = platform::current_process_id();
  record.mark = platform::current_process_mark();
  record.finished = false;
  record.seen = now;
  return record;
}

// A finished run of `due` as an older file's bare number records it.
RunRecord ended_record(std::int64_t due) {
  RunRecord record;
  record.due = due;
  return record;
}

// The latest time the record's claimer is known to have lived.
std::int64_t last_sign_of_life(const RunRecord& record) {
  return std::max(record.due, record.seen.value_or(0));
}

// Whether the process that claimed the record's run still lives: not some
// later process given its id. A claimer that let its slot go (in the very
// file it took it in) has ended, or ended its run, wherever it lived; a
// slot that tells nothing (its file gone or replaced, or none noted) leaves
// it to the id and mark. nullopt when they cannot tell either (a process
// numbered in another process-id namespace, say): the caller holds the due
// time.
std::optional<bool> claimer_lives(const RunRecord& record, const std::filesystem::path& slots) {
  if (record.slot && record.slot_file) {
    const std::optional<bool> held = platform::slot_held(slots, *record.slot, *record.slot_file);
    if (held == false) return false;
    // Held: by the claimer, unless its id and mark say it is gone (a child
    // that had not yet dropped the file when its parent died).
    if (held == true) return platform::same_process(record.pid, record.mark).value_or(true);
  }
  return platform::same_process(record.pid, record.mark);
}

// Whether the record was claimed by this very process: its id, and its
// mark when the record has one.
bool claimed_here(const RunRecord& record) {
  if (record.pid != platform::current_process_id()) return false;
  return record.mark.empty() || record.mark == platform::current_process_mark();
}

// Whether the record's run may still be going on: its process lives and it
// has not ended.
bool may_be_running(const RunRecord& record, const std::filesystem::path& slots) {
  return !record.finished && !record.returned && claimer_lives(record, slots).value_or(true);
}

// "<device>:<inode>" of a slot file, as the run file keeps it.
std::string identity_text(const platform::FileIdentity& file) {
  return fmt::format("{}:{}", file.device, file.inode);
}

std::optional<platform::FileIdentity> identity_from_text(std::string_view text) {
  platform::FileIdentity file;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view digits, std::uint64_t& out) {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty();
  };
  if (!number(text.substr(0, colon), file.device) || !number(text.substr(colon + 1), file.inode))
    return std::nullopt;
  return file;
}

RunRecords read_run_file(const std::filesystem::path& path);
Status write_run_file(const std::filesystem::path& path, const RunRecords& records);

}  // namespace

std::filesystem::path task_lock_path(const std::filesystem::path& task_file) {
  std::filesystem::path lock = task_file;
  lock += ".lock";
  return lock;
}

// One change of the task file: its lock held, the others' changes merged
// into the store's list when it begins, the list written by save().
class FileChange {
 public:
  static Result<FileChange> begin(TaskStore& store) {
    const auto& path = store.path_;
    JUVO_TRY(create_parent_folders(path));
    auto lock = platform::FileLock::acquire(task_lock_path(path));
    if (!lock) return with_cause("锁定计划任务文件失败: " + task_lock_path(path).string(), lock.error());
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) {
      if (auto text = config::read_file_bytes(path)) {
        if (auto theirs = tasks_from_json(*text)) {
          std::unique_lock guard(store.mutex_);
          store.tasks_ = merge_lists(store.base_, store.tasks_, *theirs);
          store.base_ = std::move(*theirs);
        }
      }
    }
    return FileChange(store, std::move(*lock));
  }

  Status save() {
    std::vector<ScheduledTask> written;
    {
      std::shared_lock guard(store_->mutex_);
      JUVO_TRY(save_tasks(store_->path_, store_->tasks_));
      written = without_waiting(store_->tasks_);
    }
    std::unique_lock guard(store_->mutex_);
    store_->base_ = std::move(written);
    return {};
  }

  // Drops the run record of `id` when its run has ended or its process is
  // gone: the task was made anew or changed by its user.
  void drop_ended_run(std::string_view id) {
    const auto runs = task_runs_path(store_->path_);
    RunRecords records = read_run_file(runs);
    const auto it = records.find(id);
    if (it == records.end() || may_be_running(it->second, task_slots_path(store_->path_))) return;
    records.erase(it);
    if (auto written = write_run_file(runs, records); !written) {
      log::warn(kLogTarget, "写入计划任务运行记录失败: {} - {}", runs.string(), written.error().to_string());
    }
  }

 private:
  FileChange(TaskStore& store, platform::FileLock lock) : store_(&store), lock_(std::move(lock)) {}
  TaskStore* store_;
  platform::FileLock lock_;
};

std::shared_ptr<TaskStore> task_store_at(const std::filesystem::path& path) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::weak_ptr<TaskStore>> stores;
  std::lock_guard lock(mutex);
  for (auto it = stores.begin(); it != stores.end();) {
    it = it->second.expired() ? stores.erase(it) : std::next(it);
  }
  auto& slot = stores[path];
  if (auto alive = slot.lock()) return alive;
  auto store = std::make_shared<TaskStore>(path);
  slot = store;
  return store;
}

Result<std::shared_ptr<TaskStore>> new_task_store() {
  JUVO_ASSIGN_OR_RETURN(auto base, config::base_dir());
  return task_store_at(base / "scheduled_tasks.json");
}

Status load_tasks(TaskStore& store, const Clock& clock) {
  const auto& path = store.path_;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) {
    // Made under the lock, so that a file another process writes meanwhile
    // is not replaced by an empty one.
    JUVO_ASSIGN_OR_RETURN(FileChange change, FileChange::begin(store));
    if (!std::filesystem::exists(path, ec) && !ec) {
      log::info(kLogTarget, "计划任务文件不存在，创建空列表: {}", path.string());
      JUVO_TRY(save_tasks(path, {}));
      std::unique_lock lock(store.mutex_);
      store.base_.clear();
      return {};
    }
  }
  auto text = config::read_file_bytes(path);
  if (!text) return with_cause("读取计划任务文件失败: " + path.string(), text.error());
  auto tasks = tasks_from_json(*text);
  if (!tasks) return with_cause("解析计划任务文件失败: " + path.string(), tasks.error());

  std::vector<ScheduledTask> as_read = *tasks;
  std::size_t valid = 0;
  for (auto& task : *tasks) {
    if (!task.next_run_at && task.enabled) update_next_run(task, clock);
  }
  for (const auto& task : *tasks) valid += parse_task_cron(task) ? 1 : 0;
  const std::size_t total = tasks->size();
  if (valid < total) {
    log::warn(kLogTarget, "加载了 {} 个计划任务，其中 {} 个 cron 表达式无效", total, total - valid);
  } else {
    log::info(kLogTarget, "加载了 {} 个计划任务", total);
  }
  std::unique_lock lock(store.mutex_);
  store.tasks_ = std::move(*tasks);
  store.base_ = std::move(as_read);
  return {};
}

Status save_tasks(const std::filesystem::path& path, const std::vector<ScheduledTask>& tasks) {
  JUVO_TRY(create_parent_folders(path));
  if (auto written = platform::write_file_atomic(path, tasks_to_json(tasks)); !written) {
    return with_cause("写入计划任务文件失败: " + path.string(), written.error());
  }
  return {};
}

Status persist_tasks(TaskStore& store) {
  JUVO_ASSIGN_OR_RETURN(FileChange change, FileChange::begin(store));
  return change.save();
}

Status take_in_file_changes(TaskStore& store) {
  // Beginning a change takes the others' changes in; nothing is written.
  JUVO_ASSIGN_OR_RETURN(FileChange change, FileChange::begin(store));
  return {};
}

std::vector<ScheduledTask> get_all_tasks(const TaskStore& store) {
  std::shared_lock lock(store.mutex_);
  return store.tasks_;
}

std::vector<ScheduledTask> collect_due_tasks(const TaskStore& store, const Clock& clock) {
  std::vector<ScheduledTask> due;
  std::shared_lock lock(store.mutex_);
  auto it = store.tasks_.cbegin();
  while (auto task = find_due_task(it, store.tasks_.cend(), clock)) due.push_back(std::move(*task));
  return due;
}

Status upsert_task(TaskStore& store, ScheduledTask task, const Clock& clock, Upsert mode,
                   const std::optional<ScheduledTask>& as_shown) {
  const std::string id = task.id;
  const std::string task_cron = task.cron;
  // The task as the caller knew it: what it changed is told from that.
  std::optional<ScheduledTask> known = as_shown;
  if (!known) {
    std::shared_lock lock(store.mutex_);
    if (const ScheduledTask* found = find_task(store.tasks_, task.id)) known = *found;
  }
  auto change = FileChange::begin(store);
  {
    std::unique_lock lock(store.mutex_);
    ScheduledTask* found = find_task(store.tasks_, task.id);
    // Checked only once the file's changes are in: a deletion by another
    // process is seen, whatever this store held before.
    if (!found && mode == Upsert::ReplaceOnly) {
      if (!change) return std::unexpected(change.error());
      return failf(ErrorCode::NotFound, "任务不存在: {}", id);
    }
    const ScheduledTask* before = known ? &*known : found;
    if (known && as_shown) {
      // The caller did not show the run times: they count as unchanged.
      known->last_run_at = task.last_run_at;
      known->next_run_at = found ? found->next_run_at : std::nullopt;
    }
    const bool next_given = task.next_run_at.has_value();
    const bool cron_edited = before && before->cron != task.cron;
    // A save does not take a task out of the wait for its run.
    if (found) task.waiting = found->waiting;
    ScheduledTask merged = found && known ? merge_task(*known, task, *found) : std::move(task);
    // The next run follows the schedule the file holds once the save is
    // merged in, whatever the caller sent: a save that leaves it as it was
    // keeps the stored next run (a task due now, waiting for its turn, say,
    // still runs then); one that changes it, or a task made anew, gets its
    // next run computed from it (unless given one for the expression the
    // caller knew and kept).
    const bool schedule_kept = found && merged.cron == found->cron && merged.enabled == found->enabled;
    if (schedule_kept) {
      if (!next_given) merged.next_run_at = found->next_run_at;
    } else if (merged.enabled && (!next_given || cron_edited || merged.cron != task_cron)) {
      update_next_run(merged, clock);
    }
    if (found) {
      *found = std::move(merged);
    } else {
      store.tasks_.push_back(std::move(merged));
    }
  }
  if (!change) return std::unexpected(change.error());
  change->drop_ended_run(id);
  return change->save();
}

Status delete_task(TaskStore& store, std::string_view id) {
  auto change = FileChange::begin(store);
  {
    std::unique_lock lock(store.mutex_);
    std::erase_if(store.tasks_, [&](const ScheduledTask& task) { return task.id == id; });
  }
  if (!change) return std::unexpected(change.error());
  change->drop_ended_run(id);
  return change->save();
}

void mark_task_waiting(TaskStore& store, std::string_view id, bool waiting) {
  std::unique_lock lock(store.mutex_);
  if (ScheduledTask* found = find_task(store.tasks_, id)) found->waiting = waiting;
}

RecordedRun record_finished_run(TaskStore& store, std::string_view id, std::int64_t last_run_at,
                                const Clock& clock) {
  RecordedRun recorded;
  // Taken first, so that the next run follows from the expression as the
  // file holds it now.
  auto change = FileChange::begin(store);
  {
    std::unique_lock lock(store.mutex_);
    ScheduledTask* found = find_task(store.tasks_, id);
    if (!found) {
      log::warn(kLogTarget, "未找到任务 {} 进行更新", id);
      return recorded;
    }
    found->last_run_at = last_run_at;
    update_next_run(*found, clock);
    recorded.found = true;
    recorded.next_run_at = found->next_run_at;
  }
  recorded.saved = change ? change->save() : Status(std::unexpected(change.error()));
  return recorded;
}

Status record_task_run(TaskStore& store, std::string_view id, std::optional<std::int64_t> last_run_at,
                       std::optional<std::int64_t> next_run_at) {
  auto change = FileChange::begin(store);
  {
    std::unique_lock lock(store.mutex_);
    ScheduledTask* found = find_task(store.tasks_, id);
    if (!found) {
      log::warn(kLogTarget, "未找到任务 {} 进行更新", id);
      return {};
    }
    found->last_run_at = last_run_at;
    found->next_run_at = next_run_at;
  }
  if (!change) return std::unexpected(change.error());
  return change->save();
}

Status advance_past_due(TaskStore& store, std::string_view id, std::int64_t due, const Clock& clock) {
  auto change = FileChange::begin(store);
  {
    std::unique_lock lock(store.mutex_);
    ScheduledTask* found = find_task(store.tasks_, id);
    if (!found || found->next_run_at != due) return {};
    update_next_run(*found, clock);
  }
  if (!change) return std::unexpected(change.error());
  return change->save();
}

std::filesystem::path task_runs_path(const std::filesystem::path& task_file) {
  std::filesystem::path runs = task_file;
  runs.replace_filename(task_file.stem().string() + ".runs.json");
  return runs;
}

namespace {

// The run file's records; empty when it is missing or cannot be read (a
// fault logged). A bare number (an older file) is a run that has ended.
RunRecords read_run_file(const std::filesystem::path& path) {
  RunRecords records;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return records;
  auto text = config::read_file_bytes(path);
  if (!text) {
    log::warn(kLogTarget, "读取计划任务运行记录失败，已忽略: {} - {}", path.string(),
              text.error().to_string());
    return records;
  }
  auto document = json::parse_strict(*text);
  if (!document || !document->is_object()) {
    log::warn(kLogTarget, "解析计划任务运行记录失败，已忽略: {}", path.string());
    return records;
  }
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  for (const auto& [id, value] : document->items()) {
    if (json::is_int_in_range(value, kMin, kMax)) {
      records.emplace(id, ended_record(value.get<std::int64_t>()));
      continue;
    }
    if (!value.is_object()) continue;
    const auto due = value.find("due");
    if (due == value.end() || !json::is_int_in_range(*due, kMin, kMax)) continue;
    RunRecord record = ended_record(due->get<std::int64_t>());
    if (const auto pid = value.find("pid");
        pid != value.end() && json::is_int_in_range(*pid, 0, std::numeric_limits<std::uint32_t>::max()))
      record.pid = pid->get<std::uint32_t>();
    // A mark of another type is read as none: the id alone then decides,
    // as for a record written before marks were kept.
    if (const auto mark = value.find("process_mark"); mark != value.end() && mark->is_string())
      record.mark = mark->get<std::string>();
    if (const auto finished = value.find("finished"); finished != value.end() && finished->is_boolean())
      record.finished = finished->get<bool>();
    if (const auto slot = value.find("slot");
        slot != value.end() && json::is_int_in_range(*slot, 0, kRunSlots - 1))
      record.slot = slot->get<std::uint32_t>();
    if (const auto file = value.find("slot_file"); file != value.end() && file->is_string())
      record.slot_file = identity_from_text(file->get<std::string>());
    if (const auto waiting = value.find("waiting"); waiting != value.end() && waiting->is_boolean())
      record.waiting = waiting->get<bool>();
    if (const auto seen = value.find("seen"); seen != value.end() && json::is_int_in_range(*seen, kMin, kMax))
      record.seen = seen->get<std::int64_t>();
    if (const auto returned = value.find("returned"); returned != value.end() && returned->is_boolean())
      record.returned = returned->get<bool>();
    if (const auto begun = value.find("begun"); begun != value.end() && begun->is_boolean())
      record.begun = begun->get<bool>();
    if (const auto cut = value.find("cut"); cut != value.end() && cut->is_boolean())
      record.cut = cut->get<bool>();
    if (const auto calls = value.find("tool_calls");
        calls != value.end() && json::is_int_in_range(*calls, 0, kMax))
      record.tool_calls = calls->get<std::int64_t>();
    records.emplace(id, record);
  }
  return records;
}

Status write_run_file(const std::filesystem::path& path, const RunRecords& records) {
  json::OrderedJson document = json::OrderedJson::object();
  for (const auto& [task_id, record] : records) {
    json::OrderedJson entry = json::OrderedJson::object();
    entry["due"] = record.due;
    entry["pid"] = record.pid;
    if (!record.mark.empty()) entry["process_mark"] = record.mark;
    entry["finished"] = record.finished;
    if (record.slot) entry["slot"] = *record.slot;
    if (record.slot_file) entry["slot_file"] = identity_text(*record.slot_file);
    if (record.waiting) entry["waiting"] = true;
    if (record.seen) entry["seen"] = *record.seen;
    if (record.returned) entry["returned"] = true;
    if (record.begun) entry["begun"] = true;
    if (record.cut) entry["cut"] = true;
    if (record.tool_calls) entry["tool_calls"] = *record.tool_calls;
    document[task_id] = std::move(entry);
  }
  return platform::write_file_atomic(
      path, document.dump(2, ' ', false, json::OrderedJson::error_handler_t::replace));
}

}  // namespace

bool due_time_ran(const TaskStore& store, std::string_view id, std::int64_t due) {
  const RunRecords records = read_run_file(task_runs_path(store.path_));
  const auto it = records.find(id);
  return it != records.end() && it->second.due == due && it->second.finished;
}

namespace {

// What a run record for due time `due` found at a claim or a hold says,
// before anything is noted: nullopt, the due time is free for this process
// (no record of it, the record is this process's own hold for its turn, its
// claimer gave it back, or its claimer ended before its run did); else what
// the claim finds. A claimer that cannot be told living or gone holds the
// due time, said once in the log with the limit of that hold: at `now`
// (when given) more than kUndecidedHoldSecs after its last sign of life,
// the due time is free (said in the log), so that one process runs it.
std::optional<Claim> recorded_claim(const RunRecords& records, std::string_view id, std::int64_t due,
                                    const std::filesystem::path& slots,
                                    std::set<std::pair<std::string, std::int64_t>>& told,
                                    std::mutex& told_mutex, std::optional<std::int64_t> now) {
  const auto it = records.find(id);
  if (it == records.end() || it->second.due != due) return std::nullopt;
  const RunRecord& record = it->second;
  if (record.finished) return Claim::Ran;
  if (record.returned) return std::nullopt;
  if (claimed_here(record)) return record.waiting ? std::nullopt : std::optional(Claim::Ran);
  const std::optional<bool> lives = claimer_lives(record, slots);
  // A run that made a tool call is not started again from the start, even
  // when its process ended before it did: its work may have been done.
  const auto began_elsewhere = [&] {
    log::warn(kLogTarget,
              "任务 {} 执行时间 {} 的执行已由进程 {} 开始 (已调用工具)，该进程已结束，不再重新执行", id, due,
              record.pid);
    return Claim::Ran;
  };
  // Its process ended before the run did (its id may since have been given
  // to another): the due time is free again.
  if (lives == false) {
    if (record.begun) return began_elsewhere();
    return std::nullopt;
  }
  if (!lives) {
    const std::int64_t until = last_sign_of_life(record) + kUndecidedHoldSecs;
    if (now && *now > until && record.begun) return began_elsewhere();
    if (now && *now > until) {
      log::warn(kLogTarget,
                "任务 {} 执行时间 {} 的认领进程 {} 超过 {} 秒仍无法判断是否在运行，视为已结束，由本进程执行",
                id, due, record.pid, kUndecidedHoldSecs);
      return std::nullopt;
    }
    std::lock_guard lock(told_mutex);
    if (told.emplace(std::string(id), due).second) {
      log::warn(kLogTarget,
                "无法判断任务 {} 执行时间 {} 的认领进程 {} 是否仍在运行，保留该执行时间，本进程不执行；"
                "最长保留到其最后一次存活迹象后 {} 秒 ({})，之后由能判断的进程执行一次",
                id, due, record.pid, kUndecidedHoldSecs, until);
    }
  }
  return record.waiting ? Claim::HeldElsewhere : Claim::RunningElsewhere;
}

// Notes `record` (this process's, for `id`) in the run file with a slot of
// the slot file taken for it, dropping the entries of tasks the list no
// longer holds; the slot hold is given to `keep` once written. False, with
// the fault logged, when the file cannot be written.
template <class Keep>
bool note_own_record(const std::vector<ScheduledTask>& tasks, RunRecords& records, std::string_view id,
                     RunRecord record, const std::filesystem::path& path, const std::filesystem::path& slots,
                     Keep&& keep) {
  // The slot held meanwhile shows every process that shares the file, in
  // whatever process-id namespace, that this process lives.
  auto hold = platform::SlotHold::take_free(slots, kRunSlots);
  if (hold) {
    record.slot = hold->slot();
    record.slot_file = hold->file();
  } else {
    log::warn(kLogTarget, "计划任务运行槽不可用，仅以进程号记录: {}", hold.error().to_string());
  }
  records.insert_or_assign(std::string(id), record);
  std::erase_if(records,
                [&](const auto& entry) { return entry.first != id && !find_task(tasks, entry.first); });
  if (auto written = write_run_file(path, records); !written) {
    log::warn(kLogTarget, "写入计划任务运行记录失败，任务 {} 本次不执行: {} - {}", id, path.string(),
              written.error().to_string());
    return false;
  }
  if (hold) keep(std::move(*hold));
  return true;
}

}  // namespace

DueClaim claim_due_time(TaskStore& store, std::string_view id, std::int64_t due,
                        std::optional<std::int64_t> now) {
  const std::filesystem::path path = task_runs_path(store.path_);
  auto change = FileChange::begin(store);
  if (!change) {
    log::warn(kLogTarget, "记录计划任务运行失败，任务 {} 本次不执行: {}", id, change.error().to_string());
    return {Claim::NotRecorded, std::nullopt};
  }
  // Whatever the claim finds, this process's hold for the task's turn is
  // over: it runs now, or it runs elsewhere, ran, or moved on.
  const auto end_wait = [&] {
    std::lock_guard lock(store.holds_mutex_);
    if (const auto it = store.wait_holds_.find(id); it != store.wait_holds_.end())
      store.wait_holds_.erase(it);
  };
  // The task as it stands now that the others' changes are in: what runs.
  ScheduledTask task;
  std::vector<ScheduledTask> tasks;
  {
    std::shared_lock lock(store.mutex_);
    const ScheduledTask* found = find_task(store.tasks_, id);
    if (!found || !found->enabled || found->next_run_at != due) {
      lock.unlock();
      end_wait();
      return {Claim::MovedOn, std::nullopt};
    }
    task = *found;
    tasks = store.tasks_;
  }
  RunRecords records = read_run_file(path);
  const std::filesystem::path slots = task_slots_path(store.path_);
  if (const auto found = recorded_claim(records, id, due, slots, store.told_held_, store.holds_mutex_, now)) {
    end_wait();
    return {*found, std::nullopt};
  }
  const bool noted =
      note_own_record(tasks, records, id, own_record(due, now), path, slots, [&](platform::SlotHold hold) {
        std::lock_guard lock(store.holds_mutex_);
        store.run_holds_.insert_or_assign(std::string(id), std::move(hold));
      });
  if (!noted) return {Claim::NotRecorded, std::nullopt};
  end_wait();
  task.waiting = false;
  return {Claim::Claimed, std::move(task)};
}

Status hold_due_time(TaskStore& store, std::string_view id, std::int64_t due,
                     std::optional<std::int64_t> now) {
  {
    std::lock_guard lock(store.holds_mutex_);
    if (const auto it = store.wait_holds_.find(id); it != store.wait_holds_.end() && it->second.due == due)
      return {};
  }
  const std::filesystem::path path = task_runs_path(store.path_);
  JUVO_ASSIGN_OR_RETURN(FileChange change, FileChange::begin(store));
  std::vector<ScheduledTask> tasks;
  {
    std::shared_lock lock(store.mutex_);
    const ScheduledTask* found = find_task(store.tasks_, id);
    if (!found || !found->enabled || found->next_run_at != due) return {};
    tasks = store.tasks_;
  }
  RunRecords records = read_run_file(path);
  const std::filesystem::path slots = task_slots_path(store.path_);
  if (recorded_claim(records, id, due, slots, store.told_held_, store.holds_mutex_, now)) return {};
  RunRecord record = own_record(due, now);
  record.waiting = true;
  note_own_record(tasks, records, id, record, path, slots, [&](platform::SlotHold hold) {
    std::lock_guard lock(store.holds_mutex_);
    store.wait_holds_.insert_or_assign(std::string(id), TaskStore::WaitHold{due, std::move(hold)});
  });
  return {};
}

void release_held_due_times(TaskStore& store, std::optional<std::int64_t> now) {
  std::map<std::string, TaskStore::WaitHold, std::less<>> held;
  {
    std::lock_guard lock(store.holds_mutex_);
    held.swap(store.wait_holds_);
  }
  if (!now || held.empty()) return;
  // Given back in the file: another process runs them at their turn
  // without waiting for this one to end.
  const std::filesystem::path path = task_runs_path(store.path_);
  auto change = FileChange::begin(store);
  if (!change) {
    log::warn(kLogTarget, "交还保留的执行时间失败: {}", change.error().to_string());
    return;
  }
  RunRecords records = read_run_file(path);
  bool changed = false;
  for (const auto& [id, hold] : held) {
    const auto it = records.find(id);
    if (it == records.end() || it->second.due != hold.due || !it->second.waiting ||
        !claimed_here(it->second) || it->second.finished)
      continue;
    it->second.returned = true;
    it->second.seen = *now;
    changed = true;
  }
  if (!changed) return;
  if (auto written = write_run_file(path, records); !written) {
    log::warn(kLogTarget, "写入计划任务运行记录失败: {} - {}", path.string(), written.error().to_string());
  }
}

Result<MissedDueTime> skip_missed_due_time(TaskStore& store, std::string_view id, std::int64_t due,
                                           const Clock& clock) {
  JUVO_ASSIGN_OR_RETURN(FileChange change, FileChange::begin(store));
  const std::int64_t now = unix_seconds(clock.now());
  const RunRecords records = read_run_file(task_runs_path(store.path_));
  const auto held_by = [](const RunRecord& record) {
    MissedDueTime held;
    held.held_by = record.pid;
    held.running = !record.waiting;
    return held;
  };
  const auto ran = [&] {
    MissedDueTime done;
    done.ran = true;
    return done;
  };
  const auto record_of_due = records.find(id);
  const bool recorded = record_of_due != records.end() && record_of_due->second.due == due;
  if (recorded && record_of_due->second.finished) return ran();
  if (!recorded) {
    // The due time has run, here or in a process that recorded its end since
    // this process last read the file: nothing is missed. An unfinished
    // record of it speaks for it instead (held, going on, or its holder gone).
    std::shared_lock lock(store.mutex_);
    const ScheduledTask* found = find_task(store.tasks_, id);
    if (found && found->next_run_at != due) return ran();
  }
  if (const auto it = records.find(id);
      it != records.end() && it->second.due == due && !it->second.finished) {
    const RunRecord& record = it->second;
    const bool own = !record.returned && claimed_here(record);
    if (own && record.waiting) return held_by(record);
    if (!own) {
      const std::optional<bool> lives =
          record.returned ? std::optional(false) : claimer_lives(record, task_slots_path(store.path_));
      if (lives == true) return held_by(record);
      const std::int64_t since = now - last_sign_of_life(record);
      // A run that made a tool call in a process that ended is not run
      // again: the task moves on to its next run.
      if (record.begun && (lives == false || since > kUndecidedHoldSecs)) {
        {
          std::unique_lock lock(store.mutex_);
          ScheduledTask* found = find_task(store.tasks_, id);
          if (!found || found->next_run_at != due) return ran();
          update_next_run(*found, clock);
        }
        JUVO_TRY(change.save());
        log::warn(kLogTarget,
                  "任务 {} 执行时间 {} 的执行已由进程 {} 开始 (已调用工具)，该进程已结束，不再重新执行", id,
                  due, record.pid);
        return ran();
      }
      // Cannot be told: held up to its limit, then run once.
      if (!lives && since <= kUndecidedHoldSecs) return held_by(record);
      // Its holder ended (or gave it back) within the window a due time
      // runs late: a living process runs it, as the holder would have.
      if (!lives || since <= kMissedAfterSecs + kSignOfLifeSecs) {
        MissedDueTime taken;
        taken.taken_from = record.pid;
        return taken;
      }
    }
  }
  {
    std::unique_lock lock(store.mutex_);
    ScheduledTask* found = find_task(store.tasks_, id);
    if (!found || found->next_run_at != due) return MissedDueTime{};
    update_next_run(*found, clock);
  }
  JUVO_TRY(change.save());
  return MissedDueTime{};
}

Status hand_back_due_time(TaskStore& store, std::string_view id, std::int64_t due, std::int64_t now) {
  const std::filesystem::path path = task_runs_path(store.path());
  auto release = [&] {
    std::lock_guard lock(store.holds_mutex_);
    store.run_holds_.erase(std::string(id));
  };
  auto change = FileChange::begin(store);
  if (!change) {
    release();
    return std::unexpected(change.error());
  }
  RunRecords records = read_run_file(path);
  const auto it = records.find(id);
  if (it == records.end() || it->second.due != due || !claimed_here(it->second) || it->second.finished ||
      it->second.returned) {
    release();
    return {};
  }
  it->second.returned = true;
  it->second.waiting = false;
  it->second.seen = now;
  Status written = write_run_file(path, records);
  release();
  JUVO_TRY(std::move(written));
  // A run that went on past the minute had its next run moved on here (a
  // task still running counts as missed then): the due time it gives back
  // is due again.
  bool moved = false;
  {
    std::unique_lock lock(store.mutex_);
    ScheduledTask* found = find_task(store.tasks_, id);
    if (found && found->enabled && found->next_run_at != due) {
      found->next_run_at = due;
      moved = true;
    }
  }
  if (moved) JUVO_TRY(change->save());
  return {};
}

Status note_signs_of_life(TaskStore& store, std::int64_t now) {
  std::set<std::string, std::less<>> held;
  {
    std::lock_guard lock(store.holds_mutex_);
    if (store.signs_noted_at_ && now >= *store.signs_noted_at_ &&
        now - *store.signs_noted_at_ < kSignOfLifeSecs)
      return {};
    for (const auto& [id, hold] : store.run_holds_) held.insert(id);
    for (const auto& [id, hold] : store.wait_holds_) held.insert(id);
    store.signs_noted_at_ = now;
  }
  if (held.empty()) return {};
  const std::filesystem::path path = task_runs_path(store.path_);
  JUVO_ASSIGN_OR_RETURN(FileChange change, FileChange::begin(store));
  RunRecords records = read_run_file(path);
  bool changed = false;
  for (auto& [id, record] : records) {
    if (!held.contains(id) || record.finished || record.returned || !claimed_here(record)) continue;
    record.seen = now;
    changed = true;
  }
  if (!changed) return {};
  return write_run_file(path, records);
}

Status note_work_begun(TaskStore& store, std::string_view id, std::int64_t due) {
  const std::filesystem::path path = task_runs_path(store.path());
  JUVO_ASSIGN_OR_RETURN(FileChange change, FileChange::begin(store));
  RunRecords records = read_run_file(path);
  const auto it = records.find(id);
  if (it == records.end() || it->second.due != due || !claimed_here(it->second) || it->second.finished ||
      it->second.returned || it->second.begun)
    return {};
  it->second.begun = true;
  return write_run_file(path, records);
}

Status finish_due_time(TaskStore& store, std::string_view id, std::int64_t due,
                       std::optional<std::int64_t> cut_after_tool_calls) {
  const std::filesystem::path path = task_runs_path(store.path());
  JUVO_ASSIGN_OR_RETURN(FileChange change, FileChange::begin(store));
  RunRecords records = read_run_file(path);
  const auto it = records.find(id);
  // The slot goes once the end is noted (or there is nothing to note): a
  // run whose end could not be noted holds its due time while this process
  // lives, as its id and mark alone would.
  auto release = [&] {
    std::lock_guard lock(store.holds_mutex_);
    store.run_holds_.erase(std::string(id));
  };
  if (it == records.end() || it->second.due != due || !claimed_here(it->second) || it->second.finished) {
    release();
    return {};
  }
  it->second.finished = true;
  if (cut_after_tool_calls) {
    it->second.cut = true;
    it->second.tool_calls = *cut_after_tool_calls;
  }
  JUVO_TRY(write_run_file(path, records));
  release();
  return {};
}

std::filesystem::path task_slots_path(const std::filesystem::path& task_file) {
  std::filesystem::path slots = task_file;
  slots.replace_filename(task_file.stem().string() + ".runs.slots");
  return slots;
}

}  // namespace torvik::scheduler
