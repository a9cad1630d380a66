#pragma once

// A few threads started for one call (output readers, pumps) that the call
// waits for with a deadline and an abort test. Internal to this library.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace torvik::tools::system {

enum class GroupWait { Done, TimedOut, Aborted };

// Owned by one call; not thread-safe itself. Destruction requests every
// task to stop and joins it.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() {
    for (auto& t : threads_) t.request_stop();
    threads_.clear();
  }

  // Starts `task` on a thread of its own; it should return soon after its
  // stop token is requested.
  void spawn(std::function<void(std::stop_token)> task) {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->running;
    }
    threads_.emplace_back([state = state_, task = std::move(task)](std::stop_token stop) {
      task(stop);
      std::lock_guard lock(state->mutex);
      --state->running;
      state->done.notify_all();
    });
  }

  // Blocks until every task has ended (Done), `deadline` passes (TimedOut)
  // or `should_abort` returns true (Aborted); asks `should_abort` every
  // 50 ms.
  GroupWait wait(std::optional<std::chrono::steady_clock::time_point> deadline,
                 const std::function<bool()>& should_abort) {
    std::unique_lock lock(state_->mutex);
    while (state_->running > 0) {
      if (should_abort && should_abort()) return GroupWait::Aborted;
      auto now = std::chrono::steady_clock::now();
      if (deadline && now >= *deadline) return GroupWait::TimedOut;
      auto until = now + std::chrono::milliseconds(50);
      if (deadline && *deadline < until) until = *deadline;
      state_->done.wait_until(lock, until);
    }
    return GroupWait::Done;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<std::jthread> threads_;
};

}  // namespace torvik::tools::system
