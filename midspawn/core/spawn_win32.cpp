// Medium-integrity creation on Windows: the SpawnSystem calls made with
// Win32, and the entry point that runs the creation steps over them.

#include <windows.h>

#include <string>

#include "spawn.h"
#include "spawn_steps.h"
#include "spawn_system.h"

namespace torvik::midspawn {
namespace {

HANDLE as_handle(SysHandle handle) { return reinterpret_cast<HANDLE>(handle); }
SysHandle as_number(HANDLE handle) { return reinterpret_cast<SysHandle>(handle); }

std::wstring to_wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

class Win32SpawnSystem final : public SpawnSystem {
 public:
  SysError create_pipe(SysHandle& read, SysHandle& write) override {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
    attributes.lpSecurityDescriptor = nullptr;
    attributes.bInheritHandle = TRUE;
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!CreatePipe(&r, &w, &attributes, 0)) return GetLastError();
    read = as_number(r);
    write = as_number(w);
    return 0;
  }

  SysError clear_inherit(SysHandle handle) override {
    return SetHandleInformation(as_handle(handle), HANDLE_FLAG_INHERIT, 0) ? 0 : GetLastError();
  }

  SysError open_process_token(SysHandle& token) override {
    HANDLE h = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, &h)) {
      return GetLastError();
    }
    token = as_number(h);
    return 0;
  }

  SysError duplicate_token(SysHandle token, SysHandle& duplicate) override {
    HANDLE h = nullptr;
    if (!DuplicateTokenEx(as_handle(token), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary,
                          &h)) {
      return GetLastError();
    }
    duplicate = as_number(h);
    return 0;
  }

  SysError allocate_medium_sid(SysHandle& sid) override {
    SID_IDENTIFIER_AUTHORITY authority = SECURITY_MANDATORY_LABEL_AUTHORITY;
    PSID p = nullptr;
    if (!AllocateAndInitializeSid(&authority, 1, SECURITY_MANDATORY_MEDIUM_RID, 0, 0, 0, 0, 0, 0, 0, &p)) {
      return GetLastError();
    }
    sid = reinterpret_cast<SysHandle>(p);
    return 0;
  }

  SysError set_token_integrity(SysHandle token, SysHandle sid) override {
    TOKEN_MANDATORY_LABEL label{};
    label.Label.Attributes = SE_GROUP_INTEGRITY;
    label.Label.Sid = reinterpret_cast<PSID>(sid);
    const DWORD size = sizeof(TOKEN_MANDATORY_LABEL) + GetLengthSid(label.Label.Sid);
    // The code is taken here, before the caller frees the SID.
    return SetTokenInformation(as_handle(token), TokenIntegrityLevel, &label, size) ? 0 : GetLastError();
  }

  void free_sid(SysHandle sid) override { FreeSid(reinterpret_cast<PSID>(sid)); }

  SysError create_process_as_user(SysHandle token, std::u16string& command_line,
                                  const std::optional<std::u16string>& environment_block,
                                  const std::optional<std::u16string>& cwd, SysHandle std_output,
                                  SysHandle std_error, SpawnedProcess& spawned) override {
    STARTUPINFOW startup{};
    startup.cb = sizeof(STARTUPINFOW);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = as_handle(std_output);
    startup.hStdError = as_handle(std_error);
    std::wstring line = to_wide(command_line);
    std::wstring block = environment_block ? to_wide(*environment_block) : std::wstring();
    std::wstring directory = cwd ? to_wide(*cwd) : std::wstring();
    PROCESS_INFORMATION info{};
    if (!CreateProcessAsUserW(as_handle(token), nullptr, line.data(), nullptr, nullptr, TRUE,
                              CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                              environment_block ? block.data() : nullptr, cwd ? directory.c_str() : nullptr,
                              &startup, &info)) {
      return GetLastError();
    }
    spawned.process = as_number(info.hProcess);
    spawned.thread = as_number(info.hThread);
    spawned.pid = info.dwProcessId;
    return 0;
  }

  void close_handle(SysHandle handle) override { CloseHandle(as_handle(handle)); }
};

}  // namespace

MediumSpawnResult create_medium_il_process(const MediumSpawnRequest& request) {
  Win32SpawnSystem system;
  return run_medium_spawn(system, request);
}

}  // namespace torvik::midspawn
