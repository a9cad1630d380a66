#pragma once

// The scheduler's one source of time. now() is the UTC wall time with its
// fraction of a second; uptime() is a monotonic count that the poll loop's
// ticks are measured in, so that a wall-clock step moves no tick. A scheduler
// holds one clock and every reading of the current time goes through it, so
// tests drive schedules, due checks and ticks with a ManualClock.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

namespace torvik::scheduler {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual std::chrono::nanoseconds uptime() const = 0;
  // Blocks until uptime() reaches `deadline` (true) or `stop` is requested
  // (false). A deadline that has passed returns true at once, even when a
  // stop is requested too.
  virtual bool sleep_until(std::chrono::nanoseconds deadline, std::stop_token stop) = 0;
};

// Whole Unix seconds of a wall time (the fraction dropped, rounding down).
std::int64_t unix_seconds(WallTime time);

// The system's clock: wall time from the system clock, uptime from the
// steady clock.
class SystemClock final : public Clock {
 public:
  WallTime now() const override;
  std::chrono::nanoseconds uptime() const override;
  bool sleep_until(std::chrono::nanoseconds deadline, std::stop_token stop) override;
};

// The process's shared SystemClock.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told, for tests and benchmarks. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime start);

  WallTime now() const override;
  std::chrono::nanoseconds uptime() const override;
  bool sleep_until(std::chrono::nanoseconds deadline, std::stop_token stop) override;

  // Moves the wall time and the uptime forward and wakes the sleepers.
  void advance(std::chrono::nanoseconds step);
  // Sets the wall time alone (a clock step); the uptime stays.
  void set(WallTime time);
  // Waits until sleep_until has been called `count` times in all (a poll
  // loop calls it once before each tick, so its n-th call means tick n-1 is
  // done); false when that did not happen within `limit`.
  bool wait_for_sleep_calls(std::size_t count,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  WallTime wall_;
  std::chrono::nanoseconds uptime_{0};
  std::size_t sleep_calls_ = 0;
};

}  // namespace torvik::scheduler
