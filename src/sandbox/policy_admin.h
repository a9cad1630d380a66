#pragma once

// Policy administration: creating, deleting, extending and shrinking the
// policies of sandbox_policies.toml while keeping each policy's profile and
// grants in step with the file. The operations that change the file change
// the profile and grants first and save second, and undo their own change
// when the save fails, so the file and the grants do not drift apart. A
// failed operation never writes the file. Messages are English.
//
// Every operation takes the SandboxProfiles through which it reaches the
// system (system_sandbox_profiles() by default).

#include <filesystem>
#include <string_view>

#include "sandbox/policy_file.h"
#include "sandbox/profiles.h"
#include "utils/result.h"

namespace torvik::sandbox {

// The entry's path when it is absolute or (trimmed) a device path, else
// "sandbox policy fs_allow path must be absolute (got: '<path>')".
Result<std::filesystem::path> validate_fs_allow_path(const FsAllowEntry& entry);

// Makes sure the policy's profile exists and grants every entry, all or
// nothing: entries are checked before anything changes ("Path does not exist
// for sandbox policy: '<path>'. Please create it first."), and when a grant
// fails, only what this call added is undone (grants it added are revoked,
// grants it changed get their old flags back, and the profile is deleted
// only when this call created it).
Status apply_sandbox_policy(const SandboxPolicy& policy,
                            SandboxProfiles& profiles = system_sandbox_profiles());

// Revokes every grant of the policy and deletes its profile.
Status remove_sandbox_policy_acls(const SandboxPolicy& policy,
                                  SandboxProfiles& profiles = system_sandbox_profiles());

// Grants / revokes one entry for the policy's profile.
Status grant_policy_path(const SandboxPolicy& policy, const FsAllowEntry& entry,
                         SandboxProfiles& profiles = system_sandbox_profiles());
Status revoke_policy_path(const SandboxPolicy& policy, const FsAllowEntry& entry,
                          SandboxProfiles& profiles = system_sandbox_profiles());

// Adds the policy under its name (refusing "Policy '<name>' already exists"),
// applies it and saves; the first policy of the file becomes the default.
Status create_sandbox_policy(const std::filesystem::path& file, const SandboxPolicy& policy,
                             SandboxProfiles& profiles = system_sandbox_profiles());

// Revokes the policy's grants, deletes its profile, removes it from the file
// (moving the default to another policy when it was the default) and saves.
Status delete_sandbox_policy(const std::filesystem::path& file, std::string_view name,
                             SandboxProfiles& profiles = system_sandbox_profiles());

// Adds one grant. The access text must be one of "ro", "read", "r", "rw",
// "write", "w" (any letter case); another text fails with "invalid access
// '<text>' (use ro or rw)" and nothing is granted or saved. An absolute path
// that passes through a symbolic link is stored with its links resolved
// (the object it names now), since a worker start opens grants without
// following links; a path already stored as given or so resolved fails
// with "Path '<path>' already exists in policy".
Status add_policy_fs_path(const std::filesystem::path& file, std::string_view policy_name,
                          std::string_view path, std::string_view access, bool inherit,
                          SandboxProfiles& profiles = system_sandbox_profiles());

// Removes every entry with exactly this path text (one revoke) and saves;
// when no entry has it, the entries stored for it with its links resolved.
Status remove_policy_fs_path(const std::filesystem::path& file, std::string_view policy_name,
                             std::string_view path, SandboxProfiles& profiles = system_sandbox_profiles());

// Applies the stored policy again; the file is not written.
Status apply_policy_acl(const std::filesystem::path& file, std::string_view name,
                        SandboxProfiles& profiles = system_sandbox_profiles());

// Moves the profile and grants from `old_policy` to `new_policy` (the same
// policy with a changed setting); does not touch the file. On failure the
// old grants are restored and the first error is returned.
Status set_policy_network(const SandboxPolicy& old_policy, const SandboxPolicy& new_policy,
                          SandboxProfiles& profiles = system_sandbox_profiles());

}  // namespace torvik::sandbox
