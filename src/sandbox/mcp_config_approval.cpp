#include "sandbox/mcp_config_approval.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/paths.h"
#include "config/text_file.h"
#include "platform/file_handle.h"
#include "platform/files.h"
#include "platform/local_socket.h"
#include "sandbox/grant_history.h"
#include "sandbox/policy_file.h"
#include "utils/hash.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::sandbox {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "torvik::sandbox::mcp_config_approval";
constexpr std::string_view kApprovalsFile = "mcp_config_approvals.json";

// Why a worker could have written a file reached by `forms`: the first
// writable grant (policies in name order) that holds one of them, else the
// first folder that was a writable grant once.
std::optional<std::string> writable_grant_holding(const std::vector<fs::path>& forms) {
  auto holds = [&](const fs::path& grant) {
    for (const fs::path& grant_form : path_forms(grant)) {
      for (const fs::path& form : forms) {
        if (at_or_beneath(form, grant_form)) return true;
      }
    }
    return false;
  };
  auto policies = load_sandbox_policies_file(sandbox_policies_path());
  if (!policies) {
    // Which folders workers may write is unknown: any of them could be this.
    return fmt::format("无法判断是否位于沙箱策略的可写目录之下 (沙箱策略文件 {} 无法读取: {})",
                       sandbox_policies_path().string(), policies.error().message());
  }
  std::vector<const SandboxPolicy*> ordered;
  for (const auto& [key, policy] : policies->policies) ordered.push_back(&policy);
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const SandboxPolicy* policy : ordered) {
    for (const auto& [grant, writable] : absolute_fs_allow_entries(policy->fs_allow)) {
      if (writable && holds(grant))
        return fmt::format("位于沙箱策略 '{}' 的可写目录 {} 之下", policy->name, grant.string());
    }
  }
  // Folders that were writable grants once: what a worker wrote there stays.
  auto history = remembered_writable_grants();
  if (!history) {
    return fmt::format("无法判断是否位于曾经的沙箱可写目录之下 ({})", history.error().to_string());
  }
  for (const fs::path& grant : *history) {
    if (holds(grant)) return fmt::format("位于曾经的沙箱可写目录 {} 之下", grant.string());
  }
  return std::nullopt;
}

struct Approval {
  std::string path;
  std::string sha256;
};

std::vector<Approval> load_approvals(const fs::path& file) {
  std::vector<Approval> out;
  auto text = config::read_text_file(file);
  if (!text) {
    if (!text.error().is(ErrorCode::NotFound)) {
      log::warn(kLogTarget, "ignoring unreadable approvals file {}: {}", file.string(),
                text.error().message());
    }
    return out;
  }
  auto parsed = json::parse_strict(*text);
  if (!parsed || !parsed->is_object()) {
    log::warn(kLogTarget, "ignoring unreadable approvals file {}", file.string());
    return out;
  }
  auto list = parsed->find("approved");
  if (list == parsed->end() || !list->is_array()) return out;
  for (const json::Json& entry : *list) {
    if (!entry.is_object()) continue;
    auto path = entry.find("path");
    auto sha = entry.find("sha256");
    if (path == entry.end() || sha == entry.end() || !path->is_string() || !sha->is_string()) continue;
    out.push_back({path->get<std::string>(), sha->get<std::string>()});
  }
  return out;
}

std::string approval_key(const McpConfigFile& file) { return text::utf8_lossy(file.path.native()); }

}  // namespace

Result<std::optional<McpConfigFile>> read_mcp_config_file(const fs::path& path) {
  std::error_code ec;
  const fs::path given = normal_path(fs::absolute(path, ec));
  if (ec) return fail(Error::from_errno(ec.value(), path.string() + ": " + ec.message()));
  auto opened = platform::File::open_read(given);
  if (!opened) {
    const int os_errno = opened.error().os_errno();
    if (os_errno == ENOENT || os_errno == ENOTDIR) return std::optional<McpConfigFile>{};
    return fail(std::move(opened).error().context(given.string()));
  }
  McpConfigFile file;
  file.path = given;
  char buffer[16384];
  while (true) {
    JUVO_ASSIGN_OR_RETURN(std::size_t n, opened->read(buffer, sizeof buffer));
    if (n == 0) break;
    file.text.append(buffer, n);
  }
  file.sha256 = utils::sha256_hex(file.text);

  // The file as named, through its folder resolved (a `config` that is a
  // link), and the file that was actually opened.
  std::vector<fs::path> forms = {given};
  fs::path folder = fs::weakly_canonical(given.parent_path(), ec);
  if (!ec) forms.push_back(normal_path(folder / given.filename()));
  if (auto opened_path = opened->resolved_path()) forms.push_back(normal_path(*opened_path));
  file.writable_by = writable_grant_holding(forms);
  return std::optional<McpConfigFile>(std::move(file));
}

Result<fs::path> mcp_config_approvals_path() {
  JUVO_ASSIGN_OR_RETURN(fs::path base, config::base_dir());
  return base / kApprovalsFile;
}

bool mcp_config_approved(const McpConfigFile& file) {
  auto approvals = mcp_config_approvals_path();
  if (!approvals) return false;
  const std::string key = approval_key(file);
  const std::vector<Approval> listed = load_approvals(*approvals);
  return std::any_of(listed.begin(), listed.end(),
                     [&](const Approval& a) { return a.path == key && a.sha256 == file.sha256; });
}

bool mcp_config_starts_unasked(const fs::path& path) {
  auto read = read_mcp_config_file(path);
  if (!read || !*read) return false;
  return !(*read)->writable_by || mcp_config_approved(**read);
}

Status approve_mcp_config(const McpConfigFile& file) {
  JUVO_ASSIGN_OR_RETURN(fs::path approvals, mcp_config_approvals_path());
  // Two consoles approving at once both keep their approval.
  JUVO_ASSIGN_OR_RETURN(platform::FileLock lock, lock_file_changes(approvals));
  const std::string key = approval_key(file);
  std::vector<Approval> listed = load_approvals(approvals);
  std::erase_if(listed, [&](const Approval& a) { return a.path == key; });
  listed.push_back({key, file.sha256});
  json::OrderedJson array = json::OrderedJson::array();
  for (const Approval& a : listed) {
    json::OrderedJson entry;
    entry["path"] = a.path;
    entry["sha256"] = a.sha256;
    array.push_back(std::move(entry));
  }
  json::OrderedJson document;
  document["approved"] = std::move(array);
  return platform::write_file_atomic(approvals, json::dump(document) + "\n", platform::FileAccess::UserOnly);
}

}  // namespace torvik::sandbox
