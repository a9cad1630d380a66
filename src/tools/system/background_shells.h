#pragma once

// Background shell sessions: commands started with run_in_background keep
// running after the call; their output is collected in memory for the
// bash_output tool and kill_bash ends them. Sessions live for the life of
// the process, in one process-wide registry; nothing is written to disk.
//
// Each session has three tasks (threads): one collects standard output, one
// collects standard error and watches it for error words, one waits for the
// child's end and sets the status. Every field a task updates is shared on
// its own, behind its own lock, so each task holds only what it needs.
// Lock order: stdout_lines before total_lines; status before stderr_lines;
// the registry before any field; never two other field locks at once.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace torvik::tools::system {

enum class BackgroundShellStatus { Running, Completed, Failed, Killed };

// "Running", "Completed", "Failed" or "Killed".
std::string_view background_status_name(BackgroundShellStatus status);

// A list holds at most this many lines after each append; when it grows
// beyond, its oldest kTrimmedLines go at once.
inline constexpr std::size_t kMaxBufferedLines = 10'000;
inline constexpr std::size_t kTrimmedLines = 5'000;

struct SharedLines {
  std::shared_mutex mutex;
  std::deque<std::string> lines;  // oldest first
};

struct SharedStatus {
  std::shared_mutex mutex;
  BackgroundShellStatus value = BackgroundShellStatus::Running;
};

struct SharedCount {
  std::shared_mutex mutex;
  std::uint64_t value = 0;  // never decreased
};

// The session's child, once stored. The slot's lock guards only the pointer;
// the child itself may be waited for and killed from different threads at
// once, so the monitor's wait never keeps kill_bash from it.
//
// A finished child is reaped once it has exited and each of its output
// streams has reached its end (no member of its group can then still write
// to them), so that finished sessions keep neither zombies nor descriptors;
// the child stays in the slot, and kill_bash then signals nothing.
struct ChildSlot {
  std::mutex mutex;
  std::shared_ptr<platform::ChildProcess> child;
  // The session's tasks still to reach their natural end (each output pump
  // at its stream's end, the monitor at the child's exit); set before they
  // start.
  int unfinished_tasks = 0;

  // Called by a task at its natural end; the last one reaps the child.
  void task_finished();
};

// Appends `line`, trimming the list when it exceeds kMaxBufferedLines.
// The caller holds the list's write lock.
void append_capped(std::deque<std::string>& lines, std::string line);

// One session. The plain fields are set before the record enters the
// registry and never change after; the shared fields carry their own locks.
// Destroying the record stops its tasks (within about 50 ms) and, through
// the last share of the child, kills a child that is still running.
class BackgroundShell {
 public:
  BackgroundShell(std::string id, std::string command);
  ~BackgroundShell();
  BackgroundShell(const BackgroundShell&) = delete;
  BackgroundShell& operator=(const BackgroundShell&) = delete;

  const std::string id;
  const std::string command;  // as the model gave it
  std::optional<std::uint32_t> pid;
  const std::chrono::steady_clock::time_point start_time;
  const std::shared_ptr<ChildSlot> child = std::make_shared<ChildSlot>();
  const std::shared_ptr<SharedLines> stdout_lines = std::make_shared<SharedLines>();
  const std::shared_ptr<SharedLines> stderr_lines = std::make_shared<SharedLines>();
  const std::shared_ptr<SharedStatus> status = std::make_shared<SharedStatus>();
  const std::shared_ptr<SharedCount> total_lines = std::make_shared<SharedCount>();

  // Hands a task to the record, which stops and joins it on destruction.
  // Only before the record is shared.
  void add_task(std::jthread task) { tasks_.push_back(std::move(task)); }

 private:
  std::vector<std::jthread> tasks_;
};

// The process-wide registry of sessions by id.
class BackgroundShellRegistry {
 public:
  std::shared_mutex mutex;
  std::map<std::string, std::shared_ptr<BackgroundShell>, std::less<>> shells;
};

// The registry, created empty on first use.
BackgroundShellRegistry& background_shells();

// The session tasks. Each ends at the end of its work or at a stop request.
// A line is stored once it has ended, however long it is.
void run_background_stdout_pump(std::string id, platform::PipeReader pipe,
                                std::shared_ptr<SharedLines> stdout_lines,
                                std::shared_ptr<SharedCount> total_lines, std::shared_ptr<ChildSlot> child,
                                std::stop_token stop);
void run_background_stderr_pump(std::string id, platform::PipeReader pipe,
                                std::shared_ptr<SharedLines> stderr_lines, std::shared_ptr<ChildSlot> child,
                                std::stop_token stop);
void run_background_monitor(std::string id, std::string command, std::shared_ptr<ChildSlot> child,
                            std::shared_ptr<SharedStatus> status, std::shared_ptr<SharedLines> stderr_lines,
                            std::stop_token stop);

}  // namespace torvik::tools::system
