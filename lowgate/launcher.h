#pragma once

// The launcher's run: parse, prepare the child's token, label folders,
// create the child suspended, put it into a job, resume it, wait for it,
// clean up. Every Windows call goes through LauncherSystem, so the whole
// sequence (every message, fallback and failure) runs against a fake too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::lowgate {

// Opaque handles: tokens, SIDs, ACLs, processes, threads, jobs. 0 is none.
using Handle = std::intptr_t;
// 0 for success, else the system's error code.
using SysError = std::uint32_t;

inline constexpr SysError kErrorPrivilegeNotHeld = 1314;
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kInfiniteWait = 0xFFFFFFFF;

struct TokenGroup {
  Handle sid = 0;
  std::uint32_t attributes = 0;
};

struct CreatedProcess {
  Handle process = 0;
  Handle thread = 0;
  std::uint32_t pid = 0;
};

struct WaitOutcome {
  enum class Kind { Ended, TimedOut, Failed };
  Kind kind = Kind::Ended;
  SysError error = 0;  // for Failed
};

// One method per Windows call the launcher makes.
class LauncherSystem {
 public:
  virtual ~LauncherSystem() = default;

  // Writes `text` to standard error as it stands.
  virtual void write_error(const std::u16string& text) = 0;
  // The variable's value; nullopt when it is not set.
  virtual std::optional<std::u16string> environment_variable(std::u16string_view name) = 0;

  // OpenProcessToken(TOKEN_ALL_ACCESS) on the current process.
  virtual SysError open_process_token(Handle& token) = 0;
  // GetTokenInformation(TokenGroups) without a buffer: the size it asks for
  // (0 when the query failed), and the last error code.
  virtual std::uint32_t query_token_groups_size(Handle token, SysError& error) = 0;
  // GetTokenInformation(TokenGroups) into a zeroed buffer of `size` bytes,
  // kept by the system until the next read; the groups' SIDs point into it.
  virtual SysError read_token_groups(Handle token, std::uint32_t size, std::vector<TokenGroup>& groups) = 0;
  // AllocateAndInitializeSid for S-1-5-32-544.
  virtual SysError allocate_admin_sid(Handle& sid) = 0;
  virtual bool equal_sid(Handle a, Handle b) = 0;
  // CreateRestrictedToken(DISABLE_MAX_PRIVILEGE) disabling `disabled_sids`.
  virtual SysError create_restricted_token(Handle token, const std::vector<Handle>& disabled_sids,
                                           Handle& restricted) = 0;
  // DuplicateTokenEx(TOKEN_ALL_ACCESS, SecurityImpersonation, TokenPrimary).
  virtual SysError duplicate_token(Handle token, Handle& duplicate) = 0;
  // AllocateAndInitializeSid for S-1-16-4096.
  virtual SysError allocate_low_sid(Handle& sid) = 0;
  // SetTokenInformation(TokenIntegrityLevel) with `sid` as the label.
  virtual SysError set_token_integrity(Handle token, Handle sid) = 0;
  virtual void free_sid(Handle sid) = 0;

  // GetFileAttributesW.
  virtual SysError file_attributes(const std::u16string& path, std::uint32_t& attributes) = 0;
  // SetEntriesInAclW with one entry granting write (mask 4) to `sid`,
  // inherited by folders and files.
  virtual SysError set_entries_in_acl(Handle sid, Handle& acl) = 0;
  // SetNamedSecurityInfoW on a file object, LABEL_SECURITY_INFORMATION only.
  virtual SysError set_named_security_label(const std::u16string& path, Handle acl) = 0;
  virtual void free_acl(Handle acl) = 0;

  // CreateProcessAsUserW / CreateProcessW with the launcher's standard
  // handles, handles inherited, CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED,
  // the launcher's environment and directory.
  virtual SysError create_process_as_user(Handle token, std::u16string& command_line,
                                          CreatedProcess& created) = 0;
  virtual SysError create_process(std::u16string& command_line, CreatedProcess& created) = 0;

  // CreateJobObjectW without name or attributes.
  virtual SysError create_job_object(Handle& job) = 0;
  // JobObjectExtendedLimitInformation: active-process limit and kill on
  // close.
  virtual SysError set_job_extended_limit(Handle job, std::uint32_t max_processes) = 0;
  // JobObjectBasicUIRestrictions: desktop, global atoms, display settings,
  // system parameters, reading the clipboard.
  virtual SysError set_job_ui_restrictions(Handle job) = 0;
  virtual SysError assign_process_to_job(Handle job, Handle process) = 0;

  virtual SysError resume_thread(Handle thread) = 0;
  // WaitForSingleObject; kInfiniteWait waits without limit.
  virtual WaitOutcome wait_for_process(Handle process, std::uint32_t milliseconds) = 0;
  virtual SysError exit_code_process(Handle process, std::uint32_t& code) = 0;
  virtual SysError terminate_process(Handle process, std::uint32_t exit_code) = 0;
  virtual void close_handle(Handle handle) = 0;
};

// Runs the launcher over the arguments after the program name and returns
// its exit status: the child's exit code when it ran to its end, else 1.
// Every handle it made is closed exactly once before it returns.
std::uint32_t launcher_main(const std::vector<std::u16string>& args, LauncherSystem& system);

// Splits a ZEMRA_WRITABLE_DIRS value at ";", keeping pieces as they are and
// dropping empty ones.
std::vector<std::u16string> split_writable_dirs(std::u16string_view value);

}  // namespace torvik::lowgate
