#include "sandbox/profiles.h"

#include <cerrno>

#include <fmt/format.h>
#include "sandbox/path_rules.h"

namespace torvik::sandbox {

namespace {

Status check_grantable(const std::filesystem::path& path) {
  if (path_can_be_granted(path.string())) return {};
  return fail(Error::from_errno(ENOENT, fmt::format("path does not exist: {}", path.string())));
}

}  // namespace

std::string policy_profile_name(const SandboxPolicy& policy) {
  if (!policy.profile_name.empty()) return policy.profile_name;
  return "juvo.sandbox." + policy.name;
}

Result<ProfileSid> LinuxSandboxProfiles::ensure_appcontainer_profile(std::string_view profile_name) {
  // A profile is its name: there is nothing to create.
  return derive_appcontainer_sid(profile_name);
}

Result<ProfileSid> LinuxSandboxProfiles::derive_appcontainer_sid(std::string_view profile_name) {
  return ProfileSid{std::string(profile_name), false};
}

Status LinuxSandboxProfiles::delete_appcontainer_profile(std::string_view) { return {}; }

Status LinuxSandboxProfiles::grant_path_access(const ProfileSid&, const std::filesystem::path& path, bool,
                                               bool) {
  return check_grantable(path);
}

Status LinuxSandboxProfiles::revoke_path_access(const ProfileSid&, const std::filesystem::path& path, bool) {
  return check_grantable(path);
}

Result<std::optional<PathGrant>> LinuxSandboxProfiles::current_grant(const ProfileSid&,
                                                                     const std::filesystem::path&) {
  return std::optional<PathGrant>{};
}

SandboxProfiles& system_sandbox_profiles() {
  static LinuxSandboxProfiles profiles;
  return profiles;
}

}  // namespace torvik::sandbox
