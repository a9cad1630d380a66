#include "sandbox/manager.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "display/registry.h"
#include "global_state/abort_flags.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/landlock.h"
#include "sandbox/grant_history.h"
#include "sandbox/path_rules.h"
#include "sandbox/policy_state.h"
#include "sandbox/profiles.h"
#include "sandbox/protocol.h"
#include "sandbox/worker.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/uuid.h"

namespace torvik::sandbox {
namespace {

constexpr std::string_view kLogTarget = "torvik::sandbox::manager";

// The most processes (threads included) a worker's namespace may hold at
// once: enough for builds and test runs, while a fork bomb inside stops
// there instead of filling the machine's process table.
constexpr unsigned kWorkerProcessLimit = 512;

// Variables a worker takes from this process; with the network also the
// proxy settings. API keys, tokens and everything else stay behind.
constexpr std::string_view kWorkerVariables[] = {"PATH", "HOME",   "LANG", "TZ",
                                                 "TERM", "TMPDIR", "USER", "LOGNAME"};
constexpr std::string_view kNetworkVariables[] = {"http_proxy", "https_proxy", "no_proxy"};

// The devices programs expect to open read-write whatever they do.
constexpr const char* kWorkerDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random",
                                          "/dev/urandom"};

// One grant of a worker, opened without following links when the worker
// starts, so that its Landlock rule is added for the object the grant named
// when it was added, never for what a link put in its place leads to.
struct OpenedGrant {
  std::filesystem::path path;
  bool writable = false;
  platform::UniqueFd fd;
};

// Opens every grant without following links; a missing folder is created
// first (each of its folders opened without following links too), and a
// grant that cannot be created grants nothing, as before. A grant that is
// now a link, lies behind one, or is neither a folder nor a file fails the
// start with an error naming it.
Result<std::vector<OpenedGrant>> open_grants(
    const std::vector<std::pair<std::filesystem::path, bool>>& grants) {
  std::vector<OpenedGrant> opened;
  for (const auto& [path, writable] : grants) {
    if (is_device_path(path.string())) continue;
    auto object = platform::open_path_without_links(path);
    if (!object && object.error().os_errno() == ENOENT) {
      (void)platform::create_folders_without_links(path);  // a failure shows in the open below
      object = platform::open_path_without_links(path);
    }
    if (!object) {
      const int code = object.error().os_errno();
      if (code == ENOENT || code == ENOTDIR) continue;
      if (code == ELOOP) {
        return failf(ErrorCode::Refused,
                     "Sandbox grant '{}' now lies behind a symbolic link, which a grant never follows; the "
                     "worker does not start",
                     path.string());
      }
      return fail(Error::from_errno(
          code, fmt::format("cannot open sandbox grant '{}': {}", path.string(), object.error().message())));
    }
    if (object->kind == platform::EntryKind::Link) {
      return failf(ErrorCode::Refused,
                   "Sandbox grant '{}' is now a symbolic link, which a grant never follows; the worker does "
                   "not start",
                   path.string());
    }
    if (object->kind != platform::EntryKind::Directory && object->kind != platform::EntryKind::Regular) {
      return failf(ErrorCode::Refused,
                   "Sandbox grant '{}' is now neither a folder nor a file; the worker does not start",
                   path.string());
    }
    opened.push_back({path, writable, std::move(object->fd)});
  }
  return opened;
}

// The Landlock rules of a worker: the system's programs and libraries, the
// usual devices, the program itself, the worker's private temporary folder
// and the policy's grants (their descriptors borrowed from `grants`). The
// worker's /proc, /dev/shm and /dev/pts get their rules when they are
// mounted (spawn_confined).
std::vector<platform::LandlockRule> worker_rules(const std::filesystem::path& executable,
                                                 const std::filesystem::path& temp_dir,
                                                 const std::vector<OpenedGrant>& grants) {
  using platform::LandlockAccess;
  std::vector<platform::LandlockRule> rules;
  for (const char* dir : {"/usr", "/lib", "/lib64", "/bin", "/sbin", "/etc"}) {
    rules.push_back({dir, LandlockAccess::ReadExecute});
  }
  for (const char* device : kWorkerDevices) rules.push_back({device, LandlockAccess::ReadWrite});
  rules.push_back({executable, LandlockAccess::ReadExecute});
  rules.push_back({temp_dir, LandlockAccess::ReadWrite});
  for (const OpenedGrant& grant : grants) {
    rules.push_back({grant.path, grant.writable ? LandlockAccess::ReadWrite : LandlockAccess::ReadExecute,
                     grant.fd.get()});
  }
  return rules;
}

// True when `path` starts, component by component, with `prefix`.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty() && std::next(q) == prefix.end()) return true;  // trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

Status check_write_file_path(const SandboxWorkerHandle& worker, const json::Json& params) {
  const json::Json* path_value = nullptr;
  if (params.is_object()) {
    auto it = params.find("path");
    if (it != params.end()) path_value = &*it;
  }
  if (path_value == nullptr || !path_value->is_string())
    return fail(ErrorCode::InvalidArgument, "Missing 'path'");
  std::filesystem::path path(path_value->get<std::string>());
  if (!path.is_absolute()) path = worker.working_dir / path;
  for (const auto& [grant, writable] : worker.grants) {
    if (writable && path_starts_with(path, grant)) return {};
  }
  return failf(ErrorCode::Refused, "Path not allowed by sandbox policy: {}", path.string());
}

// Shows one worker event on this process's display, as output of the call
// made for `session_id`. What the worker prints comes from the tools it runs:
// its control characters are made visible, so that it cannot drive the
// user's terminal.
void show_worker_event(const display::DisplayEvent& event, std::optional<std::string_view> session_id) {
  switch (event.kind) {
    case display::DisplayEventKind::Line:
      display::display_print_line(text::visible_controls(event.text));
      return;
    case display::DisplayEventKind::Raw:
      display::display_print(text::visible_controls(event.text));
      return;
    case display::DisplayEventKind::Message:
      if (!global_state::is_gui_mode()) {
        display::display_print_line(text::visible_controls(event.text));
        return;
      }
      display::DisplayMessage message{event.msg_type.value_or(std::string()), event.text,
                                      session_id ? std::optional<std::string>(*session_id) : std::nullopt,
                                      event.stopped, event.success};
      display::renderer_for_session(session_id)->render_message(message, event.stream);
      return;
  }
}

std::string trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' ||
                     text[end - 1] == '\r' || text[end - 1] == '\f' || text[end - 1] == '\v')) {
    --end;
  }
  return std::string(text.substr(0, end));
}

// Reads one whole line (pieces of long lines joined); false at the end.
Result<bool> read_whole_line(platform::PipeReader& reader, std::string& line, const std::stop_token& stop) {
  line.clear();
  std::string piece;
  while (true) {
    bool ended = false;
    JUVO_ASSIGN_OR_RETURN(const bool got, reader.read_line(piece, stop, &ended));
    if (!got) return !line.empty();
    line += piece;
    if (ended) return true;
  }
}

// The level of one line of a worker's standard error, written as
// "[<level>] <target>: <message>" (log::use_standard_error), and the rest of
// the line; nullopt for a line without such a start (a message's further
// lines, a fault's report, whatever else was written there).
std::optional<std::pair<log::Level, std::string_view>> worker_line_level(std::string_view line) {
  static constexpr std::pair<std::string_view, log::Level> kLevels[] = {
      {"[trace] ", log::Level::Trace},  {"[debug] ", log::Level::Debug}, {"[info] ", log::Level::Info},
      {"[warning] ", log::Level::Warn}, {"[error] ", log::Level::Error}, {"[critical] ", log::Level::Error},
  };
  for (const auto& [start, level] : kLevels) {
    if (line.starts_with(start)) return std::pair(level, line.substr(start.size()));
  }
  return std::nullopt;
}

// Logs every line the worker writes on its standard error, until the
// stream ends or `stop` is requested. The lines carry what the tools ran and
// what their programs wrote: their control characters are made visible, so
// that they drive no terminal the log is shown on.
void log_worker_diagnostics(platform::PipeReader reader, const std::stop_token& stop) {
  constexpr std::string_view kWorkerTarget = "torvik::sandbox::worker";
  log::Level level = log::Level::Warn;  // a line without a level: as the line before, else a warning
  std::string line;
  while (true) {
    auto got = reader.read_line(line, stop);
    if (!got || !*got) return;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view message = line;
    if (auto leveled = worker_line_level(line)) std::tie(level, message) = *leveled;
    log::write(level, kWorkerTarget, text::visible_controls(message));
  }
}

struct ManagerCell {
  std::mutex mutex;
  std::shared_ptr<SandboxManager> manager;
};

ManagerCell& manager_cell() {
  static ManagerCell cell;
  return cell;
}

// The process's manager, created now when there is none yet.
std::shared_ptr<SandboxManager> ensure_sandbox_manager(const std::filesystem::path& working_dir) {
  ManagerCell& cell = manager_cell();
  std::lock_guard lock(cell.mutex);
  if (!cell.manager) cell.manager = std::make_shared<SandboxManager>(working_dir);
  return cell.manager;
}

// The start of a worker's private temporary folder's name.
constexpr std::string_view kTempFolderPrefix = "juvo-sandbox-";

// Removes, once per process for each system temporary folder, the workers'
// temporary folders of this user that no live juvo holds any more.
void remove_abandoned_temp_folders(const std::filesystem::path& parent) {
  static std::mutex mutex;
  static std::set<std::filesystem::path> swept;
  std::lock_guard lock(mutex);
  if (!swept.insert(parent).second) return;
  const std::size_t removed = platform::remove_abandoned_private_folders(parent, kTempFolderPrefix);
  if (removed > 0) {
    log::info(kLogTarget, "removed {} temporary folders that ended workers left in {}", removed,
              parent.string());
  }
}

bool lists_tool(const SandboxPolicy& policy, std::string_view tool) {
  return std::find(policy.sandboxed_tools.begin(), policy.sandboxed_tools.end(), tool) !=
         policy.sandboxed_tools.end();
}

}  // namespace

// ---- worker record and table ----------------------------------------------------

SandboxWorkerHandle::~SandboxWorkerHandle() {
  input.close();
  if (process) (void)process->kill_tree();  // an ended group has nothing left to kill
  output.close();
  // Once reaped, nothing started inside runs any more (the namespace's
  // processes end before its first one is reaped): the temporary folder
  // can go, with whatever modes its content was given inside.
  process.reset();
  diagnostics.request_stop();
  if (diagnostics.joinable()) diagnostics.join();
  if (auto removed = temp_folder.remove(); !removed) log::warn(kLogTarget, "{}", removed.error().message());
}

SandboxManager::SandboxManager(std::filesystem::path working_dir, std::filesystem::path executable)
    : working_dir_(std::move(working_dir)), executable_(std::move(executable)) {}

SandboxManager::~SandboxManager() = default;

SandboxWorkerPtr SandboxManager::find_worker(std::string_view policy_name) const {
  std::shared_lock lock(mutex_);
  auto it = workers_.find(policy_name);
  return it == workers_.end() ? nullptr : it->second;
}

void SandboxManager::store_worker(SandboxWorkerPtr worker) {
  SandboxWorkerPtr replaced;  // released after the lock
  std::unique_lock lock(mutex_);
  auto& slot = workers_[worker->policy_name];
  replaced = std::exchange(slot, std::move(worker));
}

bool SandboxManager::remove_worker(std::string_view policy_name, const SandboxWorkerHandle* only) {
  SandboxWorkerPtr removed;  // released after the lock
  {
    std::unique_lock lock(mutex_);
    auto it = workers_.find(policy_name);
    if (it == workers_.end() || (only != nullptr && it->second.get() != only)) return false;
    removed = std::move(it->second);
    workers_.erase(it);
  }
  return true;
}

// ---- launch ---------------------------------------------------------------------

namespace launch {

std::vector<std::string> worker_environment(bool network_enabled,
                                            const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> chosen;
  for (const auto& [name, value] : platform::env::snapshot()) {
    bool keep = name.starts_with("LC_") || std::find(std::begin(kWorkerVariables), std::end(kWorkerVariables),
                                                     name) != std::end(kWorkerVariables);
    if (network_enabled) {
      keep = keep || std::find(std::begin(kNetworkVariables), std::end(kNetworkVariables), name) !=
                         std::end(kNetworkVariables);
    }
    if (keep) chosen[name] = value;
  }
  chosen["TORVIK_SANDBOX_WORKER"] = "1";
  chosen["TORVIK_SANDBOX_IN_WORKER"] = "1";
  for (const auto& [name, value] : extra) chosen[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : chosen) out.push_back(name + "=" + value);
  return out;
}

std::string fs_allow_json(const std::vector<std::pair<std::filesystem::path, bool>>& grants) {
  json::OrderedJson array = json::OrderedJson::array();
  for (const auto& [path, writable] : grants) {
    json::OrderedJson entry;
    entry["access"] = writable ? "rw" : "ro";
    entry["path"] = text::utf8_lossy(path.string());
    array.push_back(std::move(entry));
  }
  return json::dump(array);
}

}  // namespace launch

// ---- operations -----------------------------------------------------------------

bool is_tool_sandboxed(std::string_view tool, std::optional<std::string_view> session_id) {
  auto name = resolve_session_policy(session_id);
  if (!name) return false;
  auto policy = find_sandbox_policy(sandbox_policies_path(), *name);
  if (!policy || !*policy) return false;
  return lists_tool(**policy, tool);
}

std::shared_ptr<SandboxManager> get_sandbox_manager(const std::filesystem::path& working_dir) {
  if (is_in_sandbox_worker()) return nullptr;
  {
    ManagerCell& cell = manager_cell();
    std::lock_guard lock(cell.mutex);
    if (cell.manager) return cell.manager;
  }
  auto names = list_sandbox_policy_names(sandbox_policies_path());
  bool any_policy = names && !names->empty();
  if (!any_policy && !current_sandbox_policy()) return nullptr;
  return ensure_sandbox_manager(working_dir);
}

Result<SandboxWorkerPtr> get_or_start_sandbox_worker(SandboxManager& manager, std::string_view policy_name) {
  if (auto worker = manager.find_worker(policy_name)) return worker;
  JUVO_ASSIGN_OR_RETURN(const std::optional<SandboxPolicy> policy,
                        find_sandbox_policy(sandbox_policies_path(), policy_name));
  if (!policy) return failf(ErrorCode::NotFound, "Policy '{}' not found", policy_name);
  JUVO_ASSIGN_OR_RETURN(SandboxWorkerPtr worker, start_sandbox_worker(manager, *policy));
  worker->policy_name = std::string(policy_name);
  manager.store_worker(worker);
  return worker;
}

Result<SandboxWorkerPtr> start_sandbox_worker(const SandboxManager& manager, const SandboxPolicy& policy) {
  auto worker = std::make_shared<SandboxWorkerHandle>();
  worker->policy_name = policy.name;
  worker->profile_name = policy_profile_name(policy);
  worker->sandboxed_tools = policy.sandboxed_tools;
  worker->grants = absolute_fs_allow_entries(policy.fs_allow);
  worker->working_dir = manager.working_dir();
  worker->network_enabled = policy.network_enabled;
  log::debug(kLogTarget,
             "starting sandbox worker for policy policy_name={} profile_name={} network_enabled={} "
             "sandboxed_tools={} fs_allow_count={} working_dir={}",
             policy.name, worker->profile_name, policy.network_enabled,
             fmt::join(policy.sandboxed_tools, ","), worker->grants.size(), manager.working_dir().string());

  std::error_code ec;
  std::filesystem::path executable = manager.executable();
  if (executable == "/proc/self/exe") {
    executable = std::filesystem::read_symlink(executable, ec);
    if (ec)
      return fail(Error::from_errno(ec.value(), "cannot find the program's executable: " + ec.message()));
  }
  // Whatever the worker writes may outlive its grant: the grant is
  // remembered before the worker can write.
  std::vector<std::filesystem::path> writable;
  for (const auto& [path, is_writable] : worker->grants) {
    if (is_writable) writable.push_back(path);
  }
  JUVO_TRY(remember_writable_grants(writable));
  JUVO_ASSIGN_OR_RETURN(const std::vector<OpenedGrant> grants, open_grants(worker->grants));
  const std::filesystem::path temp_parent = platform::system_temp_directory();
  remove_abandoned_temp_folders(temp_parent);
  JUVO_ASSIGN_OR_RETURN(worker->temp_folder, platform::PrivateFolder::create(temp_parent, kTempFolderPrefix));
  const std::filesystem::path& temp_dir = worker->temp_folder.path();
  std::vector<std::pair<std::string, std::string>> extra;
  extra.emplace_back("TMPDIR", temp_dir.string());
  extra.emplace_back("TORVIK_SANDBOX_FS_ALLOW_JSON", launch::fs_allow_json(worker->grants));
  json::OrderedJson tools = json::OrderedJson::array();
  for (const auto& name : policy.sandboxed_tools) tools.push_back(name);
  extra.emplace_back("TORVIK_SANDBOX_SANDBOXED_TOOLS_JSON", json::dump(tools));

  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) cwd = manager.working_dir();

  // No signal and no abstract-socket connection leaves the worker, whether
  // or not it has a network namespace of its own: the worker never talks to
  // the display (desktop tools refuse to run inside), so it needs none of
  // the host's abstract sockets.
  platform::LandlockScopes scopes{.signals = true, .abstract_unix_sockets = true};
  auto ruleset = platform::build_landlock_ruleset(worker_rules(executable, temp_dir, grants), scopes);
  if (!ruleset) {
    Error error = std::move(ruleset).error();
    return fail(Error(error.code(), "cannot confine sandbox worker: " + error.message(), error.os_errno()));
  }
  // The worker's writers take turns with this user's other writers through
  // an open of the writers' lock file of its own (its descriptor 3), which
  // it cannot open itself. Without one they write as where no lock can be
  // taken.
  platform::UniqueFd lock_file;
  if (auto opened = platform::open_writers_lock_file(); !opened) {
    log::warn(kLogTarget, "the worker's writers take no lock: {}", opened.error().message());
  } else if (auto moved = platform::move_above_stdio(std::move(*opened)); moved) {
    lock_file = std::move(*moved);
    extra.emplace_back(std::string(kWritersLockVariable), "3");
  }
  platform::SpawnOptions options;
  options.program = executable.string();
  options.cwd = cwd;
  options.environment = launch::worker_environment(policy.network_enabled, extra);
  options.stdin_mode = platform::StdioMode::Pipe;
  options.stdout_mode = platform::StdioMode::Pipe;
  options.stderr_mode = platform::StdioMode::Pipe;
  platform::Confinement confinement;
  confinement.landlock_ruleset = ruleset->get();
  confinement.isolate_network = !policy.network_enabled;
  confinement.max_processes = kWorkerProcessLimit;
  // The places the worker may change are the ones its ruleset lets it
  // write: outside them its mounts are read-only, which stops the calls no
  // Landlock right covers (modes, owners, times, extended attributes).
  confinement.read_only_outside = true;
  confinement.writable_places.push_back({std::filesystem::canonical(temp_dir, ec), -1});
  if (ec)
    return fail(Error::from_errno(ec.value(), "cannot find the worker's temporary folder: " + ec.message()));
  for (const OpenedGrant& grant : grants) {
    if (grant.writable) confinement.writable_places.push_back({grant.path, grant.fd.get()});
  }
  if (lock_file.is_open()) confinement.passed_fd = lock_file.get();
  auto child = platform::ChildProcess::spawn_confined(options, confinement);
  if (!child) {
    Error error = child.error().to_error();
    return fail(Error(error.code(),
                      fmt::format("cannot start sandbox worker: {} (exe={}, cwd={})", error.message(),
                                  executable.string(), cwd.string()),
                      error.os_errno()));
  }
  worker->input = *child->take_stdin();
  worker->output = *child->take_stdout();
  worker->diagnostics =
      std::jthread([reader = std::move(*child->take_stderr())](std::stop_token stop) mutable {
        log_worker_diagnostics(std::move(reader), stop);
      });
  worker->process.emplace(std::move(*child));
  return worker;
}

Result<tools::ToolResult> call_sandbox_worker(SandboxManager& manager, const SandboxWorkerPtr& worker,
                                              std::string_view tool, const json::Json& params,
                                              std::optional<std::string_view> session_id,
                                              std::stop_token stop) {
  if (std::find(worker->sandboxed_tools.begin(), worker->sandboxed_tools.end(), tool) ==
      worker->sandboxed_tools.end()) {
    return failf(ErrorCode::Refused, "tool not sandboxed: {}", tool);
  }
  if (tool == "write_file") JUVO_TRY(check_write_file_path(*worker, params));

  SandboxCall call{utils::random_uuid_v4(), std::string(tool), params,
                   session_id ? std::optional<std::string>(*session_id) : std::nullopt};
  JUVO_ASSIGN_OR_RETURN(std::string line, write_sandbox_request(call));
  line += '\n';

  // Another call's exchange may take long; this call can still be stopped
  // while it waits for its turn (the other exchange is left alone).
  std::unique_lock exchange(worker->exchange_mutex, std::defer_lock);
  while (!exchange.try_lock_for(std::chrono::milliseconds(50))) {
    if (stop.stop_requested()) return fail(ErrorCode::Aborted, std::string(tools::kToolAbortedText));
  }
  auto interrupted = [&]() -> Result<tools::ToolResult> {
    if (worker->process) (void)worker->process->kill_tree();
    manager.remove_worker(worker->policy_name, worker.get());
    return fail(ErrorCode::Aborted, std::string(tools::kToolAbortedText));
  };
  if (stop.stop_requested()) return interrupted();
  JUVO_TRY(worker->input.write_all(line));

  std::string received;
  while (true) {
    auto got = read_whole_line(worker->output, received, stop);
    if (!got) {
      if (got.error().is(ErrorCode::Aborted) && stop.stop_requested()) return interrupted();
      return std::unexpected(got.error());
    }
    if (!*got) return fail(ErrorCode::BrokenPipe, "sandbox worker stdout closed");
    if (!text::is_valid_utf8(received)) {
      return fail(ErrorCode::Protocol, "stream did not contain valid UTF-8");
    }
    std::string trimmed = trim_end(received);
    if (trimmed.empty()) continue;
    JUVO_ASSIGN_OR_RETURN(SandboxResponse response, parse_sandbox_response(trimmed));
    if (auto* event = std::get_if<SandboxEvent>(&response)) {
      show_worker_event(event->event, session_id);
      continue;
    }
    if (auto* result = std::get_if<SandboxResult>(&response)) {
      if (result->id == call.id) return std::move(result->result);
      continue;  // a stale answer of an earlier, interrupted exchange
    }
    if (auto* error = std::get_if<SandboxError>(&response)) {
      if (error->id == call.id) return tools::tool_result_error(error->error);
    }
  }
}

void stop_sandbox_worker(SandboxManager& manager, std::string_view policy_name) {
  if (manager.remove_worker(policy_name)) {
    log::info(kLogTarget, "stopped sandbox worker policy_name={}", policy_name);
  }
}

Result<std::optional<tools::ToolResult>> route_sandboxed_tool_call(const std::filesystem::path& working_dir,
                                                                   std::string_view tool,
                                                                   const json::Json& params,
                                                                   std::optional<std::string_view> session_id,
                                                                   std::stop_token stop) {
  if (is_in_sandbox_worker()) return std::optional<tools::ToolResult>();
  auto name = resolve_session_policy(session_id);
  if (!name) return std::optional<tools::ToolResult>();
  JUVO_ASSIGN_OR_RETURN(const std::optional<SandboxPolicy> policy,
                        find_sandbox_policy(sandbox_policies_path(), *name));
  if (!policy) return failf(ErrorCode::NotFound, "Policy '{}' not found", *name);
  if (!lists_tool(*policy, tool)) return std::optional<tools::ToolResult>();
  std::shared_ptr<SandboxManager> manager = ensure_sandbox_manager(working_dir);
  JUVO_ASSIGN_OR_RETURN(SandboxWorkerPtr worker, get_or_start_sandbox_worker(*manager, *name));
  JUVO_ASSIGN_OR_RETURN(tools::ToolResult result,
                        call_sandbox_worker(*manager, worker, tool, params, session_id, std::move(stop)));
  return std::optional<tools::ToolResult>(std::move(result));
}

}  // namespace torvik::sandbox
