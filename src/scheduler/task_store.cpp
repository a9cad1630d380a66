#include "scheduler/task_store.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include "config/paths.h"
#include "config/text_file.h"
#include "platform/files.h"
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

ScheduledTask* find_task(std::vector<ScheduledTask>& tasks, std::string_view id) {
  for (auto& task : tasks) {
    if (task.id == id) return &task;
  }
  return nullptr;
}

}  // namespace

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
    log::info(kLogTarget, "计划任务文件不存在，创建空列表: {}", path.string());
    return save_tasks(path, {});
  }
  auto text = config::read_file_bytes(path);
  if (!text) return with_cause("读取计划任务文件失败: " + path.string(), text.error());
  auto tasks = tasks_from_json(*text);
  if (!tasks) return with_cause("解析计划任务文件失败: " + path.string(), tasks.error());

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
  return {};
}

Status save_tasks(const std::filesystem::path& path, const std::vector<ScheduledTask>& tasks) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return fail(
          Error::from_errno(ec.value(), fmt::format("{}: {}", path.parent_path().string(), ec.message())));
    }
  }
  if (auto written = platform::write_file_atomic(path, tasks_to_json(tasks)); !written) {
    return with_cause("写入计划任务文件失败: " + path.string(), written.error());
  }
  return {};
}

Status persist_tasks(const TaskStore& store) {
  std::shared_lock lock(store.mutex_);
  return save_tasks(store.path_, store.tasks_);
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

Status upsert_task(TaskStore& store, ScheduledTask task, const Clock& clock) {
  if (task.enabled && !task.next_run_at) update_next_run(task, clock);
  {
    std::unique_lock lock(store.mutex_);
    if (ScheduledTask* found = find_task(store.tasks_, task.id)) {
      if (found->cron != task.cron && task.enabled) update_next_run(task, clock);
      *found = std::move(task);
    } else {
      store.tasks_.push_back(std::move(task));
    }
  }
  return persist_tasks(store);
}

Status delete_task(TaskStore& store, std::string_view id) {
  {
    std::unique_lock lock(store.mutex_);
    std::erase_if(store.tasks_, [&](const ScheduledTask& task) { return task.id == id; });
  }
  return persist_tasks(store);
}

void mark_task_waiting(TaskStore& store, std::string_view id, bool waiting) {
  std::unique_lock lock(store.mutex_);
  if (ScheduledTask* found = find_task(store.tasks_, id)) found->waiting = waiting;
}

RecordedRun record_finished_run(TaskStore& store, std::string_view id, std::int64_t last_run_at,
                                const Clock& clock) {
  RecordedRun recorded;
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
  recorded.saved = persist_tasks(store);
  return recorded;
}

Status record_task_run(TaskStore& store, std::string_view id, std::optional<std::int64_t> last_run_at,
                       std::optional<std::int64_t> next_run_at) {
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
  return persist_tasks(store);
}

Status advance_past_due(TaskStore& store, std::string_view id, std::int64_t due, const Clock& clock) {
  {
    std::unique_lock lock(store.mutex_);
    ScheduledTask* found = find_task(store.tasks_, id);
    if (!found || found->next_run_at != due) return {};
    update_next_run(*found, clock);
  }
  return persist_tasks(store);
}

std::filesystem::path task_runs_path(const std::filesystem::path& task_file) {
  std::filesystem::path runs = task_file;
  runs.replace_filename(task_file.stem().string() + ".runs.json");
  return runs;
}

namespace {

// The run file's entries; empty when it is missing or cannot be read (a
// fault logged), since it only guards against starting a due time twice.
std::map<std::string, std::int64_t, std::less<>> read_run_file(const std::filesystem::path& path) {
  std::map<std::string, std::int64_t, std::less<>> entries;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return entries;
  auto text = config::read_file_bytes(path);
  if (!text) {
    log::warn(kLogTarget, "读取计划任务运行记录失败，已忽略: {} - {}", path.string(),
              text.error().to_string());
    return entries;
  }
  auto document = json::parse_strict(*text);
  if (!document || !document->is_object()) {
    log::warn(kLogTarget, "解析计划任务运行记录失败，已忽略: {}", path.string());
    return entries;
  }
  for (const auto& [id, due] : document->items()) {
    if (json::is_int_in_range(due, std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::max())) {
      entries.emplace(id, due.get<std::int64_t>());
    }
  }
  return entries;
}

}  // namespace

bool due_time_ran(const TaskStore& store, std::string_view id, std::int64_t due) {
  std::lock_guard lock(store.runs_mutex_);
  const auto entries = read_run_file(task_runs_path(store.path_));
  const auto it = entries.find(id);
  return it != entries.end() && it->second == due;
}

bool claim_due_time(TaskStore& store, std::string_view id, std::int64_t due) {
  std::lock_guard lock(store.runs_mutex_);
  const std::filesystem::path path = task_runs_path(store.path_);
  auto entries = read_run_file(path);
  if (const auto it = entries.find(id); it != entries.end() && it->second == due) return false;
  entries.insert_or_assign(std::string(id), due);
  {
    std::shared_lock tasks_lock(store.mutex_);
    std::erase_if(entries, [&](const auto& entry) {
      return entry.first != id &&
             std::none_of(store.tasks_.begin(), store.tasks_.end(),
                          [&](const ScheduledTask& task) { return task.id == entry.first; });
    });
  }
  json::OrderedJson document = json::OrderedJson::object();
  for (const auto& [task_id, time] : entries) document[task_id] = time;
  const std::string text = document.dump(2, ' ', false, json::OrderedJson::error_handler_t::replace);
  if (auto written = platform::write_file_atomic(path, text); !written) {
    log::error(kLogTarget, "写入计划任务运行记录失败: {} - {}", path.string(), written.error().to_string());
  }
  return true;
}

}  // namespace torvik::scheduler
