// Scheduler costs that every poll pays: the next-run search of a cron
// schedule, and one due check over a large task list with nothing due.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "scheduler/scheduler.h"
#include "scheduler/task_schedule.h"
#include "support/temp_home.h"
#include "utils/log.h"

namespace {

using namespace torvik::scheduler;

// 2026-12-14 10:07:12.5 UTC.
WallTime bench_now() {
  return WallTime(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::milliseconds(1'797'242'832'500LL)));
}

// update_next_run over schedules that match often, rarely, far ahead and
// never again.
void BM_CronNextRun(benchmark::State& state) {
  ManualClock clock(bench_now());
  std::vector<ScheduledTask> tasks;
  for (const char* cron :
       {"*/15 * * * *", "0 9 * * MON-FRI", "0 9 1 * 2", "0 0 31 2 *", "0 9 29 2 2", "0 9 * * * 2099"}) {
    ScheduledTask task;
    task.id = cron;
    task.cron = cron;
    tasks.push_back(task);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    ScheduledTask& task = tasks[i++ % tasks.size()];
    update_next_run(task, clock);
    benchmark::DoNotOptimize(task.next_run_at);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CronNextRun);

// One due check over 1,000 enabled tasks, none of them due.
void BM_DueTick(benchmark::State& state) {
  torvik::log::disable_output();
  torvik::testing::TempHome home;
  auto clock = std::make_shared<ManualClock>(bench_now());
  std::vector<ScheduledTask> tasks;
  for (int i = 0; i < 1000; ++i) {
    ScheduledTask task;
    task.id = "task-" + std::to_string(i);
    task.name = "每日任务 " + std::to_string(i);
    task.cron = "0 9 * * *";
    task.prompt = "总结今天的邮件并写一份简短的报告";
    task.next_run_at = unix_seconds(bench_now()) + 3600 + i;
    tasks.push_back(std::move(task));
  }
  torvik::config::SchedulerConfig config;
  config.enabled = true;
  config.poll_interval_secs = 1;
  auto scheduler = new_scheduler(config, RunnerDeps{}, clock);
  if (!scheduler || !save_tasks((*scheduler)->store()->path(), tasks) ||
      !load_tasks(*(*scheduler)->store(), *clock)) {
    state.SkipWithError("the task store could not be set up");
    return;
  }
  for (auto _ : state) {
    auto checked = (*scheduler)->check_due_tasks();
    benchmark::DoNotOptimize(checked);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_DueTick);

}  // namespace
