#pragma once

// The process-wide choice of sandbox policy: the active policy (set by
// --sandbox-policy and the consoles' /sandbox command) and the policy chosen
// per session (set by the window app's commands). Both are guarded by
// read-write locks held only for a copy or an update; every function may be
// called from any thread.

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace torvik::sandbox {

// A copy of the active policy name, or nullopt when sandboxing is off.
std::optional<std::string> current_sandbox_policy();

// Replaces the active policy; nullopt turns sandboxing off.
void set_active_sandbox_policy(std::optional<std::string> name);

// Session id -> policy name.
using SessionPolicyMap = std::map<std::string, std::string, std::less<>>;

// The session map held under its exclusive lock while this object lives.
// `poisoned` tells that an earlier holder failed while holding the lock; it
// is always false here, since a C++ lock cannot be left poisoned.
class LockedSessionPolicies {
 public:
  LockedSessionPolicies(std::unique_lock<std::shared_mutex> lock, SessionPolicyMap& map)
      : lock_(std::move(lock)), map_(&map) {}
  SessionPolicyMap& operator*() const { return *map_; }
  SessionPolicyMap* operator->() const { return map_; }
  bool poisoned() const { return false; }

 private:
  std::unique_lock<std::shared_mutex> lock_;
  SessionPolicyMap* map_;
};

// Exclusive access to the session map, for inserting or removing a
// session's entry. Call no other function of this file while holding it.
LockedSessionPolicies lock_session_sandbox_policies();

// The policy for a session: its entry in the session map (a missing id is
// looked up as the empty text), else the active policy, else nullopt.
std::optional<std::string> resolve_session_policy(std::optional<std::string_view> session_id);

}  // namespace torvik::sandbox
