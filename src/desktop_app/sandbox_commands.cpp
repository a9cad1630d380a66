#include "desktop_app/sandbox_commands.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "desktop_app/app_state.h"
#include "desktop_app/command_bodies.h"
#include "sandbox/manager.h"
#include "sandbox/policy_admin.h"
#include "sandbox/policy_file.h"
#include "sandbox/policy_state.h"
#include "tools/tool_registry.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::desktop_app {
namespace {

// Serialises this process's load-change-save of sandbox_policies.toml.
std::mutex& policy_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::unexpected<Error> missing_policy(std::string_view name) {
  return failf(ErrorCode::NotFound, "策略 '{}' 不存在", name);
}

}  // namespace

Result<json::OrderedJson> get_sandbox_policies() {
  JUVO_ASSIGN_OR_RETURN(const sandbox::SandboxPoliciesFile file,
                        sandbox::load_sandbox_policies_file(sandbox::sandbox_policies_path()));
  std::vector<std::string> names;
  for (const auto& [key, policy] : file.policies) names.push_back(key);
  std::sort(names.begin(), names.end());

  json::OrderedJson list = json::OrderedJson::array();
  for (const std::string& name : names) {
    const sandbox::SandboxPolicy& policy = file.policies.at(name);
    json::OrderedJson entries = json::OrderedJson::array();
    for (const sandbox::FsAllowEntry& entry : policy.fs_allow) {
      json::OrderedJson e;
      e["path"] = entry.path;
      e["access"] = entry.access;
      e["inherit"] = entry.inherit;
      entries.push_back(std::move(e));
    }
    json::OrderedJson p;
    p["name"] = policy.name;
    p["network_enabled"] = policy.network_enabled;
    p["fs_allow"] = std::move(entries);
    list.push_back(std::move(p));
  }
  json::OrderedJson out;
  out["default_policy"] = file.default_policy ? json::OrderedJson(*file.default_policy) : json::OrderedJson();
  out["policies"] = std::move(list);
  return out;
}

Status create_sandbox_policy(const std::string& name, bool network_enabled) {
  if (text::is_blank(name)) return fail(ErrorCode::InvalidArgument, "策略名称不能为空");
  sandbox::SandboxPolicy policy = sandbox::new_sandbox_policy(name);
  policy.network_enabled = network_enabled;
  std::lock_guard lock(policy_file_mutex());
  return sandbox::create_sandbox_policy(sandbox::sandbox_policies_path(), policy);
}

Status delete_sandbox_policy(std::string_view name) {
  std::lock_guard lock(policy_file_mutex());
  return sandbox::delete_sandbox_policy(sandbox::sandbox_policies_path(), name);
}

Status add_sandbox_fs_path(std::string_view policy, std::string_view path, std::string_view access,
                           std::optional<bool> inherit) {
  std::lock_guard lock(policy_file_mutex());
  return sandbox::add_policy_fs_path(sandbox::sandbox_policies_path(), policy, path, access,
                                     inherit.value_or(true));
}

Status remove_sandbox_fs_path(std::string_view policy, std::string_view path) {
  std::lock_guard lock(policy_file_mutex());
  return sandbox::remove_policy_fs_path(sandbox::sandbox_policies_path(), policy, path);
}

Status update_sandbox_policy_network(const console::AgentApp* app, std::string_view policy_name,
                                     bool network_enabled) {
  const auto path = sandbox::sandbox_policies_path();
  {
    std::lock_guard lock(policy_file_mutex());
    // The file as it is now, read under the lock: a change another process
    // saved a moment ago is kept.
    JUVO_ASSIGN_OR_RETURN(const platform::FileLock file_lock, sandbox::lock_sandbox_policies_file(path));
    JUVO_ASSIGN_OR_RETURN(sandbox::SandboxPoliciesFile file, sandbox::load_sandbox_policies_file(path));
    auto stored = file.policies.find(std::string(policy_name));
    if (stored == file.policies.end()) return missing_policy(policy_name);
    if (stored->second.network_enabled == network_enabled) return {};
    sandbox::SandboxPolicy updated = stored->second;
    updated.network_enabled = network_enabled;
    const sandbox::SandboxPolicy old = stored->second;
    JUVO_TRY(sandbox::set_policy_network(old, updated));
    stored->second = updated;
    if (auto saved = sandbox::save_sandbox_policies_file(path, file); !saved) {
      (void)sandbox::set_policy_network(updated, old);
      return saved;
    }
  }
  if (app != nullptr && app->tool_registry) {
    if (auto manager = sandbox::get_sandbox_manager(app->tool_registry->working_directory())) {
      sandbox::stop_sandbox_worker(*manager, policy_name);
      log::info(kLogTarget,
                "已停止 sandbox worker，新的网络策略将在下次使用时生效 policy={} network_enabled={}",
                policy_name, network_enabled);
    }
  }
  return {};
}

Result<std::vector<std::string>> get_sandbox_policy_tools(std::string_view policy) {
  JUVO_ASSIGN_OR_RETURN(const std::optional<sandbox::SandboxPolicy> found,
                        sandbox::find_sandbox_policy(sandbox::sandbox_policies_path(), policy));
  if (!found) return missing_policy(policy);
  return found->sandboxed_tools;
}

Status update_sandbox_policy_tools(std::string_view policy, std::vector<std::string> tools) {
  const auto path = sandbox::sandbox_policies_path();
  std::lock_guard lock(policy_file_mutex());
  JUVO_ASSIGN_OR_RETURN(const platform::FileLock file_lock, sandbox::lock_sandbox_policies_file(path));
  JUVO_ASSIGN_OR_RETURN(sandbox::SandboxPoliciesFile file, sandbox::load_sandbox_policies_file(path));
  auto stored = file.policies.find(std::string(policy));
  if (stored == file.policies.end()) return missing_policy(policy);
  stored->second.sandboxed_tools = std::move(tools);
  return sandbox::save_sandbox_policies_file(path, file);
}

std::vector<std::string> get_available_sandbox_tools() {
  return {sandbox::kDefaultSandboxedTools.begin(), sandbox::kDefaultSandboxedTools.end()};
}

std::optional<std::string> get_session_sandbox_policy(const std::optional<std::string>& session_id) {
  if (!session_id) return std::nullopt;
  return sandbox::resolve_session_policy(*session_id);
}

void set_session_sandbox_policy(const std::string& session_id,
                                const std::optional<std::string>& policy_name) {
  auto map = sandbox::lock_session_sandbox_policies();
  if (policy_name) {
    (*map)[session_id] = *policy_name;
  } else {
    map->erase(session_id);
  }
}

namespace commands {

CommandAnswer get_sandbox_policies(CommandContext&, const CommandArgs&) {
  JUVO_ASSIGN_OR_RETURN(const json::OrderedJson answer, desktop_app::get_sandbox_policies());
  return answer;
}

CommandAnswer create_sandbox_policy(CommandContext&, const CommandArgs& args) {
  JUVO_TRY(desktop_app::create_sandbox_policy(args.text("name"), args.boolean("networkEnabled")));
  return nullptr;
}

CommandAnswer delete_sandbox_policy(CommandContext&, const CommandArgs& args) {
  JUVO_TRY(desktop_app::delete_sandbox_policy(args.text("name")));
  return nullptr;
}

CommandAnswer add_sandbox_fs_path(CommandContext&, const CommandArgs& args) {
  JUVO_TRY(desktop_app::add_sandbox_fs_path(args.text("policy"), args.text("path"), args.text("access"),
                                            args.opt_bool("inherit")));
  return nullptr;
}

CommandAnswer remove_sandbox_fs_path(CommandContext&, const CommandArgs& args) {
  JUVO_TRY(desktop_app::remove_sandbox_fs_path(args.text("policy"), args.text("path")));
  return nullptr;
}

CommandAnswer update_sandbox_policy_network(CommandContext& ctx, const CommandArgs& args) {
  const std::shared_ptr<const console::AgentApp> app = ctx.gui.state->app();
  JUVO_TRY(desktop_app::update_sandbox_policy_network(app.get(), args.text("policyName"),
                                                      args.boolean("networkEnabled")));
  return nullptr;
}

CommandAnswer get_sandbox_policy_tools(CommandContext&, const CommandArgs& args) {
  JUVO_ASSIGN_OR_RETURN(std::vector<std::string> tools,
                        desktop_app::get_sandbox_policy_tools(args.text("policy")));
  return tools;
}

CommandAnswer update_sandbox_policy_tools(CommandContext&, const CommandArgs& args) {
  JUVO_TRY(desktop_app::update_sandbox_policy_tools(args.text("policy"), args.text_list("tools")));
  return nullptr;
}

CommandAnswer get_available_sandbox_tools(CommandContext&, const CommandArgs&) {
  return desktop_app::get_available_sandbox_tools();
}

CommandAnswer get_session_sandbox_policy(CommandContext&, const CommandArgs& args) {
  auto name = desktop_app::get_session_sandbox_policy(args.session_id());
  return name ? nlohmann::json(*name) : nlohmann::json();
}

CommandAnswer set_session_sandbox_policy(CommandContext&, const CommandArgs& args) {
  desktop_app::set_session_sandbox_policy(args.text("sessionId"), args.opt_text("policyName"));
  return nullptr;
}

}  // namespace commands

}  // namespace torvik::desktop_app
