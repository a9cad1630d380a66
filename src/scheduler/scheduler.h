#pragma once

// The scheduler: it loads the task store and runs a poll loop that, at every
// tick, starts the due tasks (one run permit each; the limit is 1), skips
// those missed by more than a minute and marks those that found no free
// permit as waiting. A waiting task's due time is held for its turn in the
// store's run file, so that no process sharing the task file runs it or
// skips it as missed while this one lives; a wait past the minute is
// logged once, and the task runs at its turn. The schedulers over one task file share their running
// set and their permits, so a scheduler that replaces another while a run
// goes skips that task and starts no other before the run ends. A due time
// starts one run: the store's run file keeps the due time each task's latest
// run was started for, so a task file written back from an older copy (or
// loaded by a later scheduler) does not start that due time again; the task
// gets its next run time instead. The claim of a due time is taken under
// the task file's lock that every process scheduling the file shares (two
// consoles, the daemon and the window app), so one due time starts one run
// across them all; a claim that cannot be noted runs nothing, and one whose
// process is gone before its run ended leaves the due time free for the
// late run, as does a holder of a due time held for its turn that ended: a
// living process runs it at its turn. A process that ends either finishes
// its runs first (finish_runs) or, cutting them short (cut_runs, or
// destroying a started scheduler), gives back the due times of those that
// had not begun their work (made no tool call) and records the others as
// run and cut; either way it takes no new due run once it is ending. A run
// that has begun its work is never started again for its due time, by any
// process. Log target torvik::core::scheduler::core.
//
// Ownership: a Scheduler owns its poll loop thread, which holds only the
// shared run state (store, runner dependencies, clock, the permits and
// running set shared per store, stop flag and the run threads). Destroying the scheduler ends the loop's
// wait at once and joins it. The run threads belong to the run state and
// never hold a reference to it:
// - a scheduler that was stopped (stop_scheduler, as when it is replaced)
//   leaves its runs going; they finish against its store and are joined
//   later;
// - a started scheduler destroyed without being stopped (the application
//   released at the end of the process) cuts its runs short (cut_runs);
// - a scheduler that was never started (its start failed) leaves running
//   runs alone.
// Run states still running are kept process-wide until their runs end.

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "config/config.h"
#include "scheduler/clock.h"
#include "scheduler/scheduled_run.h"
#include "scheduler/scheduled_task.h"
#include "scheduler/task_store.h"
#include "utils/result.h"

namespace torvik::scheduler {

struct RunState;

class Scheduler {
  struct Key {};

 public:
  // Built by new_scheduler only.
  Scheduler(Key, config::SchedulerConfig config, std::shared_ptr<RunState> state);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  const config::SchedulerConfig& config() const { return config_; }
  const std::shared_ptr<TaskStore>& store() const;

  // One tick's due check: starts every due task that gets a permit, skips
  // the missed ones (none that a living process holds for its turn) and the
  // running ones and moves on those whose due time has run, and marks the
  // first that finds no free permit (shared by every scheduler over the
  // same store) as waiting, holding its due time in the run file; the rest
  // of the tick is then left alone.
  Status check_due_tasks();

  // Blocks until no run started by this scheduler is in progress.
  void wait_for_runs() const;

  // Whether a run started by this scheduler is in progress.
  bool runs_in_progress() const;

  // The process ends once its runs have: the scheduler starts no run and
  // holds no due time from now on (those it held are given back), and this
  // blocks until its runs in progress have ended. Its ticks go on noting
  // that those runs live.
  void finish_runs();

  // The first half of finish_runs: from now on the scheduler starts no run
  // and holds no due time (those it held are given back); runs in progress
  // go on.
  void stop_taking_runs();

  // Waits up to `limit` for the runs in progress to end: true when none is
  // left.
  bool wait_for_runs_for(std::chrono::milliseconds limit) const;

  // The process ends now, its user cutting its runs short: the scheduler
  // starts no run and holds no due time, and every run still going on (its
  // own and those of stopped schedulers) is stopped through its session's
  // stop flag and awaited. A run that had made no tool call gives its due
  // time back for a living process to run; one that had is recorded as run
  // and cut, with how far it got, and is never started again. Returns once
  // every record is written.
  void cut_runs();

 private:
  friend Result<std::shared_ptr<Scheduler>> new_scheduler(const config::SchedulerConfig& config,
                                                          RunnerDeps deps, std::shared_ptr<Clock> clock);
  friend Status start_scheduler(const std::shared_ptr<Scheduler>& scheduler);
  friend void stop_scheduler(Scheduler& scheduler);

  config::SchedulerConfig config_;
  std::shared_ptr<RunState> state_;
  std::jthread loop_;
};

// Builds a scheduler over the store of <base>/scheduled_tasks.json with the
// process-wide session manager and the system clock. Fails only with the
// store's error.
Result<std::shared_ptr<Scheduler>> new_scheduler(const config::SchedulerConfig& config,
                                                 std::shared_ptr<const llm::ChatClient> llm_client,
                                                 std::shared_ptr<tools::ToolRegistry> tool_registry);

// The same with the runner dependencies and the clock given.
Result<std::shared_ptr<Scheduler>> new_scheduler(const config::SchedulerConfig& config, RunnerDeps deps,
                                                 std::shared_ptr<Clock> clock);

// Disabled: logs "📅 计划任务调度器已禁用" and does nothing. Else loads the
// store (its error is the result, and no loop starts) and starts the poll
// loop, whose first tick fires at once. A poll interval of 0 counts as 1
// second. A second call does not start a second loop.
Status start_scheduler(const std::shared_ptr<Scheduler>& scheduler);

// Logs and sets the stop flag; the loop ends at its next tick. Runs in
// progress go on; the due times held for their turn are let go.
void stop_scheduler(Scheduler& scheduler);

// A copy of the store's list.
std::vector<ScheduledTask> list_tasks(const Scheduler& scheduler);

}  // namespace torvik::scheduler
