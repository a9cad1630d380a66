#pragma once

// Process-wide stop state and the one question every stoppable loop asks:
// is_abort_requested. All state is created on first use and lives until the
// process ends. Every function here is thread-safe.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace torvik::global_state {

// The stop flag of one console task, set by its Escape watcher. Copies share
// one flag (a reference-counted atomic boolean), so the task, its watcher and
// the LLM client can each hold one; pass it by const reference. Never null.
class InterruptFlag {
 public:
  InterruptFlag() : state_(std::make_shared<std::atomic<bool>>(false)) {}

  void set() const { state_->store(true); }
  void clear() const { state_->store(false); }
  bool is_set() const { return state_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> state_;
};

// The process runs as the window app; set once at its start, never cleared.
bool is_gui_mode();
void set_gui_mode();

// The window app's stop flag for every task of the process.
bool is_gui_stop_requested();
void set_gui_stop_requested(bool requested);

// Per-session stop flags; a session without an entry is not stopped. Ids are
// compared exactly.
bool is_session_abort_requested(std::string_view session_id);
void reset_session_abort_flag(std::string_view session_id);   // stores false
void set_session_abort_flag(std::string_view session_id);     // stores true
void remove_session_abort_flag(std::string_view session_id);  // drops the entry

using SessionAbortMap = std::map<std::string, bool, std::less<>>;

// The session abort map held under its exclusive lock while this object
// lives. Take no other lock and call no other function of this header while
// holding it.
class LockedSessionAbortFlags {
 public:
  LockedSessionAbortFlags(std::unique_lock<std::shared_mutex> lock, SessionAbortMap& map)
      : lock_(std::move(lock)), map_(&map) {}
  SessionAbortMap& operator*() const { return *map_; }
  SessionAbortMap* operator->() const { return map_; }

 private:
  std::unique_lock<std::shared_mutex> lock_;
  SessionAbortMap* map_;
};

LockedSessionAbortFlags lock_session_abort_flags();

// True when the task should stop: its interrupt flag is set (ignored in GUI
// mode), or the GUI stop flag is set, or `session_id` is given and that
// session's flag is set.
bool is_abort_requested(const InterruptFlag& interrupt,
                        std::optional<std::string_view> session_id = std::nullopt);

}  // namespace torvik::global_state
