#include "sandbox/sandbox_command.h"

#include <fmt/format.h>

#include "display/registry.h"
#include "sandbox/policy_admin.h"
#include "sandbox/policy_file.h"

namespace torvik::sandbox {

namespace fs = std::filesystem;

namespace {

void print(std::string line) { display::display_print_line(std::move(line)); }

struct Runner {
  const fs::path& file;
  SandboxProfiles& profiles;

  Status operator()(const SandboxList&) const {
    JUVO_ASSIGN_OR_RETURN(std::vector<std::string> names, list_sandbox_policy_names(file));
    if (names.empty()) {
      print("No sandbox policies configured.");
      print("Use 'juvo sandbox create <name>' to create one.");
      return {};
    }
    print("Sandbox policies:");
    JUVO_ASSIGN_OR_RETURN(SandboxPoliciesFile doc, load_sandbox_policies_file(file));
    for (const std::string& name : names) {
      if (doc.default_policy == name) {
        print(fmt::format("  * {} (default)", name));
      } else {
        print(fmt::format("  - {}", name));
      }
    }
    return {};
  }

  Status operator()(const SandboxShow& a) const {
    JUVO_ASSIGN_OR_RETURN(std::optional<SandboxPolicy> policy, find_sandbox_policy(file, a.name));
    if (!policy) {
      print(fmt::format("Policy '{}' not found.", a.name));
      return {};
    }
    print(fmt::format("Policy: {}", policy->name));
    print(fmt::format("  Profile: {}", policy_profile_name(*policy)));
    print(policy->network_enabled ? "  Network: enabled" : "  Network: disabled");
    print("  Allowed paths:");
    for (const FsAllowEntry& entry : policy->fs_allow) {
      print(fmt::format("    - {} ({}, {})", entry.path, entry.access,
                        entry.inherit ? "inherit" : "no-inherit"));
    }
    print("  Sandboxed tools:");
    for (const std::string& tool : policy->sandboxed_tools) print(fmt::format("    - {}", tool));
    return {};
  }

  Status operator()(const SandboxCreate& a) const {
    SandboxPolicy policy = new_sandbox_policy(a.name);
    policy.network_enabled = a.network;
    JUVO_TRY(create_sandbox_policy(file, policy, profiles));
    print(fmt::format("Policy '{}' created.", a.name));
    return {};
  }

  Status operator()(const SandboxDelete& a) const {
    JUVO_TRY(delete_sandbox_policy(file, a.name, profiles));
    print(fmt::format("Policy '{}' deleted.", a.name));
    return {};
  }

  Status operator()(const SandboxSetDefault& a) const {
    JUVO_ASSIGN_OR_RETURN(const platform::FileLock lock, lock_sandbox_policies_file(file));
    JUVO_ASSIGN_OR_RETURN(SandboxPoliciesFile doc, load_sandbox_policies_file(file));
    if (!doc.policies.contains(a.name))
      return failf(ErrorCode::NotFound, "Policy '{}' does not exist", a.name);
    doc.default_policy = a.name;
    JUVO_TRY(save_sandbox_policies_file(file, doc));
    print(fmt::format("Default policy set to '{}'.", a.name));
    return {};
  }

  Status operator()(const SandboxAddPath& a) const {
    JUVO_TRY(add_policy_fs_path(file, a.policy, a.path, a.access, a.inherit, profiles));
    print(fmt::format("Path '{}' added to policy '{}' with {} access (inherit={}).", a.path, a.policy,
                      a.access, a.inherit));
    return {};
  }

  Status operator()(const SandboxRemovePath& a) const {
    JUVO_TRY(remove_policy_fs_path(file, a.policy, a.path, profiles));
    print(fmt::format("Path '{}' removed from policy '{}'.", a.path, a.policy));
    return {};
  }

  Status operator()(const SandboxApplyAcl& a) const {
    if (a.name) {
      JUVO_TRY(apply_policy_acl(file, *a.name, profiles));
      print(fmt::format("ACL applied for policy '{}'.", *a.name));
      return {};
    }
    JUVO_ASSIGN_OR_RETURN(SandboxPoliciesFile doc, load_sandbox_policies_file(file));
    for (const auto& [key, policy] : doc.policies) JUVO_TRY(apply_policy_acl(file, key, profiles));
    print("ACL applied for all policies.");
    return {};
  }
};

}  // namespace

Status run_sandbox_command(const SandboxCommands& action, SandboxProfiles& profiles) {
  const fs::path file = sandbox_policies_path();
  return std::visit(Runner{file, profiles}, action);
}

}  // namespace torvik::sandbox
