#include "desktop_app/scheduler_commands.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "desktop_app/app_parts.h"
#include "desktop_app/app_state.h"
#include "desktop_app/command_bodies.h"
#include "desktop_app/settings_commands.h"
#include "scheduler/scheduler.h"
#include "scheduler/task_store.h"
#include "utils/log.h"
#include "utils/uuid.h"

namespace torvik::desktop_app {
namespace {

// The task file's store loaded anew; `work` runs with it.
template <class F>
auto with_file_store(F&& work)
    -> decltype(work(std::declval<scheduler::TaskStore&>(), std::declval<const scheduler::Scheduler*>())) {
  auto store = scheduler::new_task_store();
  if (!store) return fail(top_level_error(store.error()));
  if (auto loaded = scheduler::load_tasks(**store); !loaded) return fail(top_level_error(loaded.error()));
  return work(**store, nullptr);
}

// The running scheduler's store under the slot's shared lock, else the task
// file's store under the slot's exclusive lock; `work` runs with it. The file
// is read and written with the slot held so that a scheduler starting at the
// same moment loads the file either before the change (and the change then
// goes to its store) or after it: a change written just after its load would
// be missing from its store, and its next save would drop it from the file.
template <class F>
auto with_task_store(const console::AgentApp* app, F&& work)
    -> decltype(work(std::declval<scheduler::TaskStore&>(), std::declval<const scheduler::Scheduler*>())) {
  if (app == nullptr || !app->scheduler) return with_file_store(work);
  {
    std::shared_lock lock(app->scheduler->mutex);
    if (const auto& running = app->scheduler->scheduler) return work(*running->store(), running.get());
  }
  std::unique_lock lock(app->scheduler->mutex);
  if (const auto& running = app->scheduler->scheduler) return work(*running->store(), running.get());
  return with_file_store(work);
}

}  // namespace

void ShownTasks::shown(std::string_view id) {
  std::lock_guard lock(mutex_);
  ids_.emplace(id);
}

void ShownTasks::forget(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (const auto it = ids_.find(id); it != ids_.end()) ids_.erase(it);
}

bool ShownTasks::contains(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return ids_.find(id) != ids_.end();
}

Result<std::vector<scheduler::ScheduledTask>> get_all_scheduled_tasks(const console::AgentApp* app,
                                                                      ShownTasks& shown) {
  auto listed = with_task_store(
      app,
      [](scheduler::TaskStore& store,
         const scheduler::Scheduler* running) -> Result<std::vector<scheduler::ScheduledTask>> {
        if (!running) return scheduler::get_all_tasks(store);
        // The running scheduler's list as the file holds it now: tasks
        // other processes made, changed or deleted are shown as they are.
        if (auto taken = scheduler::take_in_file_changes(store); !taken)
          return fail(top_level_error(taken.error()));
        return scheduler::list_tasks(*running);
      });
  if (listed) {
    for (const scheduler::ScheduledTask& task : *listed) shown.shown(task.id);
  }
  return listed;
}

Result<std::string> upsert_scheduled_task(const console::AgentApp* app, ShownTasks& shown,
                                          const std::optional<std::string>& id, std::string name,
                                          std::string prompt, std::string cron, std::optional<bool> enabled,
                                          const std::optional<TaskAsShown>& as_shown) {
  scheduler::ScheduledTask task;
  task.id = id ? *id : utils::random_uuid_v4();
  task.name = std::move(name);
  task.prompt = std::move(prompt);
  task.cron = std::move(cron);
  task.enabled = enabled.value_or(true);
  return with_task_store(
      app, [&](scheduler::TaskStore& store, const scheduler::Scheduler*) -> Result<std::string> {
        // Editing a task keeps when it last ran, with or without a scheduler.
        if (id) {
          for (const scheduler::ScheduledTask& known : scheduler::get_all_tasks(store)) {
            if (known.id == *id) {
              task.last_run_at = known.last_run_at;
              break;
            }
          }
        }
        // An edit of a task the page was shown: one deleted meanwhile (by
        // another process) is answered as gone, not made again.
        const auto mode =
            id && shown.contains(*id) ? scheduler::Upsert::ReplaceOnly : scheduler::Upsert::AddOrReplace;
        // The values the page showed: the fields the user left as they were
        // keep what the file holds now.
        std::optional<scheduler::ScheduledTask> shown_task;
        if (id && as_shown) {
          shown_task.emplace();
          shown_task->id = *id;
          shown_task->name = as_shown->name;
          shown_task->prompt = as_shown->prompt;
          shown_task->cron = as_shown->cron;
          shown_task->enabled = as_shown->enabled.value_or(true);
        }
        if (auto saved = scheduler::upsert_task(store, task, *scheduler::system_clock(), mode, shown_task);
            !saved)
          return fail(top_level_error(saved.error()));
        shown.shown(task.id);
        return task.id;
      });
}

Status delete_scheduled_task(const console::AgentApp* app, ShownTasks& shown, std::string_view id) {
  return with_task_store(app, [&](scheduler::TaskStore& store, const scheduler::Scheduler*) -> Status {
    if (auto saved = scheduler::delete_task(store, id); !saved) return fail(top_level_error(saved.error()));
    shown.forget(id);
    return {};
  });
}

Status set_scheduler_config(const console::AgentApp* app, bool enabled, std::uint64_t poll_interval_secs) {
  JUVO_TRY(update_config_toml([&](config::ConfigToml& file) {
    file.scheduler = config::SchedulerConfigToml{enabled, poll_interval_secs};
  }));
  if (app == nullptr || !app->scheduler) return {};

  std::unique_lock lock(app->scheduler->mutex);
  if (std::shared_ptr<scheduler::Scheduler> old = std::move(app->scheduler->scheduler)) {
    app->scheduler->scheduler.reset();
    log::info(kLogTarget, "📅 正在停止旧的计划任务调度器以应用新配置");
    scheduler::stop_scheduler(*old);
  }
  if (!enabled) {
    log::info(kLogTarget, "✅ 计划任务调度器已禁用");
    return {};
  }
  log::info(kLogTarget, "📅 正在根据新配置启动计划任务调度器");
  const config::SchedulerConfig settings{true, poll_interval_secs, 1};
  auto created = scheduler::new_scheduler(settings, app->llm_client, app->tool_registry);
  // The answers carry the whole chain, as the console's log lines do: a
  // task file that cannot be read or parsed is named with its cause.
  if (!created) return failf(created.error().code(), "创建新调度器失败: {}", created.error().to_string());
  if (auto started = scheduler::start_scheduler(*created); !started) {
    log::error(kLogTarget, "❌ 启动新调度器失败: {}", started.error().to_string());
    return failf(started.error().code(), "启动新调度器失败: {}", started.error().to_string());
  }
  app->scheduler->scheduler = std::move(*created);
  log::info(kLogTarget, "✅ 计划任务调度器已更新并启动");
  return {};
}

namespace commands {

CommandAnswer get_all_scheduled_tasks(CommandContext& ctx, const CommandArgs&) {
  const std::shared_ptr<const console::AgentApp> app = ctx.gui.state->app();
  JUVO_ASSIGN_OR_RETURN(const auto tasks,
                        desktop_app::get_all_scheduled_tasks(app.get(), ctx.gui.state->shown_tasks));
  json::OrderedJson out = json::OrderedJson::array();
  for (const scheduler::ScheduledTask& task : tasks) out.push_back(scheduler::task_to_json(task));
  return out;
}

CommandAnswer upsert_scheduled_task(CommandContext& ctx, const CommandArgs& args) {
  const std::shared_ptr<const console::AgentApp> app = ctx.gui.state->app();
  std::optional<TaskAsShown> as_shown;
  const auto shown_name = args.opt_text("shownName");
  const auto shown_prompt = args.opt_text("shownPrompt");
  const auto shown_cron = args.opt_text("shownCron");
  if (shown_name && shown_prompt && shown_cron)
    as_shown = TaskAsShown{*shown_name, *shown_prompt, *shown_cron, args.opt_bool("shownEnabled")};
  JUVO_ASSIGN_OR_RETURN(std::string id,
                        desktop_app::upsert_scheduled_task(
                            app.get(), ctx.gui.state->shown_tasks, args.opt_text("id"), args.text("name"),
                            args.text("prompt"), args.text("cron"), args.opt_bool("enabled"), as_shown));
  return id;
}

CommandAnswer delete_scheduled_task(CommandContext& ctx, const CommandArgs& args) {
  const std::shared_ptr<const console::AgentApp> app = ctx.gui.state->app();
  JUVO_TRY(desktop_app::delete_scheduled_task(app.get(), ctx.gui.state->shown_tasks, args.text("id")));
  return nullptr;
}

CommandAnswer set_scheduler_config(CommandContext& ctx, const CommandArgs& args) {
  const std::shared_ptr<const console::AgentApp> app = ctx.gui.state->app();
  JUVO_TRY(
      desktop_app::set_scheduler_config(app.get(), args.boolean("enabled"), args.count("pollIntervalSecs")));
  return nullptr;
}

}  // namespace commands

}  // namespace torvik::desktop_app
