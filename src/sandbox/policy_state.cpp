#include "sandbox/policy_state.h"

#include <utility>

namespace torvik::sandbox {

namespace {

struct ActivePolicy {
  std::shared_mutex mutex;
  std::optional<std::string> name;
};

struct SessionPolicies {
  std::shared_mutex mutex;
  SessionPolicyMap map;
};

ActivePolicy& active_policy() {
  static ActivePolicy state;
  return state;
}

SessionPolicies& session_policies() {
  static SessionPolicies state;
  return state;
}

}  // namespace

std::optional<std::string> current_sandbox_policy() {
  ActivePolicy& state = active_policy();
  std::shared_lock lock(state.mutex);
  return state.name;
}

void set_active_sandbox_policy(std::optional<std::string> name) {
  ActivePolicy& state = active_policy();
  std::unique_lock lock(state.mutex);
  state.name = std::move(name);
}

LockedSessionPolicies lock_session_sandbox_policies() {
  SessionPolicies& state = session_policies();
  return LockedSessionPolicies(std::unique_lock(state.mutex), state.map);
}

std::optional<std::string> resolve_session_policy(std::optional<std::string_view> session_id) {
  std::string_view id = session_id.value_or(std::string_view());
  {
    SessionPolicies& state = session_policies();
    std::shared_lock lock(state.mutex);
    if (auto it = state.map.find(id); it != state.map.end()) return it->second;
  }
  return current_sandbox_policy();
}

}  // namespace torvik::sandbox
