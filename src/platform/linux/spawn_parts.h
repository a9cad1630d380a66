#pragma once

// What ordinary starts (process.cpp) and confined starts (confined_start.cpp)
// share: the pipes of a child's standard streams, the checked exec plan, the
// reset of signal handling in a new child and the long-lived thread that
// starts are made from. Internal to the Linux platform layer.

#include <sys/syscall.h>

#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/unique_fd.h"
#include "utils/result.h"

#ifndef SYS_close_range
#define SYS_close_range 436
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace torvik::platform::starts {

inline std::unexpected<OsError> os_failure(int code) { return std::unexpected(OsError::from_code(code)); }

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// A close-on-exec pipe whose ends are both above the standard streams, so
// that dup2 onto 0, 1 or 2 in the child always makes a fresh descriptor.
[[nodiscard]] std::expected<Pipe, OsError> make_pipe();

// The descriptors of the child's three standard streams: for a pipe both
// ends, for the null device the child's end; none for an inherited stream.
std::expected<void, OsError> open_stdio(const SpawnOptions& options, UniqueFd (&parent_ends)[3],
                                        UniqueFd (&child_ends)[3]);

// What exec needs, checked and built before the child starts: the program's
// path and the argument and environment arrays. The arrays point into
// strings the plan owns; moving the plan keeps them valid.
struct ExecPlan {
  std::string executable;
  std::vector<std::string> args;         // the program as given, then its arguments
  std::vector<std::string> environment;  // NAME=value
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// The plan for `options`: an argument holding a NUL byte is refused
// (EINVAL), a variable holding one is left out, and the program is looked
// up in the PATH of the child's environment.
std::expected<ExecPlan, OsError> prepare_exec(const SpawnOptions& options);

// Default dispositions for every signal and an empty mask, in a child
// between fork and exec (system calls only).
void reset_signals();

// A thread that lives as long as the process and runs the jobs handed to
// it, one at a time, while their callers wait. Never destroyed (its object
// is leaked on purpose), so it can serve until the process ends.
class LaunchThread {
 public:
  // Runs `setup` on the new thread first; its error, if any, is kept.
  explicit LaunchThread(std::function<Status()> setup) {
    std::unique_lock lock(mutex_);
    std::thread([this, setup = std::move(setup)] { serve(setup); }).detach();
    changed_.wait(lock, [&] { return set_up_; });
  }

  const Status& setup_status() const { return setup_status_; }

  // Runs `job` on the thread and returns when it is done.
  void run(const std::function<void()>& job) {
    if (std::this_thread::get_id() == id_) {
      job();
      return;
    }
    std::lock_guard caller(caller_mutex_);
    std::unique_lock lock(mutex_);
    job_ = &job;
    changed_.notify_all();
    changed_.wait(lock, [&] { return job_ == nullptr; });
  }

 private:
  void serve(const std::function<Status()>& setup) {
    Status status = setup ? setup() : Status{};
    std::unique_lock lock(mutex_);
    id_ = std::this_thread::get_id();
    setup_status_ = std::move(status);
    set_up_ = true;
    changed_.notify_all();
    if (!setup_status_) return;
    for (;;) {
      changed_.wait(lock, [&] { return job_ != nullptr; });
      lock.unlock();
      (*job_)();
      lock.lock();
      job_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex caller_mutex_;  // one job at a time
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread::id id_;
  bool set_up_ = false;
  Status setup_status_;
  const std::function<void()>* job_ = nullptr;
};

}  // namespace torvik::platform::starts
