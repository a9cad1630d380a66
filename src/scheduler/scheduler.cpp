#include "scheduler/scheduler.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "global_state/abort_flags.h"
#include "platform/files.h"
#include "scheduler/task_schedule.h"
#include "utils/log.h"

namespace torvik::scheduler {

namespace {

constexpr std::string_view kLogTarget = "torvik::core::scheduler::core";

// Longest poll interval the tick arithmetic takes (about 30 years).
constexpr std::uint64_t kMaxPollIntervalSecs = 1'000'000'000;

}  // namespace

// What every scheduler over one task file shares while any of them lives:
// the runs in progress and the run permits, so that the limit on runs holds
// across a scheduler and the one that replaced it.
struct SharedRuns {
  explicit SharedRuns(std::size_t permits_in) : permits(permits_in) {}
  RunningSet running;
  RunPermits permits;
};

// The state the poll loop and the runs share. Its run threads are joined
// before it goes; they reach it by plain reference, so none of them ever
// drops the last reference to it.
struct RunState {
  RunState(std::shared_ptr<TaskStore> store_in, std::shared_ptr<SharedRuns> shared_in, RunnerDeps deps_in,
           std::shared_ptr<Clock> clock_in)
      : store(std::move(store_in)),
        shared(std::move(shared_in)),
        running(shared->running),
        permits(shared->permits),
        deps(std::move(deps_in)),
        clock(std::move(clock_in)) {}
  ~RunState() { abort_and_join(); }

  struct Run {
    std::jthread thread;
    std::optional<std::string> session_id;
    bool done = false;
  };

  Status check_due_tasks();
  Status launch(const ScheduledTask& task, RunPermit permit);
  // The missed-run rule for `task`, more than a minute late at `now`:
  // true when it is skipped (its next run moved on), false when its due
  // time is still owed and goes on to its turn.
  bool skipped_as_missed(const ScheduledTask& task, std::int64_t now);
  // Says once per due time that `task`, more than a minute late, is held
  // for its turn by the process numbered `holder` (this one or another)
  // and is not skipped.
  void tell_held_late(const ScheduledTask& task, std::int64_t due, std::int64_t now, std::uint32_t holder);
  // True the first time `said` is asked about due time `due` of `id`.
  bool first_time(std::map<std::string, std::int64_t, std::less<>>& said, const std::string& id,
                  std::int64_t due);
  // Joins the threads of the runs that have ended.
  void join_finished();
  bool idle() const;
  void wait_for_runs() const;
  // As wait_for_runs, for `limit` at most: true when no run goes on.
  bool wait_for_runs_for(std::chrono::milliseconds limit) const;
  // Sets the abort flag of every run's session and joins every run.
  void abort_and_join();

  const std::shared_ptr<TaskStore> store;
  // Shared by every run state over the same store.
  const std::shared_ptr<SharedRuns> shared;
  RunningSet& running;
  RunPermits& permits;
  const RunnerDeps deps;
  const std::shared_ptr<Clock> clock;
  std::atomic<bool> stop{false};
  // Set once the process ends: the ticks start no run and hold no due
  // time, and only note that the runs going on still live.
  std::atomic<bool> draining{false};
  // Held through each tick, so that draining waits for a tick under way.
  std::mutex tick_mutex;

  mutable std::mutex runs_mutex;
  mutable std::condition_variable runs_changed;
  std::list<Run> runs;
  bool aborting = false;

  // The due times tell_held_late has said, and those taken over from a
  // process that ended, by task id.
  std::mutex told_mutex;
  std::map<std::string, std::int64_t, std::less<>> told_late;
  std::map<std::string, std::int64_t, std::less<>> told_taken;
  // Sets `draining` and waits for a tick under way.
  void drain();
  // Whether a run of this state is going on.
  bool busy() const { return !idle(); }
};

namespace {

// Ensures the abort-flag registry is built before (and so outlives) the
// keeper of retired run states.
struct AbortFlagsFirst {
  AbortFlagsFirst() { (void)global_state::is_session_abort_requested(""); }
};

// The run states of stopped schedulers whose runs were still going when the
// scheduler went. Thread-safe.
class RetiredRuns : AbortFlagsFirst {
 public:
  ~RetiredRuns() { abort_all(); }

  void add(std::shared_ptr<RunState> state) {
    std::vector<std::shared_ptr<RunState>> finished;
    std::lock_guard lock(mutex_);
    take_finished(finished);
    if (!state->idle()) states_.push_back(std::move(state));
  }

  // Drops the states whose runs have all ended.
  void prune() {
    std::vector<std::shared_ptr<RunState>> finished;
    std::lock_guard lock(mutex_);
    take_finished(finished);
  }

  void abort_all() {
    std::vector<std::shared_ptr<RunState>> states;
    {
      std::lock_guard lock(mutex_);
      states.swap(states_);
    }
    for (auto& state : states) state->abort_and_join();
  }

 private:
  void take_finished(std::vector<std::shared_ptr<RunState>>& finished) {
    for (auto it = states_.begin(); it != states_.end();) {
      if ((*it)->idle()) {
        finished.push_back(std::move(*it));
        it = states_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<RunState>> states_;
};

RetiredRuns& retired_runs() {
  static RetiredRuns keeper;
  return keeper;
}

// The runs shared by the schedulers over `store`: one per store while any
// run state over it lives, so that a scheduler replacing another (the store
// is shared per file) sees the runs the old one left going and takes its
// permits from the same count. The first scheduler's limit sets the count.
// Thread-safe.
std::shared_ptr<SharedRuns> shared_runs_of(const TaskStore& store, std::size_t permits) {
  static std::mutex mutex;
  static std::map<const TaskStore*, std::weak_ptr<SharedRuns>> shared;
  std::lock_guard lock(mutex);
  std::erase_if(shared, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = shared[&store];
  if (auto alive = slot.lock()) return alive;
  auto made = std::make_shared<SharedRuns>(permits);
  slot = made;
  return made;
}

void poll_loop(const std::shared_ptr<RunState>& state, std::chrono::nanoseconds interval,
               std::stop_token stop) {
  // The first tick fires at once; a tick whose time passed while the work
  // of an earlier one ran fires at once after it.
  std::chrono::nanoseconds next_tick = state->clock->uptime();
  for (;;) {
    if (!state->clock->sleep_until(next_tick, stop)) return;
    next_tick += interval;
    if (state->stop.load()) {
      log::info(kLogTarget, "📅 调度器收到停止信号，退出轮询循环");
      return;
    }
    if (stop.stop_requested()) return;
    if (auto checked = state->check_due_tasks(); !checked) {
      log::error(kLogTarget, "检查到期任务时出错: {}", checked.error().to_string());
    }
  }
}

}  // namespace

Status RunState::check_due_tasks() {
  std::lock_guard tick(tick_mutex);
  join_finished();
  const std::int64_t now = unix_seconds(clock->now());
  // The runs going on and the due times held are shown to live, whether
  // or not this process takes more.
  if (auto noted = note_signs_of_life(*store, now); !noted) {
    log::warn(kLogTarget, "记录计划任务的存活时间失败: {}", noted.error().to_string());
  }
  if (draining.load()) return {};
  // A next run later than the first due time the clock now allows was
  // computed before the clock was set back (or the due time was skipped as
  // missed while the clock stood ahead, and it was put right): it is
  // computed again from now, or the task would wait for the clock to come
  // round to it and pass over the due times between.
  for (const ScheduledTask& task : get_all_tasks(*store)) {
    if (!task.enabled || !next_run_past_first_due(task, *clock)) continue;
    if (next_run_beyond_schedule(task, *clock)) {
      log::info(kLogTarget, "📅 任务 {} ({}) 的下次执行时间 {} 超出一个周期以上，时钟已被调回，重新计算",
                task.name, task.id, *task.next_run_at);
    } else {
      log::info(kLogTarget,
                "📅 任务 {} ({}) 的下次执行时间 {} 晚于时钟现在允许的下一次执行时间，时钟已被调回，重新计算",
                task.name, task.id, *task.next_run_at);
    }
    if (auto saved = advance_past_due(*store, task.id, *task.next_run_at, *clock); !saved) {
      log::error(kLogTarget, "更新任务状态失败: {} - {}", task.id, saved.error().to_string());
    }
  }
  const std::vector<ScheduledTask> due = collect_due_tasks(*store, *clock);
  if (due.empty()) return {};
  log::debug(kLogTarget, "发现 {} 个到期任务", due.size());
  // A due time that has run gives the task its next run time.
  auto move_on_from_run = [&](const std::string& id, std::int64_t due_at) {
    log::debug(kLogTarget, "任务 {} 已为执行时间 {} 运行过，更新下次执行时间", id, due_at);
    if (auto saved = advance_past_due(*store, id, due_at, *clock); !saved) {
      log::error(kLogTarget, "更新任务状态失败: {} - {}", id, saved.error().to_string());
    }
  };
  // Once no permit is free, every due task after it is held for its turn
  // in order, not looked at for a run: one left unheld would be skipped as
  // missed by this or any other process once the runs before it took more
  // than a minute.
  bool full = false;
  for (const auto& task : due) {
    const std::int64_t due_at = *task.next_run_at;
    const bool late = now - due_at > kMissedAfterSecs;
    if (late && skipped_as_missed(task, now)) continue;
    if (running.contains(task.id)) {
      log::debug(kLogTarget, "任务 {} 正在执行中，跳过", task.id);
      continue;
    }
    if (due_time_ran(*store, task.id, due_at)) {
      // The task file was written back from a copy that still holds a due
      // time a run was started for.
      move_on_from_run(task.id, due_at);
      continue;
    }
    std::optional<RunPermit> permit;
    if (!full) permit = permits.try_acquire();
    if (!permit) {
      full = true;
      mark_task_waiting(*store, task.id, true);
      // Every process sharing the file learns that the due time is held.
      if (auto held = hold_due_time(*store, task.id, due_at, now); !held) {
        log::warn(kLogTarget, "记录任务 {} 的等待失败: {}", task.id, held.error().to_string());
      }
      log::debug(kLogTarget, "已达到最大并发数，任务 {} 标记为等待执行", task.id);
      continue;
    }
    if (task.waiting) mark_task_waiting(*store, task.id, false);
    // Another scheduler over the same store may have started it since.
    if (!running.try_start(task.id)) continue;
    // The claim is what every process scheduling this file agrees on, and
    // it gives the task as the file holds it now: the run starts from that,
    // not from the copy collected above (another process may have edited,
    // switched off or deleted the task since).
    DueClaim claim = claim_due_time(*store, task.id, due_at, now);
    if (claim.claim != Claim::Claimed) running.erase(task.id);
    if (claim.claim == Claim::Ran) {
      move_on_from_run(task.id, due_at);
    } else if (claim.claim == Claim::RunningElsewhere) {
      log::debug(kLogTarget, "任务 {} 正在执行中，跳过", task.id);
    } else if (claim.claim == Claim::HeldElsewhere) {
      log::debug(kLogTarget, "任务 {} 由另一进程等待执行，跳过", task.id);
    }
    if (claim.claim != Claim::Claimed) continue;
    JUVO_TRY(launch(*claim.task, std::move(*permit)));
  }
  return {};
}

bool RunState::skipped_as_missed(const ScheduledTask& task, std::int64_t now) {
  const std::int64_t due = *task.next_run_at;
  // A due time this process holds for its turn is never skipped, however
  // late; nor is one whose run goes on here (started on time and lasting
  // past the minute, or started late): it was not missed.
  if (task.waiting) {
    tell_held_late(task, due, now, platform::current_process_id());
    return false;
  }
  if (running.contains(task.id)) return false;
  // Only the next run moves, and only while no process holds it: the task
  // may have been edited since it was collected.
  auto missed = skip_missed_due_time(*store, task.id, due, *clock);
  if (!missed) {
    log::error(kLogTarget, "更新错过任务状态失败: {} - {}", task.id, missed.error().to_string());
  } else if (missed->ran) {
    log::debug(kLogTarget, "任务 {} 已为执行时间 {} 运行过，不算错过", task.id, due);
    return true;
  } else if (missed->held_by && missed->running) {
    log::debug(kLogTarget, "任务 {} 正在由进程 {} 执行，不跳过", task.id, *missed->held_by);
    return false;
  } else if (missed->held_by) {
    tell_held_late(task, due, now, *missed->held_by);
    return false;
  } else if (missed->taken_from) {
    if (first_time(told_taken, task.id, due)) {
      log::info(kLogTarget,
                "📅 任务 {} ({}) 的执行时间 {} 由已结束的进程 {} 保留或执行 (当前: {})，由本进程轮到时执行",
                task.name, task.id, due, *missed->taken_from, now);
    }
    return false;
  }
  log::info(kLogTarget, "📅 任务 {} ({}) 错过执行时间超过一分钟 (设定: {}, 当前: {})，跳过并更新下次执行时间",
            task.name, task.id, due, now);
  return true;
}

bool RunState::first_time(std::map<std::string, std::int64_t, std::less<>>& said, const std::string& id,
                          std::int64_t due) {
  std::lock_guard lock(told_mutex);
  auto [it, added] = said.try_emplace(id, due);
  if (!added && it->second == due) return false;
  it->second = due;
  return true;
}

void RunState::tell_held_late(const ScheduledTask& task, std::int64_t due, std::int64_t now,
                              std::uint32_t holder) {
  if (!first_time(told_late, task.id, due)) return;
  log::info(kLogTarget,
            "📅 任务 {} ({}) 已等待超过一分钟 (设定: {}, 当前: {})，由进程 {} 保留，轮到时执行，不跳过",
            task.name, task.id, due, now, holder);
}

Status RunState::launch(const ScheduledTask& task, RunPermit permit) {
  std::lock_guard lock(runs_mutex);
  Run& run = runs.emplace_back();
  try {
    run.thread = std::jthread([this, &run, task, permit = std::move(permit)]() mutable {
      run_scheduled_task(
          *store, deps, running, task, std::move(permit), *clock,
          [this, &run](const std::string& id) {
            std::lock_guard lock(runs_mutex);
            run.session_id = id;
            if (aborting) global_state::set_session_abort_flag(id);
          },
          [this] {
            std::lock_guard lock(runs_mutex);
            return aborting;
          });
      std::lock_guard lock(runs_mutex);
      run.done = true;
      runs_changed.notify_all();
    });
  } catch (const std::system_error& e) {
    runs.pop_back();
    running.erase(task.id);
    return failf(ErrorCode::Unavailable, "无法启动计划任务 {}: {}", task.id, e.what());
  }
  return {};
}

void RunState::join_finished() {
  std::list<Run> finished;
  {
    std::lock_guard lock(runs_mutex);
    for (auto it = runs.begin(); it != runs.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), runs, it);
      it = next;
    }
  }
  // Each finished thread has only its return left to do.
  finished.clear();
}

bool RunState::idle() const {
  std::lock_guard lock(runs_mutex);
  return std::all_of(runs.begin(), runs.end(), [](const Run& run) { return run.done; });
}

void RunState::wait_for_runs() const {
  std::unique_lock lock(runs_mutex);
  runs_changed.wait(
      lock, [&] { return std::all_of(runs.begin(), runs.end(), [](const Run& r) { return r.done; }); });
}

bool RunState::wait_for_runs_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(runs_mutex);
  return runs_changed.wait_for(lock, limit, [&] {
    return std::all_of(runs.begin(), runs.end(), [](const Run& r) { return r.done; });
  });
}

void RunState::drain() {
  draining.store(true);
  std::lock_guard tick(tick_mutex);
}

void RunState::abort_and_join() {
  std::vector<std::string> flagged;
  std::list<Run> all;
  {
    std::lock_guard lock(runs_mutex);
    aborting = true;
    for (const auto& run : runs) {
      if (run.done || !run.session_id) continue;
      global_state::set_session_abort_flag(*run.session_id);
      flagged.push_back(*run.session_id);
    }
    all.swap(runs);
  }
  all.clear();  // joins
  for (const auto& id : flagged) global_state::remove_session_abort_flag(id);
}

Scheduler::Scheduler(Key, config::SchedulerConfig config, std::shared_ptr<RunState> state)
    : config_(std::move(config)), state_(std::move(state)) {}

Scheduler::~Scheduler() {
  const bool started = loop_.joinable();
  if (started) {
    loop_.request_stop();
    loop_.join();
  }
  if (started && !state_->stop.load()) {
    // The running scheduler goes with the application at the end of the
    // process: nothing may outlive it. The due times it holds are given
    // back, and so are the runs it cuts short that had not begun their work;
    // those that had are recorded as cut.
    cut_runs();
  } else {
    retired_runs().add(std::move(state_));
  }
}

const std::shared_ptr<TaskStore>& Scheduler::store() const { return state_->store; }

Status Scheduler::check_due_tasks() { return state_->check_due_tasks(); }

void Scheduler::wait_for_runs() const { state_->wait_for_runs(); }

bool Scheduler::runs_in_progress() const { return state_->busy(); }

void Scheduler::finish_runs() {
  stop_taking_runs();
  state_->wait_for_runs();
}

void Scheduler::stop_taking_runs() {
  state_->drain();
  release_held_due_times(*state_->store, unix_seconds(state_->clock->now()));
}

bool Scheduler::wait_for_runs_for(std::chrono::milliseconds limit) const {
  return state_->wait_for_runs_for(limit);
}

void Scheduler::cut_runs() {
  state_->drain();
  retired_runs().abort_all();
  state_->abort_and_join();
  // The due times held for their turn are let go only once the cut runs are
  // given back or recorded: a process waiting for both then takes them in
  // their order, not a held one before the run that went ahead of it.
  release_held_due_times(*state_->store, unix_seconds(state_->clock->now()));
}

Result<std::shared_ptr<Scheduler>> new_scheduler(const config::SchedulerConfig& config,
                                                 std::shared_ptr<const llm::ChatClient> llm_client,
                                                 std::shared_ptr<tools::ToolRegistry> tool_registry) {
  RunnerDeps deps;
  deps.llm_client = std::move(llm_client);
  deps.tool_registry = std::move(tool_registry);
  deps.session_manager = session::global_session_manager();
  return new_scheduler(config, std::move(deps), system_clock());
}

Result<std::shared_ptr<Scheduler>> new_scheduler(const config::SchedulerConfig& config, RunnerDeps deps,
                                                 std::shared_ptr<Clock> clock) {
  retired_runs().prune();
  JUVO_ASSIGN_OR_RETURN(auto store, new_task_store());
  auto shared = shared_runs_of(*store, static_cast<std::size_t>(config.max_concurrent_tasks));
  auto state =
      std::make_shared<RunState>(std::move(store), std::move(shared), std::move(deps), std::move(clock));
  return std::make_shared<Scheduler>(Scheduler::Key{}, config, std::move(state));
}

Status start_scheduler(const std::shared_ptr<Scheduler>& scheduler) {
  const auto& config = scheduler->config_;
  if (!config.enabled) {
    log::info(kLogTarget, "📅 计划任务调度器已禁用");
    return {};
  }
  log::info(kLogTarget, "📅 启动计划任务调度器 (轮询间隔: {}s, 最大并发: {})", config.poll_interval_secs,
            config.max_concurrent_tasks);
  const auto& state = scheduler->state_;
  JUVO_TRY(load_tasks(*state->store, *state->clock));
  log::info(kLogTarget, "📅 已加载 {} 个计划任务", get_all_tasks(*state->store).size());
  if (scheduler->loop_.joinable()) return {};
  const auto interval =
      std::chrono::seconds(std::clamp<std::uint64_t>(config.poll_interval_secs, 1, kMaxPollIntervalSecs));
  scheduler->loop_ =
      std::jthread([state, interval](std::stop_token stop) { poll_loop(state, interval, std::move(stop)); });
  return {};
}

void stop_scheduler(Scheduler& scheduler) {
  log::info(kLogTarget, "📅 停止计划任务调度器");
  scheduler.state_->stop.store(true);
  // The due times it held for their turn are no longer this process's to
  // run: they are given back (a scheduler started again here holds them
  // anew).
  release_held_due_times(*scheduler.state_->store, unix_seconds(scheduler.state_->clock->now()));
}

std::vector<ScheduledTask> list_tasks(const Scheduler& scheduler) {
  return get_all_tasks(*scheduler.store());
}

}  // namespace torvik::scheduler
