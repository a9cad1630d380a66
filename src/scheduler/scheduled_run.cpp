#include "scheduler/scheduled_run.h"

#include <atomic>
#include <chrono>
#include <exception>

#include "agents/task_executor.h"
#include "config/paths.h"
#include "global_state/abort_flags.h"
#include "global_state/background_sessions.h"
#include "scheduler/task_schedule.h"
#include "utils/log.h"

namespace torvik::scheduler {
namespace {

constexpr std::string_view kCoreTarget = "torvik::core::scheduler::core";
constexpr std::string_view kExecutorTarget = "torvik::core::scheduler::executor";

// A task id is joined into a file name; one that could name another folder
// gets no file.
bool is_plain_file_name(std::string_view id) {
  return id.find_first_of(std::string_view("/\\\0", 3)) == id.npos;
}

Status bind_run_file(const session::ConversationHandle& handle, const ScheduledTask& task,
                     const std::filesystem::path& file) {
  if (!is_plain_file_name(task.id)) {
    return failf(ErrorCode::InvalidArgument, "任务 ID 不能用作文件名: {}", task.id);
  }
  return session::bind_session_file(handle, file);
}

}  // namespace

bool RunningSet::contains(std::string_view id) const {
  std::shared_lock lock(mutex_);
  return ids_.find(id) != ids_.end();
}

bool RunningSet::try_start(std::string_view id) {
  std::unique_lock lock(mutex_);
  return ids_.emplace(id).second;
}

void RunningSet::erase(std::string_view id) {
  std::unique_lock lock(mutex_);
  if (auto it = ids_.find(id); it != ids_.end()) ids_.erase(it);
}

RunPermit& RunPermit::operator=(RunPermit&& other) noexcept {
  if (this != &other) {
    release();
    permits_ = std::exchange(other.permits_, nullptr);
  }
  return *this;
}

void RunPermit::release() {
  if (!permits_) return;
  std::lock_guard lock(permits_->mutex_);
  ++permits_->available_;
  permits_ = nullptr;
}

std::optional<RunPermit> RunPermits::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0) return std::nullopt;
  --available_;
  return RunPermit(this);
}

std::size_t RunPermits::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

Result<ScheduledRunResult> execute_scheduled_task(const RunnerDeps& deps, const ScheduledTask& task,
                                                  const Clock& clock, const SessionStarted& session_started) {
  const WallTime start_time = clock.now();
  const std::int64_t start = unix_seconds(start_time);
  const std::string session_id = fmt::format("scheduled-{}-{}", task.id, start);
  log::info(kExecutorTarget, "🕐 开始执行计划任务: {} ({}) - 会话 {}", task.name, task.id, session_id);
  if (session_started) session_started(session_id);

  auto created = deps.session_manager->create_session(session_id);
  if (!created && !created.error().is(ErrorCode::AlreadyExists)) return fail(std::move(created).error());
  const session::ConversationHandle handle =
      created ? std::move(*created) : deps.session_manager->get_or_create_session(session_id);

  auto folder = config::scheduled_sessions_dir();
  if (!folder) {
    log::error(kExecutorTarget, "获取计划任务会话目录失败: {}", folder.error().to_string());
    return fail(std::move(folder).error());
  }
  const std::filesystem::path session_file = *folder / fmt::format("{}-{}.jsonl", task.id, start);
  if (auto bound = bind_run_file(handle, task, session_file); !bound) {
    log::error(kExecutorTarget, "绑定会话文件失败: {}", bound.error().to_string());
  }

  const auto app_config = deps.app_config ? deps.app_config : config::global_config_manager()->config;
  auto executor = agents::create_task_executor(
      deps.llm_client, task.prompt,
      deps.tool_registry ? deps.tool_registry->names() : std::vector<std::string>(), {}, deps.tool_registry,
      app_config);
  executor.agent_deps().session_manager = deps.session_manager;
  executor.set_session_id(session_id);
  executor.set_background_task();
  executor.init_agent_patterns();
  auto outcome = executor.execute_task_with_pattern();

  const WallTime finished_time = clock.now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(finished_time - start_time);
  ScheduledRunResult result;
  result.task_id = task.id;
  result.session_id = session_id;
  result.session_file = session_file;
  result.started_at = start;
  result.finished_at = unix_seconds(finished_time);
  if (!outcome) {
    const std::string error = outcome.error().to_string();
    log::error(kExecutorTarget, "❌ 计划任务执行失败: {} ({}) - {}", task.name, task.id, error);
    result.error = error;
    return result;
  }
  if (!outcome->success && global_state::is_session_abort_requested(session_id)) {
    // Its process ends and stopped it: not a completed run.
    log::warn(kExecutorTarget, "⏹️ 计划任务执行已中止: {} ({}) - 耗时 {}ms, 轮数: {}",
              task.name, task.id, elapsed.count(), outcome->rounds);
  } else {
    log::info(kExecutorTarget, "✅ 计划任务执行完成: {} ({}) - 耗时 {}ms, 轮数: {}", task.name, task.id,
              elapsed.count(), outcome->rounds);
  }
  result.success = outcome->success;
  result.output = outcome->answer;
  if (!outcome->success) result.error = outcome->answer;
  return result;
}

void run_scheduled_task(TaskStore& store, const RunnerDeps& deps, RunningSet& running,
                        const ScheduledTask& task, RunPermit permit, const Clock& clock,
                        const SessionStarted& session_started, const ProcessEnding& ending) {
  log::info(kCoreTarget, "🚀 开始执行计划任务: {} ({})", task.name, task.id);
  // The tool calls the run makes; before the first, the run file notes that
  // its work has begun, so that no process starts it again from the start.
  auto tool_calls = std::make_shared<std::atomic<std::int64_t>>(0);
  std::optional<std::string> watched;
  const SessionStarted started = [&](const std::string& session_id) {
    watched = session_id;
    global_state::begin_background_session(session_id, [&store, &task, tool_calls] {
      if (tool_calls->fetch_add(1) != 0 || !task.next_run_at) return;
      if (auto noted = note_work_begun(store, task.id, *task.next_run_at); !noted) {
        log::error(kCoreTarget, "记录计划任务开始执行失败: {} - {}", task.id, noted.error().to_string());
      }
    });
    if (session_started) session_started(session_id);
  };
  Result<ScheduledRunResult> outcome = fail("");
  try {
    outcome = execute_scheduled_task(deps, task, clock, started);
  } catch (const std::exception& e) {
    // A fault inside the agent must not end the process from a run thread;
    // the run counts as failed and its times are recorded as usual.
    outcome = failf("{}", e.what());
  }
  if (watched) global_state::end_background_session(*watched);
  const std::int64_t calls = tool_calls->load();

  // The end of its process cut the run short. One that made no tool call did
  // not run the due time: it is given back, for a living process to run.
  // One that did is recorded as run and cut, and never started again: its
  // work may have been done.
  const bool cut = ending && (!outcome || !outcome->success) && ending();
  if (task.next_run_at && cut && calls == 0) {
    const std::int64_t due = *task.next_run_at;
    if (auto handed = hand_back_due_time(store, task.id, due, unix_seconds(clock.now())); !handed) {
      log::error(kCoreTarget, "交还计划任务执行时间失败: {} - {}", task.id, handed.error().to_string());
    }
    running.erase(task.id);
    permit.release();
    log::warn(
        kCoreTarget,
        "⏏️ 进程结束，计划任务 {} ({}) 的本次执行已中止并交还 (执行时间: {})，由仍在运行的 juvo 进程重新执行",
        task.name, task.id, due);
    return;
  }

  // The next run follows from the task as it stands now: an edit saved
  // while the run went on is not undone by the copy the run started with.
  const std::int64_t last_run_at = unix_seconds(clock.now());
  RecordedRun recorded = record_finished_run(store, task.id, last_run_at, clock);
  if (!recorded.saved) {
    log::error(kCoreTarget, "更新任务状态失败: {} - {}", task.id, recorded.saved.error().to_string());
  }
  // The claim of the due time this run was started for is settled: the due
  // time has run, whatever happens to this process now.
  if (task.next_run_at) {
    if (auto finished =
            finish_due_time(store, task.id, *task.next_run_at, cut ? std::optional(calls) : std::nullopt);
        !finished) {
      log::error(kCoreTarget, "更新任务状态失败: {} - {}", task.id, finished.error().to_string());
    }
  }
  if (!recorded.found) {
    // The task is gone: the outcome line names the next time of the task as
    // it started.
    ScheduledTask next = task;
    update_next_run(next, clock);
    recorded.next_run_at = next.next_run_at;
  }
  running.erase(task.id);
  permit.release();

  if (cut) {
    log::warn(
        kCoreTarget,
        "⏹️ 进程结束，计划任务 {} ({}) 的本次执行已被用户中止 (已执行 {} 次工具调用)，记为已执行，"
        "不再重新执行 - 下次执行: {}",
        task.name, task.id, calls,
        recorded.next_run_at ? fmt::format("Some({})", *recorded.next_run_at) : std::string("None"));
  } else if (!outcome) {
    log::error(kCoreTarget, "❌ 定时任务执行异常: {} ({}) - {}", task.name, task.id,
               outcome.error().to_string());
  } else if (outcome->success) {
    log::info(kCoreTarget, "✅ 定时任务完成: {} ({}) - 下次执行: {}", task.name, task.id,
              recorded.next_run_at ? fmt::format("Some({})", *recorded.next_run_at) : std::string("None"));
  } else {
    log::warn(kCoreTarget, "⚠️ 定时任务执行失败: {} ({}) - {}", task.name, task.id,
              outcome->error.value_or(""));
  }
}

}  // namespace torvik::scheduler
