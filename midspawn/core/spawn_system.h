#pragma once

// The calls that Medium-integrity creation makes of Windows, one method per
// call. Each answers 0 on success or the system's error code. Handles are
// opaque numbers; 0 and -1 mean none. The Win32 implementation is the only
// real one; tests drive the creation steps with a recording fake.

#include <cstdint>
#include <optional>
#include <string>

namespace torvik::midspawn {

using SysHandle = std::intptr_t;
using SysError = std::uint32_t;

struct SpawnedProcess {
  SysHandle process = 0;
  SysHandle thread = 0;
  std::uint32_t pid = 0;
};

class SpawnSystem {
 public:
  virtual ~SpawnSystem() = default;

  // CreatePipe with inheritable ends and the default buffer size.
  virtual SysError create_pipe(SysHandle& read, SysHandle& write) = 0;
  // SetHandleInformation clearing HANDLE_FLAG_INHERIT.
  virtual SysError clear_inherit(SysHandle handle) = 0;
  // OpenProcessToken(TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY).
  virtual SysError open_process_token(SysHandle& token) = 0;
  // DuplicateTokenEx(MAXIMUM_ALLOWED, SecurityImpersonation, TokenPrimary).
  virtual SysError duplicate_token(SysHandle token, SysHandle& duplicate) = 0;
  // AllocateAndInitializeSid for S-1-16-8192.
  virtual SysError allocate_medium_sid(SysHandle& sid) = 0;
  // SetTokenInformation(TokenIntegrityLevel) with the SID as the label.
  virtual SysError set_token_integrity(SysHandle token, SysHandle sid) = 0;
  virtual void free_sid(SysHandle sid) = 0;
  // CreateProcessAsUserW with handles inherited, CREATE_NO_WINDOW |
  // CREATE_UNICODE_ENVIRONMENT, no standard input and the given output
  // handles. `command_line` is writable, as the call requires.
  virtual SysError create_process_as_user(SysHandle token, std::u16string& command_line,
                                          const std::optional<std::u16string>& environment_block,
                                          const std::optional<std::u16string>& cwd, SysHandle std_output,
                                          SysHandle std_error, SpawnedProcess& spawned) = 0;
  virtual void close_handle(SysHandle handle) = 0;
};

}  // namespace torvik::midspawn
