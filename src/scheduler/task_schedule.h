#pragma once

// A task's times from its cron expression: the parsed schedule, the next run
// time and the due test of a poll. The stored expression has five fields;
// "0 " is put in front so that the seconds field is always 0 (and a sixth
// stored field is read as the year). Times are UTC. Log target
// torvik::core::scheduler::task.

#include <optional>
#include <vector>

#include "scheduler/clock.h"
#include "scheduler/cron.h"
#include "scheduler/scheduled_task.h"

namespace torvik::scheduler {

// Parses "0 " + task.cron. On failure logs the warning
// "任务 {id} ({name}) 的 cron 表达式无效: {cron} - {error}" and gives nullopt.
std::optional<CronSchedule> parse_task_cron(const ScheduledTask& task);

// Sets task.next_run_at to the first matching whole second strictly after
// the clock's current time, or none when the expression does not parse or
// has no later time. Looks at neither `enabled` nor `last_run_at`.
void update_next_run(ScheduledTask& task, const Clock& clock);

// Whether the task's stored next run time lies more than one period of its
// schedule ahead of the clock: later than the second matching time after
// the clock's current second, as after the clock was set back. False for a
// task without a next run time or whose expression does not parse (nothing
// is logged).
bool next_run_beyond_schedule(const ScheduledTask& task, const Clock& clock);

// Whether the task's stored next run lies later than the first matching
// time after the clock's current second: a due time the clock now allows
// would be passed over (as after the clock was set forward, the due time
// skipped as missed, and the clock put right again). False for a task
// without a next run time or whose expression does not parse.
bool next_run_past_first_due(const ScheduledTask& task, const Clock& clock);

// From `it` on, the first task that is enabled, has a next run time at or
// before the clock's current second (read anew for each task) and whose
// expression parses; a copy of it, with `it` moved past it. nullopt (and `it`
// at `end`) when no further task is due.
std::optional<ScheduledTask> find_due_task(std::vector<ScheduledTask>::const_iterator& it,
                                           std::vector<ScheduledTask>::const_iterator end,
                                           const Clock& clock);

}  // namespace torvik::scheduler
