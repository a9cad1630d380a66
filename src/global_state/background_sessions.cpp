#include "global_state/background_sessions.h"

#include <map>
#include <memory>
#include <mutex>

namespace torvik::global_state {
namespace {

struct BackgroundSessions {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const ToolCallObserver>, std::less<>> observers;
};

BackgroundSessions& background_sessions() {
  static BackgroundSessions* state = new BackgroundSessions();  // lives until the process ends
  return *state;
}

}  // namespace

void begin_background_session(std::string session_id, ToolCallObserver observer) {
  auto& state = background_sessions();
  std::lock_guard lock(state.mutex);
  state.observers.insert_or_assign(std::move(session_id),
                                   std::make_shared<const ToolCallObserver>(std::move(observer)));
}

void end_background_session(std::string_view session_id) {
  auto& state = background_sessions();
  std::lock_guard lock(state.mutex);
  if (auto it = state.observers.find(session_id); it != state.observers.end()) state.observers.erase(it);
}

bool is_background_session(std::string_view session_id) {
  auto& state = background_sessions();
  std::lock_guard lock(state.mutex);
  return state.observers.find(session_id) != state.observers.end();
}

void note_session_tool_call(const std::optional<std::string>& session_id) {
  if (!session_id) return;
  std::shared_ptr<const ToolCallObserver> observer;
  {
    auto& state = background_sessions();
    std::lock_guard lock(state.mutex);
    if (auto it = state.observers.find(*session_id); it != state.observers.end()) observer = it->second;
  }
  // Called without the lock: the observer may write a file.
  if (observer && *observer) (*observer)();
}

}  // namespace torvik::global_state
