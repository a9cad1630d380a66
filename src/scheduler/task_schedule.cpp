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

namespace {

// The first (and, with `periods` 2, the second) matching time after the
// clock's current second, when the task has a next run time and its
// expression parses.
std::optional<std::int64_t> matching_time_after_now(const ScheduledTask& task, const Clock& clock,
                                                    int periods) {
  if (!task.next_run_at) return std::nullopt;
  const auto schedule = CronSchedule::parse("0 " + task.cron);
  if (!schedule) return std::nullopt;
  std::optional<std::int64_t> time = unix_seconds(clock.now());
  for (int n = 0; n < periods && time; ++n) time = schedule->next_at_or_after(*time + 1);
  return time;
}

}  // namespace

bool next_run_beyond_schedule(const ScheduledTask& task, const Clock& clock) {
  const auto second = matching_time_after_now(task, clock, 2);
  return second && *task.next_run_at > *second;
}

bool next_run_past_first_due(const ScheduledTask& task, const Clock& clock) {
  const auto first = matching_time_after_now(task, clock, 1);
  return first && *task.next_run_at > *first;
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
