#include "tools/system/process_spawn.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "display/registry.h"
#include "tools/system/log_targets.h"
#include "tools/tool.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::tools::system {
namespace {

platform::SpawnOptions spawn_options(const ShellSpawnSpec& spec, std::optional<std::filesystem::path> cwd) {
  platform::SpawnOptions options;
  options.program = spec.program;
  options.args = {spec.first_arg, spec.command_arg};
  options.verbatim_last_arg = spec.raw_command;
  options.cwd = std::move(cwd);
  return options;
}

std::string label_of(const std::optional<std::filesystem::path>& dir) {
  return dir ? dir->string() : std::string("<inherit>");
}

}  // namespace

SpawnOutcome spawn_with_cwd_fallback(const ShellSpawnSpec& spec) {
  std::vector<std::optional<std::filesystem::path>> candidates;
  candidates.push_back(spec.cwd);
  std::error_code ec;
  auto current = std::filesystem::current_path(ec);
  if (!ec) candidates.emplace_back(current);
  candidates.emplace_back(platform::system_temp_directory());
  candidates.emplace_back(std::nullopt);

  std::optional<platform::OsError> last_error;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& dir = candidates[i];
    std::string label = label_of(dir);
    if (dir) {
      // The start reports a missing directory and a missing program alike,
      // so the directory is checked first.
      auto usable = platform::check_working_directory(*dir);
      if (!usable) {
        log::warn(kShellLogTarget, "Failed to spawn with cwd {}: {}", label, usable.error().message);
        last_error = usable.error();
        continue;
      }
    }
    auto child = platform::ChildProcess::spawn(spawn_options(spec, dir));
    if (!child) return child;
    if (i == 0) {
      log::debug(kShellLogTarget, "Spawn succeeded with cwd {}", label);
    } else {
      log::warn(kShellLogTarget, "Spawn succeeded after cwd fallback. effective_cwd={} (original_cwd={})",
                label, label_of(spec.cwd));
    }
    return child;
  }
  if (last_error) return std::unexpected(*last_error);
  return std::unexpected(platform::OsError{0, "Failed to spawn command (unknown error)"});
}

Result<platform::ChildProcess> spawn_with_timeout(const ShellSpawnSpec& spec, std::chrono::milliseconds limit,
                                                  SpawnFunction spawn) {
  // Shared between this waiter and the starting thread, which may outlive
  // the wait.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool abandoned = false;
    std::optional<SpawnOutcome> outcome;
    std::optional<std::string> panic;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, spec, spawn = std::move(spawn)] {
      std::optional<SpawnOutcome> outcome;
      std::optional<std::string> panic;
      try {
        outcome.emplace(spawn(spec));
      } catch (const std::exception& e) {
        panic = e.what();
      } catch (...) {
        panic = "unknown failure";
      }
      std::unique_lock lock(shared->mutex);
      if (shared->abandoned) {
        lock.unlock();
        if (outcome && outcome->has_value()) {
          log::warn(kShellLogTarget, "Process started after the spawn time limit; killing PID {}",
                    (*outcome)->pid());
        }
        return;  // `outcome` goes here: a late child is killed and reaped
      }
      shared->outcome = std::move(outcome);
      shared->panic = std::move(panic);
      shared->done = true;
      shared->done_cv.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    return failf(ErrorCode::Other, "Spawn task panicked: {}", e.what());
  }

  std::unique_lock lock(shared->mutex);
  if (!shared->done_cv.wait_for(lock, limit, [&] { return shared->done; })) {
    shared->abandoned = true;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return failf(
        ErrorCode::Timeout,
        "Spawn timed out after {} seconds. This may be caused by security software blocking the process. "
        "Please check your antivirus/security software settings.",
        secs);
  }
  if (shared->panic) return failf(ErrorCode::Other, "Spawn task panicked: {}", *shared->panic);
  SpawnOutcome outcome = std::move(*shared->outcome);
  if (!outcome) {
    const platform::OsError& e = outcome.error();
    return fail(Error::from_errno(e.code, fmt::format("Failed to spawn command: {}", e.message)));
  }
  return std::move(*outcome);
}

Status kill_process_tree(platform::ChildProcess* child) {
  if (child == nullptr) {
    log::warn(kShellLogTarget, "无法获取进程PID，跳过进程终止");
    return {};
  }
  log::info(kShellLogTarget, "正在终止进程树 PID: {}", child->pid());
  auto killed = child->kill_tree();
  if (!killed) {
    log::warn(kShellLogTarget, "终止进程组失败: {}", killed.error().message());
    return fail(error_with_prefix("进程终止失败: ", killed.error()));
  }
  // Reap the leader so its status is known; its descendants die with the group.
  (void)child->wait();
  log::info(kShellLogTarget, "成功终止进程树 PID: {}", child->pid());
  return {};
}

void CollectedText::append_piece(std::string_view piece, bool line_ended) {
  if (!line_open) {
    if (has_line) text.push_back('\n');
    has_line = true;
    line_open = true;
  }
  text.append(piece);
  if (line_ended) line_open = false;
}

void for_each_output_piece(platform::PipeReader& pipe, std::stop_token stop,
                           const std::function<void(std::string piece, bool line_ended)>& on_piece) {
  std::string raw;
  bool line_open = false;
  while (true) {
    bool ended = false;
    auto got = pipe.read_line(raw, stop, &ended);
    if (!got || !*got) break;
    if (ended && raw.ends_with('\r')) raw.pop_back();
    line_open = !ended;
    on_piece(text::utf8_lossy(raw), ended);
  }
  if (line_open) on_piece(std::string(), true);
}

void for_each_output_line(platform::PipeReader& pipe, std::stop_token stop,
                          const std::function<void(std::string)>& on_line) {
  std::string line;
  for_each_output_piece(pipe, stop, [&](std::string piece, bool line_ended) {
    if (line.empty()) {
      line = std::move(piece);
    } else {
      line += piece;
    }
    if (line_ended) on_line(std::exchange(line, std::string()));
  });
}

namespace {

// Shows, logs and collects the pieces of one stream; `marker` goes before
// each shown and logged piece.
void pump_streamed(platform::PipeReader& pipe, CollectedText& collected, bool echo, std::string_view marker,
                   std::stop_token stop) {
  bool line_open = false;
  for_each_output_piece(pipe, stop, [&](std::string piece, bool line_ended) {
    // The empty piece that ends a line cut off by the end of the output
    // shows nothing.
    const bool closing_only = line_open && piece.empty();
    line_open = !line_ended;
    if (!closing_only) {
      if (echo) {
        if (marker.empty()) {
          log::info(kShellLogTarget, "{}", piece);
        } else {
          log::error(kShellLogTarget, "{}{}", marker, piece);
        }
      }
      display::display_print_line(std::string(marker) + text::visible_controls(piece));
      if (!marker.empty()) std::fflush(stdout);
    }
    std::lock_guard lock(collected.mutex);
    collected.append_piece(piece, line_ended);
  });
}

}  // namespace

void pump_streamed_stdout(platform::PipeReader pipe, std::shared_ptr<CollectedText> collected, bool echo,
                          std::stop_token stop) {
  pump_streamed(pipe, *collected, echo, "", stop);
}

void pump_streamed_stderr(platform::PipeReader pipe, std::shared_ptr<CollectedText> collected, bool echo,
                          std::stop_token stop) {
  pump_streamed(pipe, *collected, echo, "⚠️ ", stop);
}

}  // namespace torvik::tools::system
