#pragma once

// Scheduled tasks from the settings page, and the scheduler switch. The task
// commands use the running scheduler's store, or the task file's store when
// no scheduler runs (the store of a file is shared within the process, so
// either way they meet the same list). Blocking; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/app_builder.h"
#include "scheduler/scheduled_task.h"
#include "utils/json.h"
#include "utils/result.h"

namespace torvik::desktop_app {

// `app` is null before the application is built.
Result<std::vector<scheduler::ScheduledTask>> get_all_scheduled_tasks(const console::AgentApp* app);

// Adds (no id: a new UUID) or replaces the task and answers its id. `enabled`
// absent counts as true; a known id keeps the stored last run time.
Result<std::string> upsert_scheduled_task(const console::AgentApp* app, const std::optional<std::string>& id,
                                          std::string name, std::string prompt, std::string cron,
                                          std::optional<bool> enabled);

Status delete_scheduled_task(const console::AgentApp* app, std::string_view id);

// Writes [scheduler] to config.toml and, once the application is built,
// stops the running scheduler and starts a new one when `enabled`. A new
// scheduler that cannot start fails with "启动新调度器失败: " and its whole
// error (for a broken task file: "解析计划任务文件失败: <path>: <cause>").
Status set_scheduler_config(const console::AgentApp* app, bool enabled, std::uint64_t poll_interval_secs);

}  // namespace torvik::desktop_app
