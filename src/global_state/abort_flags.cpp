#include "global_state/abort_flags.h"

namespace torvik::global_state {
namespace {

std::atomic<bool> g_gui_mode{false};
std::atomic<bool> g_gui_stop{false};

struct SessionAbortFlags {
  std::shared_mutex mutex;
  SessionAbortMap flags;
};

SessionAbortFlags& session_abort_flags() {
  static SessionAbortFlags state;
  return state;
}

void store_session_flag(std::string_view session_id, bool value) {
  auto locked = lock_session_abort_flags();
  auto it = locked->find(session_id);
  if (it == locked->end()) {
    locked->emplace(std::string(session_id), value);
  } else {
    it->second = value;
  }
}

}  // namespace

bool is_gui_mode() { return g_gui_mode.load(); }
void set_gui_mode() { g_gui_mode.store(true); }

bool is_gui_stop_requested() { return g_gui_stop.load(); }
void set_gui_stop_requested(bool requested) { g_gui_stop.store(requested); }

bool is_session_abort_requested(std::string_view session_id) {
  auto& state = session_abort_flags();
  std::shared_lock lock(state.mutex);
  auto it = state.flags.find(session_id);
  return it != state.flags.end() && it->second;
}

LockedSessionAbortFlags lock_session_abort_flags() {
  auto& state = session_abort_flags();
  return LockedSessionAbortFlags(std::unique_lock(state.mutex), state.flags);
}

void reset_session_abort_flag(std::string_view session_id) { store_session_flag(session_id, false); }

void set_session_abort_flag(std::string_view session_id) { store_session_flag(session_id, true); }

void remove_session_abort_flag(std::string_view session_id) {
  auto locked = lock_session_abort_flags();
  auto it = locked->find(session_id);
  if (it != locked->end()) locked->erase(it);
}

bool is_abort_requested(const InterruptFlag& interrupt, std::optional<std::string_view> session_id) {
  if (!is_gui_mode() && interrupt.is_set()) return true;
  if (is_gui_stop_requested()) return true;
  if (session_id) return is_session_abort_requested(*session_id);
  return false;
}

}  // namespace torvik::global_state
