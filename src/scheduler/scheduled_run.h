#pragma once

// One scheduled run: a session of its own ("scheduled-<id>-<start>") bound to
// <base>/sessions/scheduled/<id>-<start>.jsonl, the task's prompt run through
// the multi-round task executor as a background task, then the run's times
// recorded in the store. Log targets torvik::core::scheduler::core (the job)
// and torvik::core::scheduler::executor (the execution).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "config/unified_config.h"
#include "llm/chat_client.h"
#include "scheduler/clock.h"
#include "scheduler/scheduled_task.h"
#include "scheduler/task_store.h"
#include "session/session_manager.h"
#include "tools/tool_registry.h"
#include "utils/result.h"

namespace torvik::scheduler {

// What every run is handed: the application's model client and tool
// registry and the session manager.
struct RunnerDeps {
  std::shared_ptr<const llm::ChatClient> llm_client;
  std::shared_ptr<tools::ToolRegistry> tool_registry;
  std::shared_ptr<session::SessionManager> session_manager;
  // The unified configuration the agents read; null: the process-wide one.
  std::shared_ptr<config::SharedUnifiedConfig> app_config;
};

// The ids of the tasks whose run is in progress. Thread-safe.
class RunningSet {
 public:
  bool contains(std::string_view id) const;
  // Marks `id` running; false, with nothing changed, when it runs already.
  bool try_start(std::string_view id);
  // The run of `id` has ended (or could not start after all).
  void erase(std::string_view id);

 private:
  mutable std::shared_mutex mutex_;
  std::set<std::string, std::less<>> ids_;
};

class RunPermits;

// One taken run permit; given back by release() or when it goes.
class RunPermit {
 public:
  RunPermit() = default;
  RunPermit(RunPermit&& other) noexcept : permits_(std::exchange(other.permits_, nullptr)) {}
  RunPermit& operator=(RunPermit&& other) noexcept;
  ~RunPermit() { release(); }
  void release();

 private:
  friend class RunPermits;
  explicit RunPermit(RunPermits* permits) : permits_(permits) {}
  RunPermits* permits_ = nullptr;
};

// A counting semaphore whose permits are taken without waiting. It must
// outlive its permits. Thread-safe.
class RunPermits {
 public:
  explicit RunPermits(std::size_t count) : available_(count) {}
  std::optional<RunPermit> try_acquire();
  std::size_t available() const;

 private:
  friend class RunPermit;
  mutable std::mutex mutex_;
  std::size_t available_;
};

// The outcome of one execution, for the job's final log line.
struct ScheduledRunResult {
  std::string task_id;
  std::string session_id;
  std::filesystem::path session_file;
  std::optional<std::string> output;  // the agent's answer text; none after an agent error
  std::optional<std::string> error;   // the agent error, or the answer of an unsuccessful run
  std::int64_t started_at = 0;
  std::int64_t finished_at = 0;
  bool success = false;
};

// Called with the run's session id as soon as it is known.
using SessionStarted = std::function<void(const std::string& session_id)>;

// Opens the run's session (an existing one of the same id is continued),
// binds its file and runs the prompt. Fails, with nothing run, when the
// session cannot be created (the limit) or the scheduled-session folder is
// unavailable; a file that cannot be bound leaves the session in memory. An
// agent error is a result with success false.
Result<ScheduledRunResult> execute_scheduled_task(const RunnerDeps& deps, const ScheduledTask& task,
                                                  const Clock& clock,
                                                  const SessionStarted& session_started = {});

// Asked once the execution returned: true when its process is ending and
// cut the run short.
using ProcessEnding = std::function<bool()>;

// The whole job: executes the task, records its times in `store` (the next
// run time computed from the task as the store holds it when the run ends),
// takes the id out of `running`, gives the permit back and logs the outcome.
// Before the run's first tool call the run file notes that its work has
// begun (note_work_begun). A run that did not succeed while `ending` says
// the process ends was cut short by that end: one that made no tool call
// gives its due time back (hand_back_due_time) for a living process to run,
// nothing recorded as run; one that made tool calls is recorded as run and
// cut after that many calls (finish_due_time), its next run computed, and
// is never started again. The log says which.
void run_scheduled_task(TaskStore& store, const RunnerDeps& deps, RunningSet& running,
                        const ScheduledTask& task, RunPermit permit, const Clock& clock,
                        const SessionStarted& session_started = {}, const ProcessEnding& ending = {});

}  // namespace torvik::scheduler
