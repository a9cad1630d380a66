#pragma once

// An in-memory user-activity source for tests: installs itself on
// construction, restores the system source on destruction. The idle time is
// a script of readings, one per question, the last one repeated; the cursor
// is a stored point that set_cursor_position moves. Every move is logged.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/user_activity.h"

namespace torvik::platform {

class FakeUserActivity final : public UserActivitySource {
 public:
  FakeUserActivity() { set_user_activity_source(this); }
  ~FakeUserActivity() override { set_user_activity_source(nullptr); }
  FakeUserActivity(const FakeUserActivity&) = delete;
  FakeUserActivity& operator=(const FakeUserActivity&) = delete;

  std::optional<std::uint64_t> idle_time_ms() override {
    std::lock_guard lock(mutex_);
    ++idle_reads_;
    if (idle_script_.empty()) return std::nullopt;
    std::optional<std::uint64_t> reading = idle_script_.front();
    if (idle_script_.size() > 1) idle_script_.pop_front();
    return reading;
  }
  std::optional<CursorPosition> cursor_position() override {
    std::lock_guard lock(mutex_);
    return cursor_;
  }
  bool set_cursor_position(CursorPosition position) override {
    std::lock_guard lock(mutex_);
    moves_.push_back(position);
    if (!cursor_) return false;
    cursor_ = position;
    return true;
  }

  // The readings the next questions get, in order; none means "cannot be
  // read". An empty script answers none.
  void script_idle(std::vector<std::optional<std::uint64_t>> readings) {
    std::lock_guard lock(mutex_);
    idle_script_.assign(readings.begin(), readings.end());
  }
  // The cursor's position (none: it cannot be read or moved).
  void place_cursor(std::optional<CursorPosition> position) {
    std::lock_guard lock(mutex_);
    cursor_ = position;
  }
  std::size_t idle_reads() const {
    std::lock_guard lock(mutex_);
    return idle_reads_;
  }
  std::vector<CursorPosition> moves() const {
    std::lock_guard lock(mutex_);
    return moves_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::optional<std::uint64_t>> idle_script_;
  std::optional<CursorPosition> cursor_;
  std::vector<CursorPosition> moves_;
  std::size_t idle_reads_ = 0;
};

}  // namespace torvik::platform
