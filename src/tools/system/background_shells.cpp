#include "tools/system/background_shells.h"

#include <fmt/format.h>

#include "tools/system/log_targets.h"
#include "tools/system/process_spawn.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::tools::system {

std::string_view background_status_name(BackgroundShellStatus status) {
  switch (status) {
    case BackgroundShellStatus::Running:
      return "Running";
    case BackgroundShellStatus::Completed:
      return "Completed";
    case BackgroundShellStatus::Failed:
      return "Failed";
    case BackgroundShellStatus::Killed:
      return "Killed";
  }
  return "Running";
}

void append_capped(std::deque<std::string>& lines, std::string line) {
  lines.push_back(std::move(line));
  if (lines.size() > kMaxBufferedLines) {
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(kTrimmedLines));
  }
}

BackgroundShell::BackgroundShell(std::string id_, std::string command_)
    : id(std::move(id_)), command(std::move(command_)), start_time(std::chrono::steady_clock::now()) {}

BackgroundShell::~BackgroundShell() {
  // Stop and join the tasks before the fields they share may go.
  for (auto& task : tasks_) task.request_stop();
  tasks_.clear();
}

void ChildSlot::task_finished() {
  std::lock_guard lock(mutex);
  if (--unfinished_tasks == 0 && child) (void)child->reap_if_ended();
}

BackgroundShellRegistry& background_shells() {
  static BackgroundShellRegistry registry;
  return registry;
}

void run_background_stdout_pump(std::string id, platform::PipeReader pipe,
                                std::shared_ptr<SharedLines> stdout_lines,
                                std::shared_ptr<SharedCount> total_lines, std::shared_ptr<ChildSlot> child,
                                std::stop_token stop) {
  for_each_output_line(pipe, stop, [&](std::string line) {
    std::unique_lock lines_lock(stdout_lines->mutex);
    std::unique_lock count_lock(total_lines->mutex);
    append_capped(stdout_lines->lines, std::move(line));
    ++total_lines->value;
  });
  if (stop.stop_requested()) return;
  log::debug(kShellLogTarget, "Background session {} stdout closed", id);
  child->task_finished();
}

void run_background_stderr_pump(std::string id, platform::PipeReader pipe,
                                std::shared_ptr<SharedLines> stderr_lines, std::shared_ptr<ChildSlot> child,
                                std::stop_token stop) {
  bool saw_errors = false;
  for_each_output_line(pipe, stop, [&](std::string line) {
    std::string lowered = text::to_lower(line);
    bool error_word = lowered.find("error") != std::string::npos ||
                      lowered.find("fatal") != std::string::npos ||
                      lowered.find("exception") != std::string::npos;
    if (error_word) {
      saw_errors = true;
      log::warn(kShellLogTarget, "Background session {} stderr: {}", id, line);
    }
    std::unique_lock lock(stderr_lines->mutex);
    append_capped(stderr_lines->lines, std::move(line));
  });
  if (stop.stop_requested()) return;
  if (saw_errors) log::warn(kShellLogTarget, "Background session {} has error output in stderr", id);
  child->task_finished();
}

namespace {

// Sets the status of a session whose child exited, unless kill_bash came
// first, and logs the end.
void record_exit(const std::string& id, const std::string& command, const platform::ExitStatus& exit,
                 SharedStatus& status, SharedLines& stderr_lines) {
  std::unique_lock status_lock(status.mutex);
  if (status.value != BackgroundShellStatus::Running) return;  // kill_bash came first
  int code = exit.code_or_minus_one();
  if (code == 0) {
    status.value = BackgroundShellStatus::Completed;
    log::info(kShellLogTarget, "✅ Background session {} completed successfully", id);
    return;
  }
  status.value = BackgroundShellStatus::Failed;
  std::shared_lock lines_lock(stderr_lines.mutex);
  std::string preview = "(no error output)";
  if (!stderr_lines.lines.empty()) {
    std::size_t n = std::min<std::size_t>(5, stderr_lines.lines.size());
    preview =
        text::join(std::vector<std::string>(stderr_lines.lines.begin(),
                                            stderr_lines.lines.begin() + static_cast<std::ptrdiff_t>(n)),
                   "\n");
  }
  log::error(kShellLogTarget,
             "❌ Background session {} failed\n  Command: {}\n  Exit code: {}\n  Error preview: {}", id,
             command, code, preview);
}

}  // namespace

void run_background_monitor(std::string id, std::string command, std::shared_ptr<ChildSlot> child,
                            std::shared_ptr<SharedStatus> status, std::shared_ptr<SharedLines> stderr_lines,
                            std::stop_token stop) {
  std::shared_ptr<platform::ChildProcess> process;
  {
    std::lock_guard lock(child->mutex);
    process = child->child;
  }
  if (!process) {
    log::warn(kShellLogTarget, "Background session {} process handle lost", id);
    return;
  }
  auto waited = process->wait(std::nullopt, [&] { return stop.stop_requested(); });
  if (!waited) {
    log::warn(kShellLogTarget, "Background session {} process handle lost", id);
    return;
  }
  if (waited->kind != platform::WaitResult::Kind::Exited) return;  // stopped: the session is going away
  record_exit(id, command, waited->status, *status, *stderr_lines);
  child->task_finished();
}

}  // namespace torvik::tools::system
