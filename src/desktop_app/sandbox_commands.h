#pragma once

// Sandbox policies from the settings page, and each window session's choice
// of policy. Policies live in sandbox_policies.toml; the policy store does
// the file, profile and grant work. Within this process the commands'
// load-change-save of the file run one at a time.
//
// Thread-safe: any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/app_builder.h"
#include "utils/json.h"
#include "utils/result.h"

namespace torvik::desktop_app {

// {default_policy, policies: [{name, network_enabled, fs_allow: [{path,
// access, inherit}]}]} with the policies sorted by name, byte-wise.
Result<json::OrderedJson> get_sandbox_policies();

// "策略名称不能为空" for a blank name; the name is kept untrimmed.
Status create_sandbox_policy(const std::string& name, bool network_enabled);
Status delete_sandbox_policy(std::string_view name);
// `inherit` absent counts as true; `access` goes to the store unchanged.
Status add_sandbox_fs_path(std::string_view policy, std::string_view path, std::string_view access,
                           std::optional<bool> inherit);
Status remove_sandbox_fs_path(std::string_view policy, std::string_view path);

// Saves the policy's network switch and, when the application is built
// (`app` not null), stops the policy's running worker so that the next
// sandboxed call starts one with the new rule. Nothing is written when the
// switch already has that value.
Status update_sandbox_policy_network(const console::AgentApp* app, std::string_view policy_name,
                                     bool network_enabled);

Result<std::vector<std::string>> get_sandbox_policy_tools(std::string_view policy);
Status update_sandbox_policy_tools(std::string_view policy, std::vector<std::string> tools);
std::vector<std::string> get_available_sandbox_tools();

// The policy the session's tools run under (its own choice, else the active
// policy); nullopt without a session id.
std::optional<std::string> get_session_sandbox_policy(const std::optional<std::string>& session_id);
// Sets or (without a name) removes the session's choice.
void set_session_sandbox_policy(const std::string& session_id, const std::optional<std::string>& policy_name);

}  // namespace torvik::desktop_app
