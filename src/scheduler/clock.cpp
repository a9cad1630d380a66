#include "scheduler/clock.h"

namespace torvik::scheduler {

std::int64_t unix_seconds(WallTime time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

WallTime SystemClock::now() const { return std::chrono::system_clock::now(); }

std::chrono::nanoseconds SystemClock::uptime() const {
  return std::chrono::steady_clock::now().time_since_epoch();
}

bool SystemClock::sleep_until(std::chrono::nanoseconds deadline, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  const std::chrono::steady_clock::time_point until(deadline);
  while (std::chrono::steady_clock::now() < until) {
    if (stop.stop_requested()) return false;
    wake.wait_until(lock, stop, until, [] { return false; });
  }
  return true;
}

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(WallTime start) : wall_(start) {}

WallTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::nanoseconds ManualClock::uptime() const {
  std::lock_guard lock(mutex_);
  return uptime_;
}

bool ManualClock::sleep_until(std::chrono::nanoseconds deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  ++sleep_calls_;
  changed_.notify_all();
  return changed_.wait(lock, stop, [&] { return uptime_ >= deadline; });
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  std::lock_guard lock(mutex_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
  uptime_ += step;
  changed_.notify_all();
}

void ManualClock::set(WallTime time) {
  std::lock_guard lock(mutex_);
  wall_ = time;
  changed_.notify_all();
}

bool ManualClock::wait_for_sleep_calls(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return sleep_calls_ >= count; });
}

}  // namespace torvik::scheduler
