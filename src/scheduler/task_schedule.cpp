#include "scheduler/task_schedule.h"

#include "utils/log.h"

namespace torvik::scheduler {
namespace {

constexpr std::string_view kLogTarget = "torvik::core::scheduler::task";

}  // namespace

std::optional<CronSchedule> parse_task_cron(const ScheduledTask& task) {
  auto schedule = CronSchedule::parse("0 " + task.cron);
  if (!schedule) {
    log::warn(kLogTarget, "任务 {} ({}) 的 cron 表达式无效: {} - {}", task.id, task.name, task.cron,
              schedule.error().to_string());
    return std::nullopt;
  }
  return *schedule;
}

void update_next_run(ScheduledTask& task, const Clock& clock) {
  const auto schedule = parse_task_cron(task);
  if (!schedule) {
    task.next_run_at.reset();
    return;
  }
  task.next_run_at = schedule->next_at_or_after(unix_seconds(clock.now()) + 1);
}

bool next_run_beyond_schedule(const ScheduledTask& task, const Clock& clock) {
  if (!task.next_run_at) return false;
  const auto schedule = CronSchedule::parse("0 " + task.cron);
  if (!schedule) return false;
  const auto first = schedule->next_at_or_after(unix_seconds(clock.now()) + 1);
  if (!first) return false;
  const auto second = schedule->next_at_or_after(*first + 1);
  return second && *task.next_run_at > *second;
}

std::optional<ScheduledTask> find_due_task(std::vector<ScheduledTask>::const_iterator& it,
                                           std::vector<ScheduledTask>::const_iterator end,
                                           const Clock& clock) {
  while (it != end) {
    const ScheduledTask& task = *it++;
    if (!task.enabled || !task.next_run_at) continue;
    if (unix_seconds(clock.now()) < *task.next_run_at) continue;
    if (!parse_task_cron(task)) continue;
    return task;
  }
  return std::nullopt;
}

}  // namespace torvik::scheduler
