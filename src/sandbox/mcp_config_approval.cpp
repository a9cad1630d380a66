#include "sandbox/mcp_config_approval.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/paths.h"
#include "config/text_file.h"
#include "mcp/server_config.h"
#include "platform/environment.h"
#include "platform/file_handle.h"
#include "platform/files.h"
#include "platform/local_socket.h"
#include "platform/mounts.h"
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

// The identity of what `path` names (links followed), nullopt when nothing
// is there to look at.
std::optional<platform::FileIdentity> id_of(const fs::path& path) {
  auto id = platform::file_identity(path);
  if (!id) return std::nullopt;
  return *id;
}

// The folders a worker may write or may have written, loaded once for one
// judgement: the writable grants of every policy (in name order), then the
// folders that were writable grants once. A policy file or history that
// cannot be read makes every path count as held, with that reason.
//
// A folder holds a path when the path's text lies beneath it (as written or
// with links resolved), when the path, or a folder on its way, is that
// folder by its identity (device and inode): the same folder reached under
// another name (a bind mount of it, a second mount of its file system) is
// the same grant; or when the path lies beneath it in their file system,
// whatever mount shows each (a folder within a grant mounted elsewhere).
class WritableFolders {
 public:
  static WritableFolders load() {
    WritableFolders out;
    out.mounts_ = platform::MountTable::read();
    auto policies = load_sandbox_policies_file(sandbox_policies_path());
    if (!policies) {
      // Which folders workers may write is unknown: any of them could be this.
      out.unknown_ = fmt::format("无法判断是否位于沙箱策略的可写目录之下 (沙箱策略文件 {} 无法读取: {})",
                                 sandbox_policies_path().string(), policies.error().message());
      return out;
    }
    std::vector<const SandboxPolicy*> ordered;
    for (const auto& [key, policy] : policies->policies) ordered.push_back(&policy);
    std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->name < b->name; });
    for (const SandboxPolicy* policy : ordered) {
      for (const auto& [grant, writable] : absolute_fs_allow_entries(policy->fs_allow)) {
        if (writable) {
          out.add(grant, fmt::format("位于沙箱策略 '{}' 的可写目录 {} 之下", policy->name, grant.string()));
        }
      }
    }
    // Folders that were writable grants once: what a worker wrote there stays.
    auto history = remembered_writable_grants();
    if (!history) {
      out.unknown_ = fmt::format("无法判断是否位于曾经的沙箱可写目录之下 ({})", history.error().to_string());
      return out;
    }
    for (const fs::path& grant : *history)
      out.add(grant, fmt::format("位于曾经的沙箱可写目录 {} 之下", grant.string()));
    return out;
  }

  // Why a worker could have written a file reached by any of `forms`: the
  // first folder that holds one of them.
  std::optional<std::string> holding(const std::vector<fs::path>& forms) const {
    for (const Folder& folder : folders_) {
      for (const fs::path& grant_form : folder.forms) {
        for (const fs::path& form : forms) {
          if (at_or_beneath(form, grant_form)) return folder.why;
        }
      }
    }
    // The same folders by identity: each folder on the way of each form.
    std::vector<platform::FileIdentity> on_the_way;
    for (const fs::path& form : forms) {
      for (fs::path folder = normal_path(form);; folder = folder.parent_path()) {
        if (auto id = cached_id(folder)) on_the_way.push_back(*id);
        if (!folder.has_relative_path()) break;
      }
    }
    for (const Folder& folder : folders_) {
      for (const platform::FileIdentity& id : folder.ids) {
        if (std::find(on_the_way.begin(), on_the_way.end(), id) != on_the_way.end()) return folder.why;
      }
    }
    // And by where each lies in its file system.
    std::vector<platform::FileSystemPlace> places;
    for (const fs::path& form : forms) {
      if (auto place = cached_place(normal_path(form))) places.push_back(std::move(*place));
    }
    for (const Folder& folder : folders_) {
      for (const platform::FileSystemPlace& grant : folder.places) {
        for (const platform::FileSystemPlace& place : places) {
          if (place.file_system == grant.file_system && at_or_beneath(place.path, grant.path))
            return folder.why;
        }
      }
    }
    return unknown_;
  }

  // Why a file on the file system `device` may have a name beneath a
  // folder a worker writes: the first such folder on it.
  std::optional<std::string> on_device(std::uint64_t device) const {
    for (const Folder& folder : folders_) {
      for (const platform::FileIdentity& id : folder.ids) {
        if (id.device == device) return folder.why;
      }
    }
    return unknown_;
  }

 private:
  struct Folder {
    std::vector<fs::path> forms;
    std::vector<platform::FileIdentity> ids;        // of the folder there now, each form looked at once
    std::vector<platform::FileSystemPlace> places;  // where each form lies in its file system
    std::string why;
  };

  void add(const fs::path& grant, std::string why) {
    Folder folder{path_forms(grant), {}, {}, std::move(why)};
    for (const fs::path& form : folder.forms) {
      auto id = id_of(form);
      if (id && std::find(folder.ids.begin(), folder.ids.end(), *id) == folder.ids.end())
        folder.ids.push_back(*id);
      auto place = mounts_.place_of(form);
      if (place && std::find(folder.places.begin(), folder.places.end(), *place) == folder.places.end())
        folder.places.push_back(std::move(*place));
    }
    folders_.push_back(std::move(folder));
  }

  // id_of, each folder looked at once for one judgement.
  std::optional<platform::FileIdentity> cached_id(const fs::path& path) const {
    auto [at, added] = ids_.try_emplace(path.native());
    if (added) at->second = id_of(path);
    return at->second;
  }

  // mounts_.place_of, each path looked up once for one judgement.
  std::optional<platform::FileSystemPlace> cached_place(const fs::path& path) const {
    auto [at, added] = places_.try_emplace(path.native());
    if (added) at->second = mounts_.place_of(path);
    return at->second;
  }

  platform::MountTable mounts_;
  std::vector<Folder> folders_;
  std::optional<std::string> unknown_;
  mutable std::unordered_map<std::string, std::optional<platform::FileIdentity>> ids_;
  mutable std::unordered_map<std::string, std::optional<platform::FileSystemPlace>> places_;
};

// A path as the approvals file keeps it: its bytes as JSON text where they
// are UTF-8 ("path"); otherwise "path" holds a readable lossy form, and
// "path_bytes" the bytes themselves, the valid UTF-8 kept, every other
// byte written \xNN and a backslash doubled, which reads back as the very
// bytes. Files written before "path_bytes" existed read as they did.
std::string escaped_bytes(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t valid = text::valid_utf8_prefix_length(bytes.substr(i));
    for (char c : bytes.substr(i, valid)) {
      if (c == '\\') out += '\\';
      out += c;
    }
    i += valid;
    if (i < bytes.size()) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[i]));
      ++i;
    }
  }
  return out;
}

std::optional<std::string> unescaped_bytes(std::string_view escaped) {
  std::string out;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '\\') {
      out += escaped[i];
      continue;
    }
    if (i + 1 < escaped.size() && escaped[i + 1] == '\\') {
      out += '\\';
      ++i;
      continue;
    }
    if (i + 3 >= escaped.size() || escaped[i + 1] != 'x') return std::nullopt;
    const int high = text::hex_digit(escaped[i + 2]);
    const int low = text::hex_digit(escaped[i + 3]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 3;
  }
  return out;
}

// Writes `path` into `entry` as the approvals file keeps it.
void put_path(json::OrderedJson& entry, const std::string& path) {
  entry["path"] = text::utf8_lossy(path);
  if (!text::is_valid_utf8(path)) entry["path_bytes"] = escaped_bytes(path);
}

// The path an entry of the approvals file keeps; nullopt when it has none
// that reads.
std::optional<std::string> path_of(const json::Json& entry) {
  if (auto bytes = entry.find("path_bytes"); bytes != entry.end()) {
    if (!bytes->is_string()) return std::nullopt;
    return unescaped_bytes(bytes->get<std::string>());
  }
  auto path = entry.find("path");
  if (path == entry.end() || !path->is_string()) return std::nullopt;
  return path->get<std::string>();
}

struct Approval {
  std::string path;
  std::string sha256;
  std::vector<LaunchFile> runs;
};

struct Approvals {
  std::vector<Approval> listed;
  // Why the file holds no approvals though it is there, naming it.
  std::optional<std::string> unreadable;
};

Approvals load_approvals(const fs::path& file) {
  Approvals approvals;
  std::vector<Approval>& out = approvals.listed;
  auto text = config::read_text_file(file);
  if (!text) {
    if (!text.error().is(ErrorCode::NotFound)) {
      log::warn(kLogTarget, "ignoring unreadable approvals file {}: {}", file.string(),
                text.error().message());
      approvals.unreadable = fmt::format("批准记录文件 {} 无法读取 ({})，其中的批准均未计入", file.string(),
                                         text.error().message());
    }
    return approvals;
  }
  auto parsed = json::parse_strict(*text);
  if (!parsed || !parsed->is_object()) {
    log::warn(kLogTarget, "ignoring unreadable approvals file {}", file.string());
    approvals.unreadable = fmt::format("批准记录文件 {} 已损坏 ({})，其中的批准均未计入", file.string(),
                                       parsed ? std::string("不是 JSON 对象") : parsed.error().message());
    return approvals;
  }
  auto list = parsed->find("approved");
  if (list == parsed->end() || !list->is_array()) {
    approvals.unreadable =
        fmt::format("批准记录文件 {} 已损坏 (没有 \"approved\" 列表)，其中的批准均未计入", file.string());
    return approvals;
  }
  auto text_of = [](const json::Json& object, std::string_view key) -> std::optional<std::string> {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  for (const json::Json& entry : *list) {
    if (!entry.is_object()) continue;
    auto path = path_of(entry);
    auto sha = text_of(entry, "sha256");
    if (!path || !sha) continue;
    Approval approval{std::move(*path), std::move(*sha), {}};
    if (auto runs = entry.find("runs"); runs != entry.end() && runs->is_array()) {
      for (const json::Json& run : *runs) {
        if (!run.is_object()) continue;
        auto run_path = path_of(run);
        auto content = text_of(run, "content");
        if (run_path && content) approval.runs.push_back({fs::path(*run_path), std::move(*content)});
      }
    }
    out.push_back(std::move(approval));
  }
  return approvals;
}

// The approvals are keyed by the path's own bytes.
const std::string& approval_key(const McpConfigFile& file) { return file.path.native(); }

}  // namespace

Result<std::optional<McpConfigFile>> read_mcp_config_file(const fs::path& path) {
  std::error_code ec;
  const fs::path given = normal_path(fs::absolute(path, ec));
  if (ec) return fail(Error::from_errno(ec.value(), path.string() + ": " + ec.message()));
  auto opened = platform::File::open_read(given);
  if (!opened) {
    const int os_errno = opened.error().os_errno();
    if (os_errno == ENOENT || os_errno == ENOTDIR) return std::optional<McpConfigFile>{};
    if (os_errno == 0 && opened.error().is(ErrorCode::InvalidArgument)) {
      return failf(ErrorCode::InvalidArgument,
                   "MCP服务器配置文件 {} 不是普通文件 (FIFO、设备或文件夹)，未读取", given.string());
    }
    return fail(Error::from_errno(
        os_errno, fmt::format("MCP服务器配置文件 {} 无法读取: {}", given.string(), std::strerror(os_errno))));
  }
  McpConfigFile file;
  file.path = given;
  JUVO_ASSIGN_OR_RETURN(file.text, mcp::read_mcp_servers_content(*opened, given));
  file.sha256 = utils::sha256_hex(file.text);

  // The file as named, through its folder resolved (a `config` that is a
  // link), and the file that was actually opened.
  std::vector<fs::path> forms = {given};
  fs::path folder = fs::weakly_canonical(given.parent_path(), ec);
  if (!ec) forms.push_back(normal_path(folder / given.filename()));
  if (auto opened_path = opened->resolved_path()) forms.push_back(normal_path(*opened_path));
  const WritableFolders writable = WritableFolders::load();
  file.writable_by = writable.holding(forms);
  // A file with another name (a hard link) in a grant is changed through it.
  if (!file.writable_by) {
    file.writable_by =
        linked_name_in_grant(given, [&](std::uint64_t device) { return writable.on_device(device); });
  }
  if (file.writable_by) {
    // The servers start in the working directory.
    const fs::path working_folder = normal_path(fs::current_path(ec));
    if (!ec) {
      file.launch = mcp_launch_files(
          file.text, working_folder, platform::env::snapshot(),
          [&](const fs::path& path) { return writable.holding({path}); },
          [&](std::uint64_t device) { return writable.on_device(device); });
    }
  }
  return std::optional<McpConfigFile>(std::move(file));
}

Result<fs::path> mcp_config_approvals_path() {
  JUVO_ASSIGN_OR_RETURN(fs::path base, config::base_dir());
  return base / kApprovalsFile;
}

McpConfigApproval mcp_config_approval(const McpConfigFile& file) {
  McpConfigApproval out;
  auto approvals = mcp_config_approvals_path();
  if (!approvals) return out;
  const std::string key = approval_key(file);
  const Approvals loaded = load_approvals(*approvals);
  out.approvals_unreadable = loaded.unreadable;
  const std::vector<Approval>& listed = loaded.listed;
  auto approval = std::find_if(listed.begin(), listed.end(),
                               [&](const Approval& a) { return a.path == key && a.sha256 == file.sha256; });
  if (approval == listed.end()) return out;
  out.content_approved = true;
  out.changed = changed_since(approval->runs, file.launch);
  return out;
}

bool mcp_config_starts_unasked(const fs::path& path) {
  auto read = read_mcp_config_file(path);
  if (!read || !*read) return false;
  return !(*read)->writable_by || mcp_config_approval(**read).approved();
}

namespace {

// Whether `name` is one of the temporary files write_file_atomic makes for
// the approvals file: ".<name>.<8 hex digits>.tmp".
bool unfinished_write_name(std::string_view name) {
  const std::string prefix = fmt::format(".{}.", kApprovalsFile);
  if (!name.starts_with(prefix) || !name.ends_with(".tmp")) return false;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  return digits.size() == 8 && std::all_of(digits.begin(), digits.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::vector<fs::path> unfinished_writes(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (unfinished_write_name(it->path().filename().native())) found.push_back(it->path());
  }
  return found;
}

}  // namespace

void remove_unfinished_approval_writes() {
  auto approvals = mcp_config_approvals_path();
  if (!approvals || unfinished_writes(approvals->parent_path()).empty()) return;
  // Every write of the approvals holds the lock: with it held here, no
  // temporary file of theirs belongs to a write under way.
  fs::path lock_path = *approvals;
  lock_path += ".lock";
  auto lock = platform::FileLock::try_acquire(lock_path);
  if (!lock) return;
  for (const fs::path& stale : unfinished_writes(approvals->parent_path())) {
    std::error_code ec;
    if (fs::symlink_status(stale, ec).type() != fs::file_type::regular) continue;
    if (fs::remove(stale, ec)) log::info(kLogTarget, "removed an unfinished write {}", stale.string());
  }
}

Status approve_mcp_config(const McpConfigFile& file) {
  JUVO_ASSIGN_OR_RETURN(fs::path approvals, mcp_config_approvals_path());
  // Two consoles approving at once both keep their approval.
  JUVO_ASSIGN_OR_RETURN(platform::FileLock lock, lock_file_changes(approvals));
  const std::string key = approval_key(file);
  std::vector<Approval> listed = load_approvals(approvals).listed;
  std::erase_if(listed, [&](const Approval& a) { return a.path == key; });
  listed.push_back({key, file.sha256, launch_record(file.launch)});
  json::OrderedJson array = json::OrderedJson::array();
  for (const Approval& a : listed) {
    json::OrderedJson entry;
    put_path(entry, a.path);
    entry["sha256"] = a.sha256;
    json::OrderedJson runs = json::OrderedJson::array();
    for (const LaunchFile& run : a.runs) {
      json::OrderedJson pinned;
      put_path(pinned, run.path.native());
      pinned["content"] = run.content;
      runs.push_back(std::move(pinned));
    }
    entry["runs"] = std::move(runs);
    array.push_back(std::move(entry));
  }
  json::OrderedJson document;
  document["approved"] = std::move(array);
  JUVO_TRY(
      platform::write_file_atomic(approvals, json::dump(document) + "\n", platform::FileAccess::UserOnly));
  // What was written must read back as this approval: one that is written
  // but never matches would start nothing and be called saved.
  const std::vector<Approval> stored = load_approvals(approvals).listed;
  const bool holds = std::any_of(stored.begin(), stored.end(), [&](const Approval& a) {
    return a.path == key && a.sha256 == file.sha256 && a.runs == launch_record(file.launch);
  });
  if (!holds) {
    return failf(ErrorCode::Io, "批准记录文件 {} 写入后读回的内容中没有此批准",
                 text::utf8_lossy(approvals.native()));
  }
  return {};
}

}  // namespace torvik::sandbox
