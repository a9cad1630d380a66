#include "sandbox/grant_history.h"

#include <algorithm>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/paths.h"
#include "config/text_file.h"
#include "platform/files.h"
#include "platform/local_socket.h"
#include "sandbox/policy_file.h"
#include "utils/json.h"
#include "utils/text.h"

namespace torvik::sandbox {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHistoryFile = "sandbox_writable_grants.json";
constexpr std::string_view kListKey = "writable_grants";

std::string key_of(const fs::path& path) { return text::utf8_lossy(path.native()); }

// The history's entries; nullopt when there is no history file yet.
Result<std::optional<std::set<std::string>>> load_history(const fs::path& file) {
  auto text = config::read_text_file(file);
  if (!text) {
    if (text.error().is(ErrorCode::NotFound)) return std::optional<std::set<std::string>>{};
    return fail(std::move(text).error().context("沙箱可写目录记录无法读取"));
  }
  auto parsed = json::parse_strict(*text);
  const json::Json* list = nullptr;
  if (parsed && parsed->is_object()) {
    auto found = parsed->find(kListKey);
    if (found != parsed->end() && found->is_array()) list = &*found;
  }
  if (list == nullptr) {
    return failf(ErrorCode::InvalidArgument, "沙箱可写目录记录无法读取: {} 的内容不是预期的格式",
                 file.string());
  }
  std::set<std::string> entries;
  for (const json::Json& entry : *list) {
    if (entry.is_string()) entries.insert(entry.get<std::string>());
  }
  return std::optional<std::set<std::string>>(std::move(entries));
}

}  // namespace

fs::path normal_path(const fs::path& path) {
  fs::path out = path.lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

std::vector<fs::path> path_forms(const fs::path& path) {
  std::vector<fs::path> forms = {normal_path(path)};
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (!ec && normal_path(resolved) != forms.front()) forms.push_back(normal_path(resolved));
  return forms;
}

bool at_or_beneath(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

std::vector<fs::path> writable_grants(const SandboxPoliciesFile& file) {
  std::vector<fs::path> writable;
  for (const auto& [key, policy] : file.policies) {
    for (const auto& [grant, is_writable] : absolute_fs_allow_entries(policy.fs_allow)) {
      if (is_writable) writable.push_back(grant);
    }
  }
  return writable;
}

Result<fs::path> writable_grant_history_path() {
  JUVO_ASSIGN_OR_RETURN(fs::path base, config::base_dir());
  return base / kHistoryFile;
}

Status remember_writable_grants(const std::vector<fs::path>& folders) {
  JUVO_ASSIGN_OR_RETURN(const fs::path file, writable_grant_history_path());
  JUVO_ASSIGN_OR_RETURN(platform::FileLock lock, lock_file_changes(file));

  JUVO_ASSIGN_OR_RETURN(std::optional<std::set<std::string>> history, load_history(file));
  std::set<std::string> entries = history.value_or(std::set<std::string>{});
  const std::size_t before = entries.size();
  auto add = [&](const fs::path& folder) {
    if (!folder.is_absolute()) return;
    for (const fs::path& form : path_forms(folder)) entries.insert(key_of(form));
  };
  for (const fs::path& folder : folders) add(folder);
  auto policies = load_sandbox_policies_file(sandbox_policies_path());
  if (!policies) {
    return fail(std::move(policies).error().context(
        fmt::format("沙箱策略文件 {} 无法读取", sandbox_policies_path().string())));
  }
  for (const fs::path& grant : writable_grants(*policies)) add(grant);
  if (entries.size() == before) return {};

  json::OrderedJson list = json::OrderedJson::array();
  for (const std::string& entry : entries) list.push_back(entry);
  json::OrderedJson document;
  document[kListKey] = std::move(list);
  if (auto written =
          platform::write_file_atomic(file, json::dump(document) + "\n", platform::FileAccess::UserOnly);
      !written) {
    return fail(std::move(written).error().context("无法写入沙箱可写目录记录 " + file.string()));
  }
  return {};
}

Result<std::vector<fs::path>> remembered_writable_grants() {
  JUVO_ASSIGN_OR_RETURN(const fs::path file, writable_grant_history_path());
  JUVO_ASSIGN_OR_RETURN(std::optional<std::set<std::string>> history, load_history(file));
  std::vector<fs::path> out;
  if (history) {
    for (const std::string& entry : *history) out.emplace_back(entry);
  }
  return out;
}

}  // namespace torvik::sandbox
