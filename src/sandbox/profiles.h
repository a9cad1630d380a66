#pragma once

// The operating-system side of a policy: its profile (the identity its
// worker runs as) and the grants of that profile on files and folders.
//
// On Linux a profile is its name: nothing is created or deleted, and a grant
// or revoke checks that the path exists (or is a device path) and changes
// nothing on disk. The grants take effect as confinement rules built from the
// policy each time its worker starts. SandboxProfiles is the seam through
// which the policy administration reaches this side, so that its undo steps
// can be exercised with a replacement that fails on demand.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/policy_file.h"
#include "utils/result.h"

namespace torvik::sandbox {

// The profile name of a policy: its `profile_name` when not empty, else
// "juvo.sandbox." followed by its `name` (not its key), unchanged.
std::string policy_profile_name(const SandboxPolicy& policy);

// The identity of a profile, as returned by ensure / derive. `created` tells
// that ensure_appcontainer_profile made the profile in that very call.
struct ProfileSid {
  std::string profile_name;
  bool created = false;
};

// The grant a profile holds on one path.
struct PathGrant {
  bool writable = false;
  bool inherit = false;

  bool operator==(const PathGrant&) const = default;
};

// Profile and grant operations. Implementations are called from any thread
// and hold no lock across calls.
class SandboxProfiles {
 public:
  virtual ~SandboxProfiles() = default;

  // The profile's identity, creating the profile when it is missing.
  virtual Result<ProfileSid> ensure_appcontainer_profile(std::string_view profile_name) = 0;
  // The identity of the profile without creating anything.
  virtual Result<ProfileSid> derive_appcontainer_sid(std::string_view profile_name) = 0;
  // Deletes the profile; a profile that does not exist is success.
  virtual Status delete_appcontainer_profile(std::string_view profile_name) = 0;
  // Grants `sid` access to `path` (replacing an earlier grant of it).
  virtual Status grant_path_access(const ProfileSid& sid, const std::filesystem::path& path, bool writable,
                                   bool inherit) = 0;
  // Removes every grant of `sid` on `path`.
  virtual Status revoke_path_access(const ProfileSid& sid, const std::filesystem::path& path,
                                    bool inherit) = 0;
  // The grant `sid` holds on `path` now, or nullopt when it holds none or
  // the system keeps no grants outside the policy file.
  virtual Result<std::optional<PathGrant>> current_grant(const ProfileSid& sid,
                                                         const std::filesystem::path& path) = 0;
};

// The Linux form described at the top of this file.
class LinuxSandboxProfiles : public SandboxProfiles {
 public:
  Result<ProfileSid> ensure_appcontainer_profile(std::string_view profile_name) override;
  Result<ProfileSid> derive_appcontainer_sid(std::string_view profile_name) override;
  Status delete_appcontainer_profile(std::string_view profile_name) override;
  Status grant_path_access(const ProfileSid& sid, const std::filesystem::path& path, bool writable,
                           bool inherit) override;
  Status revoke_path_access(const ProfileSid& sid, const std::filesystem::path& path, bool inherit) override;
  Result<std::optional<PathGrant>> current_grant(const ProfileSid& sid,
                                                 const std::filesystem::path& path) override;
};

// The process's implementation (LinuxSandboxProfiles on Linux).
SandboxProfiles& system_sandbox_profiles();

}  // namespace torvik::sandbox
