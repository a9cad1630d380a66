#include "sandbox/policy_admin.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/folder.h"
#include "sandbox/path_rules.h"
#include "utils/log.h"

namespace torvik::sandbox {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "torvik::sandbox::sandbox_policies";

std::unexpected<Error> missing_path_error(std::string_view path) {
  return failf(ErrorCode::NotFound, "Path does not exist for sandbox policy: '{}'. Please create it first.",
               path);
}

std::unexpected<Error> no_such_policy(std::string_view name) {
  return failf(ErrorCode::NotFound, "Policy '{}' does not exist", name);
}

struct Grant {
  fs::path path;
  PathGrant flags;
};

// Undoes one grant made by this process: back to `before`, or revoked when
// the path had no grant before. Errors are ignored; the first error is what
// the caller reports.
void restore_grant(SandboxProfiles& profiles, const ProfileSid& sid, const fs::path& path,
                   const std::optional<PathGrant>& before, bool granted_inherit) {
  if (!path_can_be_granted(path.string())) return;
  if (before) {
    (void)profiles.grant_path_access(sid, path, before->writable, before->inherit);
  } else {
    (void)profiles.revoke_path_access(sid, path, granted_inherit);
  }
}

// The absolute entries of a policy keyed by path (compared component by
// component); a later entry for the same path replaces the flags of an
// earlier one. Kept in order of first appearance.
std::vector<Grant> path_table(const SandboxPolicy& policy) {
  std::vector<Grant> table;
  for (const FsAllowEntry& entry : policy.fs_allow) {
    if (!is_absolute_policy_path(entry.path)) {
      log::warn(kLogTarget, "skipping non-absolute fs_allow entry path={}", entry.path);
      continue;
    }
    fs::path path(entry.path);
    PathGrant flags{parse_fs_access(entry.access, entry.path), entry.inherit};
    bool replaced = false;
    for (Grant& g : table) {
      if (g.path == path) {
        g.flags = flags;
        replaced = true;
      }
    }
    if (!replaced) table.push_back({std::move(path), flags});
  }
  return table;
}

// The path a new grant stores: an absolute path that reaches its object
// through a symbolic link, with every link resolved, so that the grant
// names the object it named when it was added (a worker start opens grants
// without following links and refuses one that a link has taken the place
// of since). A path without links, and any other text, stays as given.
std::string resolved_grant_path(std::string_view path) {
  if (!is_absolute_policy_path(path)) return std::string(path);
  auto opened = platform::open_path_without_links(fs::path(path));
  if (opened && opened->kind != platform::EntryKind::Link) return std::string(path);
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path(path), ec);
  return ec ? std::string(path) : resolved.string();
}

const Grant* find_grant(const std::vector<Grant>& table, const fs::path& path) {
  for (const Grant& g : table) {
    if (g.path == path) return &g;
  }
  return nullptr;
}

Status move_to_new_profile(const SandboxPolicy& old_policy, const SandboxPolicy& new_policy,
                           const std::vector<Grant>& old_table, SandboxProfiles& profiles) {
  JUVO_TRY(apply_sandbox_policy(new_policy, profiles));
  std::string old_name = policy_profile_name(old_policy);
  JUVO_ASSIGN_OR_RETURN(ProfileSid old_sid, profiles.derive_appcontainer_sid(old_name));
  std::vector<const Grant*> revoked;
  Status status;
  for (const Grant& g : old_table) {
    if (!path_can_be_granted(g.path.string())) continue;
    status = profiles.revoke_path_access(old_sid, g.path, g.flags.inherit);
    if (!status) break;
    revoked.push_back(&g);
  }
  if (status) status = profiles.delete_appcontainer_profile(old_name);
  if (status) return {};

  auto recreated = profiles.ensure_appcontainer_profile(old_name);
  if (!recreated) return fail(std::move(recreated).error());
  for (auto it = revoked.rbegin(); it != revoked.rend(); ++it) {
    const Grant& g = **it;
    if (path_can_be_granted(g.path.string())) {
      (void)profiles.grant_path_access(*recreated, g.path, g.flags.writable, g.flags.inherit);
    }
  }
  (void)remove_sandbox_policy_acls(new_policy, profiles);
  return status;
}

Status update_same_profile(const SandboxPolicy& new_policy, const std::vector<Grant>& old_table,
                           const std::vector<Grant>& new_table, SandboxProfiles& profiles) {
  JUVO_ASSIGN_OR_RETURN(ProfileSid sid,
                        profiles.ensure_appcontainer_profile(policy_profile_name(new_policy)));
  struct Changed {
    fs::path path;
    std::optional<PathGrant> before;
    bool new_inherit;
  };
  std::vector<const Grant*> revoked;
  std::vector<Changed> granted;
  Status status;
  for (const Grant& g : old_table) {
    if (find_grant(new_table, g.path) || !path_can_be_granted(g.path.string())) continue;
    status = profiles.revoke_path_access(sid, g.path, g.flags.inherit);
    if (!status) break;
    revoked.push_back(&g);
  }
  if (status) {
    for (const Grant& g : new_table) {
      const Grant* old = find_grant(old_table, g.path);
      if (old && old->flags == g.flags) continue;
      if (!path_can_be_granted(g.path.string())) {
        status = missing_path_error(g.path.string());
        break;
      }
      status = profiles.grant_path_access(sid, g.path, g.flags.writable, g.flags.inherit);
      if (!status) break;
      granted.push_back({g.path, old ? std::optional<PathGrant>(old->flags) : std::nullopt, g.flags.inherit});
    }
  }
  if (status) return {};
  for (auto it = granted.rbegin(); it != granted.rend(); ++it) {
    restore_grant(profiles, sid, it->path, it->before, it->new_inherit);
  }
  for (auto it = revoked.rbegin(); it != revoked.rend(); ++it) {
    const Grant& g = **it;
    if (path_can_be_granted(g.path.string())) {
      (void)profiles.grant_path_access(sid, g.path, g.flags.writable, g.flags.inherit);
    }
  }
  return status;
}

}  // namespace

Result<fs::path> validate_fs_allow_path(const FsAllowEntry& entry) {
  if (is_absolute_policy_path(entry.path) || is_device_path_text(entry.path)) return fs::path(entry.path);
  return failf(ErrorCode::InvalidArgument, "sandbox policy fs_allow path must be absolute (got: '{}')",
               entry.path);
}

Status apply_sandbox_policy(const SandboxPolicy& policy, SandboxProfiles& profiles) {
  struct Kept {
    fs::path path;
    PathGrant flags;
  };
  std::vector<Kept> kept;
  for (const FsAllowEntry& entry : policy.fs_allow) {
    JUVO_ASSIGN_OR_RETURN(fs::path path, validate_fs_allow_path(entry));
    if (!path_can_be_granted(entry.path)) return missing_path_error(entry.path);
    kept.push_back({std::move(path), {parse_fs_access(entry.access, entry.path), entry.inherit}});
  }
  JUVO_ASSIGN_OR_RETURN(ProfileSid sid, profiles.ensure_appcontainer_profile(policy_profile_name(policy)));

  struct Done {
    const Kept* grant;
    std::optional<PathGrant> before;
  };
  std::vector<Done> done;
  Status status;
  for (const Kept& k : kept) {
    auto before = profiles.current_grant(sid, k.path);
    if (!before) {
      status = fail(std::move(before).error());
      break;
    }
    status = profiles.grant_path_access(sid, k.path, k.flags.writable, k.flags.inherit);
    if (!status) break;
    done.push_back({&k, *before});
  }
  if (status) return {};

  // Undo only what this call added: a grant that was already in place with
  // the same flags stays, one whose flags changed gets its old flags back.
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    if (it->before == it->grant->flags) continue;
    restore_grant(profiles, sid, it->grant->path, it->before, it->grant->flags.inherit);
  }
  if (sid.created) (void)profiles.delete_appcontainer_profile(sid.profile_name);
  return status;
}

Status remove_sandbox_policy_acls(const SandboxPolicy& policy, SandboxProfiles& profiles) {
  std::string name = policy_profile_name(policy);
  JUVO_ASSIGN_OR_RETURN(ProfileSid sid, profiles.derive_appcontainer_sid(name));
  for (const FsAllowEntry& entry : policy.fs_allow) {
    if (!is_absolute_policy_path(entry.path)) {
      log::warn(kLogTarget, "skipping non-absolute path when deleting policy path={}", entry.path);
      continue;
    }
    if (path_can_be_granted(entry.path)) {
      (void)profiles.revoke_path_access(sid, fs::path(entry.path), entry.inherit);
    }
  }
  return profiles.delete_appcontainer_profile(name);
}

Status grant_policy_path(const SandboxPolicy& policy, const FsAllowEntry& entry, SandboxProfiles& profiles) {
  JUVO_ASSIGN_OR_RETURN(fs::path path, validate_fs_allow_path(entry));
  if (!path_can_be_granted(entry.path)) return missing_path_error(entry.path);
  JUVO_ASSIGN_OR_RETURN(ProfileSid sid, profiles.ensure_appcontainer_profile(policy_profile_name(policy)));
  return profiles.grant_path_access(sid, path, parse_fs_access(entry.access, entry.path), entry.inherit);
}

Status revoke_policy_path(const SandboxPolicy& policy, const FsAllowEntry& entry, SandboxProfiles& profiles) {
  if (!is_absolute_policy_path(entry.path)) {
    log::warn(kLogTarget, "skipping non-absolute path when revoking path={}", entry.path);
    return {};
  }
  if (!path_can_be_granted(entry.path)) return {};
  JUVO_ASSIGN_OR_RETURN(ProfileSid sid, profiles.derive_appcontainer_sid(policy_profile_name(policy)));
  return profiles.revoke_path_access(sid, fs::path(entry.path), entry.inherit);
}

Status create_sandbox_policy(const fs::path& file, const SandboxPolicy& policy, SandboxProfiles& profiles) {
  JUVO_ASSIGN_OR_RETURN(const platform::FileLock lock, lock_sandbox_policies_file(file));
  JUVO_ASSIGN_OR_RETURN(SandboxPoliciesFile doc, load_sandbox_policies_file(file));
  if (doc.policies.contains(policy.name)) {
    return failf(ErrorCode::AlreadyExists, "Policy '{}' already exists", policy.name);
  }
  JUVO_TRY(apply_sandbox_policy(policy, profiles));
  doc.policies.emplace(policy.name, policy);
  if (!doc.default_policy) doc.default_policy = policy.name;
  if (auto saved = save_sandbox_policies_file(file, doc); !saved) {
    (void)remove_sandbox_policy_acls(policy, profiles);
    return saved;
  }
  return {};
}

Status delete_sandbox_policy(const fs::path& file, std::string_view name, SandboxProfiles& profiles) {
  JUVO_ASSIGN_OR_RETURN(const platform::FileLock lock, lock_sandbox_policies_file(file));
  JUVO_ASSIGN_OR_RETURN(SandboxPoliciesFile doc, load_sandbox_policies_file(file));
  auto it = doc.policies.find(std::string(name));
  if (it == doc.policies.end()) return no_such_policy(name);
  SandboxPolicy policy = it->second;
  JUVO_TRY(remove_sandbox_policy_acls(policy, profiles));
  doc.policies.erase(it);
  if (doc.default_policy == name) {
    std::optional<std::string> next;
    if (!doc.policies.empty()) next = doc.policies.begin()->first;
    doc.default_policy.swap(next);
  }
  if (auto saved = save_sandbox_policies_file(file, doc); !saved) {
    (void)apply_sandbox_policy(policy, profiles);
    return saved;
  }
  return {};
}

Status add_policy_fs_path(const fs::path& file, std::string_view policy_name, std::string_view path,
                          std::string_view access, bool inherit, SandboxProfiles& profiles) {
  JUVO_ASSIGN_OR_RETURN(const platform::FileLock lock, lock_sandbox_policies_file(file));
  JUVO_ASSIGN_OR_RETURN(SandboxPoliciesFile doc, load_sandbox_policies_file(file));
  auto it = doc.policies.find(std::string(policy_name));
  if (it == doc.policies.end()) return no_such_policy(policy_name);
  SandboxPolicy& policy = it->second;
  if (!is_absolute_policy_path(path) && !is_device_path_text(path)) {
    return failf(ErrorCode::InvalidArgument, "Path must be absolute for sandbox policy (got: '{}')", path);
  }
  if (!new_entry_access_writable(access)) return invalid_access_error(access);
  const std::string stored = resolved_grant_path(path);
  for (const FsAllowEntry& entry : policy.fs_allow) {
    if (entry.path == path || entry.path == stored)
      return failf(ErrorCode::AlreadyExists, "Path '{}' already exists in policy", path);
  }
  FsAllowEntry entry{stored, std::string(access), inherit};
  JUVO_TRY(grant_policy_path(policy, entry, profiles));
  policy.fs_allow.push_back(entry);
  if (auto saved = save_sandbox_policies_file(file, doc); !saved) {
    (void)revoke_policy_path(policy, entry, profiles);
    return saved;
  }
  return {};
}

Status remove_policy_fs_path(const fs::path& file, std::string_view policy_name, std::string_view path,
                             SandboxProfiles& profiles) {
  JUVO_ASSIGN_OR_RETURN(const platform::FileLock lock, lock_sandbox_policies_file(file));
  JUVO_ASSIGN_OR_RETURN(SandboxPoliciesFile doc, load_sandbox_policies_file(file));
  auto it = doc.policies.find(std::string(policy_name));
  if (it == doc.policies.end()) return no_such_policy(policy_name);
  SandboxPolicy& policy = it->second;
  // The path as given, else as a grant added for it was stored.
  std::string stored(path);
  auto found = std::find_if(policy.fs_allow.begin(), policy.fs_allow.end(),
                            [&](const FsAllowEntry& e) { return e.path == stored; });
  if (found == policy.fs_allow.end()) {
    stored = resolved_grant_path(path);
    found = std::find_if(policy.fs_allow.begin(), policy.fs_allow.end(),
                         [&](const FsAllowEntry& e) { return e.path == stored; });
  }
  if (found == policy.fs_allow.end()) {
    return failf(ErrorCode::NotFound, "Path '{}' not found in policy", path);
  }
  FsAllowEntry entry = *found;
  JUVO_TRY(revoke_policy_path(policy, entry, profiles));
  std::erase_if(policy.fs_allow, [&](const FsAllowEntry& e) { return e.path == stored; });
  if (auto saved = save_sandbox_policies_file(file, doc); !saved) {
    (void)grant_policy_path(policy, entry, profiles);
    return saved;
  }
  return {};
}

Status apply_policy_acl(const fs::path& file, std::string_view name, SandboxProfiles& profiles) {
  JUVO_ASSIGN_OR_RETURN(std::optional<SandboxPolicy> policy, find_sandbox_policy(file, name));
  if (!policy) return no_such_policy(name);
  return apply_sandbox_policy(*policy, profiles);
}

Status set_policy_network(const SandboxPolicy& old_policy, const SandboxPolicy& new_policy,
                          SandboxProfiles& profiles) {
  std::vector<Grant> old_table = path_table(old_policy);
  if (policy_profile_name(old_policy) != policy_profile_name(new_policy)) {
    return move_to_new_profile(old_policy, new_policy, old_table, profiles);
  }
  return update_same_profile(new_policy, old_table, path_table(new_policy), profiles);
}

}  // namespace torvik::sandbox
