#pragma once

// The sandbox manager and tool routing: whether a tool call runs in this
// process or in the worker of the policy resolved for its session, the
// process-wide table of running workers (one per policy name), and the
// exchange of one call with a worker.
//
// Confinement (Linux): a worker runs under a Landlock ruleset built from its
// policy's grants, and in a network namespace of its own unless the policy
// enables the network. When the kernel lacks Landlock the worker cannot
// start and the call fails; nothing runs unconfined while a policy is in
// force. A worker also runs in user, process-id, IPC and mount namespaces of
// its own (it sees and signals only its own processes, through a /proc of
// its own; System V IPC objects are its own; every process started inside
// ends with it, this process's end included), in a new session keyring,
// holds no capability whoever starts it, runs at most 512 processes at
// once, sets no set-user-ID bit and the set-group-ID bit only on its own
// folders, never opens a set-ID file for writing nor truncates it nor
// changes its ACL or attributes (so it cannot change one in place, nor let
// its group run or write it, while it keeps its bit), changes nothing outside its
// writable grants and temporary folder by any call (its mounts are
// read-only there: modes, owners, times and attributes included), makes
// no user namespace, has a /dev/shm of its own, and where Landlock offers
// scopes signals nothing outside. The programs its tools start cannot create Unix-domain
// sockets nor use the kernel's keys.
//
// What a worker writes on its standard error (its diagnostics, and whatever
// its programs might write there) never reaches the user's terminal: this
// process reads it and logs it, its control characters made visible.
//
// Thread safety: every function may be called from any thread. The table is
// guarded by a read-write lock that is never held while a worker starts; a
// worker serves one whole exchange (request written, answer read) at a time.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/private_folder.h"
#include "platform/process.h"
#include "sandbox/policy_file.h"
#include "tools/tool.h"
#include "tools/tool_result.h"
#include "utils/json.h"
#include "utils/result.h"

namespace torvik::sandbox {

// One running worker, shared by the table and every call in progress; the
// worker process is stopped (its process group killed, then reaped) when
// the last holder lets go.
struct SandboxWorkerHandle {
  std::string policy_name;
  std::string profile_name;
  std::vector<std::string> sandboxed_tools;                    // as when started
  std::vector<std::pair<std::filesystem::path, bool>> grants;  // (path, writable)
  std::filesystem::path working_dir;                           // the manager's
  bool network_enabled = false;
  // The worker's private temporary folder (its TMPDIR), removed when the
  // worker has ended, or when this process ends first; empty before it is
  // made.
  platform::PrivateFolder temp_folder;

  // Held from writing a call to reading its answer.
  std::timed_mutex exchange_mutex;
  platform::PipeWriter input;
  platform::PipeReader output;
  std::optional<platform::ChildProcess> process;  // set once started
  // Logs what the worker writes on its standard error until it ends.
  std::jthread diagnostics;

  ~SandboxWorkerHandle();
};

using SandboxWorkerPtr = std::shared_ptr<SandboxWorkerHandle>;

// The table of running workers.
class SandboxManager {
 public:
  // `executable` is the program a worker runs; "/proc/self/exe" is this
  // program (resolved to its path when a worker starts).
  explicit SandboxManager(std::filesystem::path working_dir,
                          std::filesystem::path executable = "/proc/self/exe");
  ~SandboxManager();

  const std::filesystem::path& working_dir() const { return working_dir_; }
  const std::filesystem::path& executable() const { return executable_; }

  // The worker stored under `policy_name`, or null.
  SandboxWorkerPtr find_worker(std::string_view policy_name) const;
  // Stores `worker`, replacing any worker stored under its policy name.
  void store_worker(SandboxWorkerPtr worker);
  // Removes the entry of `policy_name`; with `only`, only when that entry is
  // `only`. True when an entry was removed.
  bool remove_worker(std::string_view policy_name, const SandboxWorkerHandle* only = nullptr);

 private:
  std::filesystem::path working_dir_;
  std::filesystem::path executable_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, SandboxWorkerPtr, std::less<>> workers_;
};

// True when the policy resolved for `session_id` exists in the policy file
// and lists `tool` (exact comparison). A file that cannot be read or a
// missing policy gives false.
bool is_tool_sandboxed(std::string_view tool, std::optional<std::string_view> session_id);

// The process's manager, created with `working_dir` at the first call that
// finds a policy in the file or an active policy; null before that and
// always inside a worker.
std::shared_ptr<SandboxManager> get_sandbox_manager(const std::filesystem::path& working_dir);

// The worker of `policy_name`, started when the table has none. Fails when
// the policy file cannot be read, with "Policy '<name>' not found", or with
// the error of the start.
Result<SandboxWorkerPtr> get_or_start_sandbox_worker(SandboxManager& manager, std::string_view policy_name);

// Starts a worker for `policy` (not stored in the table). Each grant is
// opened without following links, missing granted folders are created
// first (without following links either), and a grant that is now a
// symbolic link, lies behind one, or is neither a folder nor a file fails
// the start with a message naming it ("Sandbox grant '<path>' is now a
// symbolic link, ..."). The worker gets a private temporary folder of its
// own in the system's (owner-only, "juvo-sandbox-" and six characters) as
// TMPDIR. The first start in a process for a given system temporary folder
// removes there the folders of this user that workers of a juvo killed
// outright left behind (remove_abandoned_private_folders).
Result<SandboxWorkerPtr> start_sandbox_worker(const SandboxManager& manager, const SandboxPolicy& policy);

// Runs `tool` with `params` in `worker` and returns its result. Fails with
// "tool not sandboxed: <tool>" for a tool the worker was not started for;
// for write_file with "Missing 'path'" or "Path not allowed by sandbox
// policy: <path>" unless the path lies under a writable grant; with "sandbox
// worker stdout closed" when the worker's output ends; with the reader's
// error on a line that is not a response. Events are shown through the
// display of `session_id` (the process-wide renderer without one). When
// `stop` is requested the worker's process group is killed, its entry is
// removed from `manager` (so the next call starts a new worker) and the call
// fails (Aborted).
Result<tools::ToolResult> call_sandbox_worker(SandboxManager& manager, const SandboxWorkerPtr& worker,
                                              std::string_view tool, const json::Json& params,
                                              std::optional<std::string_view> session_id,
                                              std::stop_token stop = {});

// Removes the worker of `policy_name` from the table; the worker ends when no
// call uses it any more.
void stop_sandbox_worker(SandboxManager& manager, std::string_view policy_name);

// The routing of one tool call. nullopt: run the tool in this process (no
// policy resolves for the session, the policy does not list the tool, or
// this process is a worker). A value is the worker's result. An error means
// the call must fail: the policy file cannot be read, the resolved policy is
// not in it ("Policy '<name>' not found"), its worker cannot be started or
// the exchange failed.
Result<std::optional<tools::ToolResult>> route_sandboxed_tool_call(const std::filesystem::path& working_dir,
                                                                   std::string_view tool,
                                                                   const json::Json& params,
                                                                   std::optional<std::string_view> session_id,
                                                                   std::stop_token stop = {});

// The parts of a worker's launch, exposed for tests.
namespace launch {

// The worker's environment, "NAME=value" sorted by name: PATH, HOME, LANG,
// LC_*, TZ, TERM, TMPDIR, USER, LOGNAME (with the network also http_proxy,
// https_proxy, no_proxy) from the process environment, then the two worker
// markers and `extra`.
std::vector<std::string> worker_environment(bool network_enabled,
                                            const std::vector<std::pair<std::string, std::string>>& extra);

// TORVIK_SANDBOX_FS_ALLOW_JSON's value: [{"access":"rw"|"ro","path":...},...].
std::string fs_allow_json(const std::vector<std::pair<std::filesystem::path, bool>>& grants);

}  // namespace launch

}  // namespace torvik::sandbox
