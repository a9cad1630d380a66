#include "scheduler/task_store.h"

#include <map>
#include <mutex>
#include <system_error>

#include "config/paths.h"
#include "config/text_file.h"
#include "platform/files.h"
#include "scheduler/task_schedule.h"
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

}  // namespace torvik::scheduler
