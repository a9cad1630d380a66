#pragma once

// Scheduled tasks from the settings page, and the scheduler switch. The task
// commands use the running scheduler's store, or the task file's store when
// no scheduler runs (the store of a file is shared within the process, so
// either way they meet the same list). Blocking; any thread.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "console/app_builder.h"
#include "scheduler/scheduled_task.h"
#include "utils/json.h"
#include "utils/result.h"

namespace torvik::desktop_app {

// The ids of the tasks the page has been shown (listed or saved) and has
// not deleted itself: an upsert of one of them is an edit of a stored task,
// which must not bring the task back when another process deleted it. An
// id the page never saw is a new task given its id. Thread-safe.
class ShownTasks {
 public:
  void shown(std::string_view id);
  void forget(std::string_view id);
  bool contains(std::string_view id) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> ids_;
};

// `app` is null before the application is built. With a running scheduler,
// its list takes in the task file's changes first. The listed ids are noted
// in `shown`.
Result<std::vector<scheduler::ScheduledTask>> get_all_scheduled_tasks(const console::AgentApp* app,
                                                                      ShownTasks& shown);

// The values of a task as the page showed them before the user edited it.
struct TaskAsShown {
  std::string name;
  std::string prompt;
  std::string cron;
  std::optional<bool> enabled;  // absent counts as true
};

// Adds (no id: a new UUID) or replaces the task and answers its id. `enabled`
// absent counts as true; a known id keeps the stored last run time. The id
// of a task in `shown` is an edit: when the task file, its changes taken in
// first, no longer holds the task (another process deleted it), the answer
// is NotFound "任务不存在: <id>" and nothing is saved. Another id adds a
// task of that id. The saved id is noted in `shown`. With an id and
// `as_shown`, a field whose value is the one shown keeps what the file holds
// (another process's edit since the page was shown stays); a save that
// leaves the schedule as shown keeps the stored next run time.
Result<std::string> upsert_scheduled_task(const console::AgentApp* app, ShownTasks& shown,
                                          const std::optional<std::string>& id, std::string name,
                                          std::string prompt, std::string cron, std::optional<bool> enabled,
                                          const std::optional<TaskAsShown>& as_shown = std::nullopt);

// Deletes the task and takes its id out of `shown`.
Status delete_scheduled_task(const console::AgentApp* app, ShownTasks& shown, std::string_view id);

// Writes [scheduler] to config.toml and, once the application is built,
// stops the running scheduler and starts a new one when `enabled`. A new
// scheduler that cannot start fails with "启动新调度器失败: " and its whole
// error (for a broken task file: "解析计划任务文件失败: <path>: <cause>").
Status set_scheduler_config(const console::AgentApp* app, bool enabled, std::uint64_t poll_interval_secs);

}  // namespace torvik::desktop_app
