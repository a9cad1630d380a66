#include "sandbox/policy_file.h"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "config/paths.h"
#include "config/text_file.h"
#include "platform/files.h"
#include "sandbox/grant_history.h"
#include "sandbox/path_rules.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/toml.h"

namespace torvik::sandbox {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "torvik::sandbox::sandbox_policies";

using json::Json;

// A key of `table` that must hold a table, or nullptr when absent.
Result<const Json*> sub_table(const Json& table, std::string_view key) {
  auto it = table.find(key);
  if (it == table.end()) return nullptr;
  if (!it->is_object()) return failf(ErrorCode::InvalidArgument, "field \"{}\" must be a table", key);
  return &*it;
}

Result<std::vector<std::string>> string_array(const Json& table, std::string_view key) {
  std::vector<std::string> out;
  auto it = table.find(key);
  if (it == table.end()) return out;
  if (!it->is_array())
    return failf(ErrorCode::InvalidArgument, "field \"{}\" must be an array of strings", key);
  for (const Json& item : *it) {
    if (!item.is_string()) {
      return failf(ErrorCode::InvalidArgument, "field \"{}\" must be an array of strings", key);
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<FsAllowEntry> read_entry(const Json& table) {
  FsAllowEntry entry;
  JUVO_ASSIGN_OR_RETURN(entry.path, json::get_string(table, "path"));
  JUVO_ASSIGN_OR_RETURN(auto access, json::get_optional_string(table, "access"));
  if (access) entry.access = std::move(*access);
  JUVO_ASSIGN_OR_RETURN(auto inherit, json::get_optional_bool(table, "inherit"));
  entry.inherit = inherit.value_or(true);
  return entry;
}

Result<SandboxPolicy> read_policy(const Json& table) {
  SandboxPolicy policy;
  JUVO_ASSIGN_OR_RETURN(policy.name, json::get_string(table, "name"));
  JUVO_ASSIGN_OR_RETURN(auto profile, json::get_optional_string(table, "profile_name"));
  policy.profile_name = profile.value_or("");
  JUVO_ASSIGN_OR_RETURN(auto network, json::get_optional_bool(table, "network_enabled"));
  policy.network_enabled = network.value_or(false);
  if (auto it = table.find("fs_allow"); it != table.end()) {
    if (!it->is_array())
      return fail(ErrorCode::InvalidArgument, "field \"fs_allow\" must be an array of tables");
    for (std::size_t i = 0; i < it->size(); ++i) {
      const Json& item = (*it)[i];
      if (!item.is_object()) {
        return fail(ErrorCode::InvalidArgument, "field \"fs_allow\" must be an array of tables");
      }
      JUVO_ASSIGN_OR_RETURN(FsAllowEntry entry, context(read_entry(item), fmt::format("fs_allow[{}]", i)));
      policy.fs_allow.push_back(std::move(entry));
    }
  }
  JUVO_ASSIGN_OR_RETURN(policy.sandboxed_tools, string_array(table, "sandboxed_tools"));
  return policy;
}

Result<SandboxPoliciesFile> read_document(const Json& doc) {
  SandboxPoliciesFile file;
  if (doc.contains("version")) {
    JUVO_ASSIGN_OR_RETURN(std::uint64_t version, json::get_uint(doc, "version", UINT32_MAX));
    file.version = static_cast<std::uint32_t>(version);
  }
  JUVO_ASSIGN_OR_RETURN(file.default_policy, json::get_optional_string(doc, "default_policy"));
  JUVO_ASSIGN_OR_RETURN(const Json* policies, sub_table(doc, "policies"));
  if (policies) {
    for (const auto& [key, value] : policies->items()) {
      if (!value.is_object()) {
        return failf(ErrorCode::InvalidArgument, "policies.{}: a policy must be a table", key);
      }
      JUVO_ASSIGN_OR_RETURN(SandboxPolicy policy,
                            context(read_policy(value), fmt::format("policies.{}", key)));
      file.policies.emplace(key, std::move(policy));
    }
  }
  return file;
}

// A key as TOML writes it: bare when it consists of letters, digits, '-'
// and '_' only, else quoted.
Result<std::string> toml_key(std::string_view key) {
  bool bare = !key.empty();
  for (char c : key) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) bare = false;
  }
  if (bare) return std::string(key);
  return utils::toml_basic_string(key);
}

// A string array: one line for zero or one element, else one element per
// line indented by four spaces and ended by a comma.
Result<std::string> toml_string_array(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const auto& item : items) {
    JUVO_ASSIGN_OR_RETURN(std::string one, utils::toml_basic_string(item));
    quoted.push_back(std::move(one));
  }
  if (quoted.empty()) return std::string("[]");
  if (quoted.size() == 1) return "[" + quoted[0] + "]";
  std::string out = "[\n";
  for (const auto& q : quoted) out += "    " + q + ",\n";
  out += "]";
  return out;
}

}  // namespace

fs::path sandbox_policies_path() {
  auto base = config::base_dir();
  if (!base) return fs::path("sandbox_policies.toml");
  return *base / "sandbox_policies.toml";
}

Result<SandboxPoliciesFile> load_sandbox_policies_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return SandboxPoliciesFile{};
  JUVO_ASSIGN_OR_RETURN(std::string text, config::read_text_file(path));
  JUVO_ASSIGN_OR_RETURN(Json doc, utils::parse_toml_as_json(text));
  return read_document(doc);
}

Result<std::string> write_sandbox_policies_text(const SandboxPoliciesFile& file) {
  std::string out = fmt::format("version = {}\n", file.version);
  if (file.default_policy) {
    JUVO_ASSIGN_OR_RETURN(std::string name, utils::toml_basic_string(*file.default_policy));
    out += fmt::format("default_policy = {}\n", name);
  }
  if (file.policies.empty()) {
    out += "\n[policies]\n";
    return out;
  }
  for (const auto& [key, policy] : file.policies) {
    JUVO_ASSIGN_OR_RETURN(std::string quoted_key, toml_key(key));
    JUVO_ASSIGN_OR_RETURN(std::string name, utils::toml_basic_string(policy.name));
    JUVO_ASSIGN_OR_RETURN(std::string profile, utils::toml_basic_string(policy.profile_name));
    JUVO_ASSIGN_OR_RETURN(std::string tools, toml_string_array(policy.sandboxed_tools));
    out += fmt::format("\n[policies.{}]\n", quoted_key);
    out += fmt::format("name = {}\n", name);
    out += fmt::format("profile_name = {}\n", profile);
    out += fmt::format("network_enabled = {}\n", policy.network_enabled);
    if (policy.fs_allow.empty()) out += "fs_allow = []\n";
    out += fmt::format("sandboxed_tools = {}\n", tools);
    for (const FsAllowEntry& entry : policy.fs_allow) {
      JUVO_ASSIGN_OR_RETURN(std::string entry_path, utils::toml_basic_string(entry.path));
      JUVO_ASSIGN_OR_RETURN(std::string access, utils::toml_basic_string(entry.access));
      out += fmt::format("\n[[policies.{}.fs_allow]]\n", quoted_key);
      out += fmt::format("path = {}\n", entry_path);
      out += fmt::format("access = {}\n", access);
      out += fmt::format("inherit = {}\n", entry.inherit);
    }
  }
  return out;
}

namespace {

// Creates the missing folders above `path`.
Status create_parent_folders(const fs::path& path) {
  if (!path.has_parent_path()) return {};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    return fail(Error::from_errno(
        ec.value(), fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message())));
  }
  return {};
}

}  // namespace

Status save_sandbox_policies_file(const fs::path& path, const SandboxPoliciesFile& file) {
  JUVO_TRY(create_parent_folders(path));
  if (path == sandbox_policies_path()) {
    // The writable grants, old and new, are remembered before the file
    // changes: a grant removed here still marks what a worker left beneath it.
    JUVO_TRY(remember_writable_grants(writable_grants(file)));
  }
  JUVO_ASSIGN_OR_RETURN(std::string text, write_sandbox_policies_text(file));
  return platform::write_file_atomic(path, text);
}

Result<platform::FileLock> lock_sandbox_policies_file(const fs::path& path) {
  return lock_file_changes(path);
}

Result<platform::FileLock> lock_file_changes(const fs::path& path) {
  fs::path lock_path = path;
  lock_path += ".lock";
  JUVO_TRY(create_parent_folders(lock_path));
  return platform::FileLock::acquire(lock_path);
}

Result<std::vector<std::string>> list_sandbox_policy_names(const fs::path& path) {
  JUVO_ASSIGN_OR_RETURN(SandboxPoliciesFile file, load_sandbox_policies_file(path));
  std::vector<std::string> names;
  names.reserve(file.policies.size());
  for (const auto& [key, policy] : file.policies) names.push_back(key);
  return names;
}

Result<std::optional<SandboxPolicy>> find_sandbox_policy(const fs::path& path, std::string_view name) {
  JUVO_ASSIGN_OR_RETURN(SandboxPoliciesFile file, load_sandbox_policies_file(path));
  auto it = file.policies.find(std::string(name));
  if (it == file.policies.end()) return std::optional<SandboxPolicy>{};
  return std::optional<SandboxPolicy>(std::move(it->second));
}

SandboxPolicy new_sandbox_policy(std::string name) {
  SandboxPolicy policy;
  policy.name = std::move(name);
  policy.sandboxed_tools.assign(kDefaultSandboxedTools.begin(), kDefaultSandboxedTools.end());
  return policy;
}

std::optional<bool> new_entry_access_writable(std::string_view access) {
  std::string lower = text::to_lower(access);
  if (lower == "ro" || lower == "read" || lower == "r") return false;
  if (lower == "rw" || lower == "write" || lower == "w") return true;
  return std::nullopt;
}

std::unexpected<Error> invalid_access_error(std::string_view access) {
  return failf(ErrorCode::InvalidArgument, "invalid access '{}' (use ro or rw)", access);
}

bool parse_fs_access(std::string_view access, std::string_view path) {
  if (auto writable = new_entry_access_writable(access)) return *writable;
  log::warn(kLogTarget, "unknown access text, granting read-only access path={} access={}", path, access);
  return false;
}

std::vector<std::pair<fs::path, bool>> absolute_fs_allow_entries(const std::vector<FsAllowEntry>& entries) {
  std::vector<std::pair<fs::path, bool>> out;
  for (const FsAllowEntry& entry : entries) {
    if (!is_absolute_policy_path(entry.path)) {
      log::warn(kLogTarget, "skipping relative path - paths must be absolute path={}", entry.path);
      continue;
    }
    out.emplace_back(fs::path(entry.path), parse_fs_access(entry.access, entry.path));
  }
  return out;
}

}  // namespace torvik::sandbox
