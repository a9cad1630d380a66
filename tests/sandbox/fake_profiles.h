#pragma once

// An in-memory SandboxProfiles that keeps profiles and grants, logs every
// call and fails on demand, for exercising the undo steps of the policy
// administration.

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sandbox/profiles.h"

namespace torvik::sandbox::testing {

class FakeProfiles : public SandboxProfiles {
 public:
  using GrantKey = std::pair<std::string, std::string>;  // profile, path

  Result<ProfileSid> ensure_appcontainer_profile(std::string_view name) override {
    calls.push_back(fmt::format("ensure {}", name));
    bool created = profiles.insert(std::string(name)).second;
    return ProfileSid{std::string(name), created};
  }
  Result<ProfileSid> derive_appcontainer_sid(std::string_view name) override {
    calls.push_back(fmt::format("derive {}", name));
    if (fail_derive) return fail(ErrorCode::NotFound, "derive failed");
    return ProfileSid{std::string(name), false};
  }
  Status delete_appcontainer_profile(std::string_view name) override {
    calls.push_back(fmt::format("delete {}", name));
    profiles.erase(std::string(name));
    return {};
  }
  Status grant_path_access(const ProfileSid& sid, const std::filesystem::path& path, bool writable,
                           bool inherit) override {
    ++grant_count;
    calls.push_back(fmt::format("grant {} {}", path.string(), writable ? "rw" : "ro"));
    if (on_grant) on_grant();
    if (fail_grant_number == grant_count || fail_grant_path == path.string()) {
      return fail(Error::from_errno(EACCES, "SetNamedSecurityInfoW failed: 5"));
    }
    grants[{sid.profile_name, path.string()}] = PathGrant{writable, inherit};
    return {};
  }
  Status revoke_path_access(const ProfileSid& sid, const std::filesystem::path& path, bool) override {
    calls.push_back(fmt::format("revoke {}", path.string()));
    if (on_revoke) on_revoke();
    if (fail_revoke_path == path.string()) return fail(Error::from_errno(EACCES, "revoke failed"));
    grants.erase({sid.profile_name, path.string()});
    return {};
  }
  Result<std::optional<PathGrant>> current_grant(const ProfileSid& sid,
                                                 const std::filesystem::path& path) override {
    auto it = grants.find({sid.profile_name, path.string()});
    if (it == grants.end()) return std::optional<PathGrant>{};
    return std::optional<PathGrant>(it->second);
  }

  // The grant `profile` holds on `path`, or nullopt.
  std::optional<PathGrant> grant_of(const std::string& profile, const std::filesystem::path& path) const {
    auto it = grants.find({profile, path.string()});
    if (it == grants.end()) return std::nullopt;
    return it->second;
  }

  std::set<std::string> profiles;
  std::map<GrantKey, PathGrant> grants;
  std::vector<std::string> calls;
  int grant_count = 0;
  int fail_grant_number = 0;  // 1-based; 0: never
  std::string fail_grant_path;
  std::string fail_revoke_path;
  bool fail_derive = false;
  std::function<void()> on_grant;   // runs inside every grant call
  std::function<void()> on_revoke;  // runs inside every revoke call
};

}  // namespace torvik::sandbox::testing
