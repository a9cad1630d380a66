// The launcher's Windows calls.

#include "system_win32.h"

#include <aclapi.h>

#include <string>
#include <vector>

namespace torvik::lowgate {
namespace {

HANDLE as_handle(Handle handle) { return reinterpret_cast<HANDLE>(handle); }
Handle as_number(const void* pointer) { return reinterpret_cast<Handle>(pointer); }
PSID as_sid(Handle sid) { return reinterpret_cast<PSID>(sid); }

std::wstring to_wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

SysError create_child(HANDLE token, std::u16string& command_line, CreatedProcess& created) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::wstring line = to_wide(command_line);
  PROCESS_INFORMATION info{};
  const DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED;
  const BOOL made = token != nullptr ? CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr,
                                                            TRUE, flags, nullptr, nullptr, &startup, &info)
                                     : CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags,
                                                      nullptr, nullptr, &startup, &info);
  if (!made) return GetLastError();
  created.process = as_number(info.hProcess);
  created.thread = as_number(info.hThread);
  created.pid = info.dwProcessId;
  return 0;
}

}  // namespace

void Win32LauncherSystem::write_error(const std::u16string& text) { write_(text); }

std::optional<std::u16string> Win32LauncherSystem::environment_variable(std::u16string_view name) {
  const std::wstring wide_name = to_wide(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    SetLastError(0);
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), buffer.size());
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::u16string();
    }
    if (length < buffer.size()) return std::u16string(buffer.data(), buffer.data() + length);
    buffer.resize(length);
  }
}

SysError Win32LauncherSystem::open_process_token(Handle& token) {
  HANDLE h = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &h)) return GetLastError();
  token = as_number(h);
  return 0;
}

std::uint32_t Win32LauncherSystem::query_token_groups_size(Handle token, SysError& error) {
  DWORD size = 0;
  GetTokenInformation(as_handle(token), TokenGroups, nullptr, 0, &size);
  error = GetLastError();
  return size;
}

SysError Win32LauncherSystem::read_token_groups(Handle token, std::uint32_t size,
                                                std::vector<TokenGroup>& groups) {
  groups_buffer_.assign(size, 0);
  DWORD returned = 0;
  if (!GetTokenInformation(as_handle(token), TokenGroups, groups_buffer_.data(), size, &returned)) {
    return GetLastError();
  }
  const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups_buffer_.data());
  groups.clear();
  for (DWORD i = 0; i < list->GroupCount; ++i) {
    groups.push_back(TokenGroup{as_number(list->Groups[i].Sid), list->Groups[i].Attributes});
  }
  return 0;
}

SysError Win32LauncherSystem::allocate_admin_sid(Handle& sid) {
  SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
  PSID p = nullptr;
  if (!AllocateAndInitializeSid(&authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0,
                                0, 0, 0, &p)) {
    return GetLastError();
  }
  sid = as_number(p);
  return 0;
}

bool Win32LauncherSystem::equal_sid(Handle a, Handle b) { return EqualSid(as_sid(a), as_sid(b)) != FALSE; }

SysError Win32LauncherSystem::create_restricted_token(Handle token, const std::vector<Handle>& disabled_sids,
                                                      Handle& restricted) {
  std::vector<SID_AND_ATTRIBUTES> disabled;
  for (Handle sid : disabled_sids) disabled.push_back(SID_AND_ATTRIBUTES{as_sid(sid), 0});
  HANDLE h = nullptr;
  if (!CreateRestrictedToken(as_handle(token), DISABLE_MAX_PRIVILEGE, static_cast<DWORD>(disabled.size()),
                             disabled.empty() ? nullptr : disabled.data(), 0, nullptr, 0, nullptr, &h)) {
    return GetLastError();
  }
  restricted = as_number(h);
  return 0;
}

SysError Win32LauncherSystem::duplicate_token(Handle token, Handle& duplicate) {
  HANDLE h = nullptr;
  if (!DuplicateTokenEx(as_handle(token), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary,
                        &h)) {
    return GetLastError();
  }
  duplicate = as_number(h);
  return 0;
}

SysError Win32LauncherSystem::allocate_low_sid(Handle& sid) {
  SID_IDENTIFIER_AUTHORITY authority = SECURITY_MANDATORY_LABEL_AUTHORITY;
  PSID p = nullptr;
  if (!AllocateAndInitializeSid(&authority, 1, SECURITY_MANDATORY_LOW_RID, 0, 0, 0, 0, 0, 0, 0, &p)) {
    return GetLastError();
  }
  sid = as_number(p);
  return 0;
}

SysError Win32LauncherSystem::set_token_integrity(Handle token, Handle sid) {
  TOKEN_MANDATORY_LABEL label{};
  label.Label.Attributes = SE_GROUP_INTEGRITY;
  label.Label.Sid = as_sid(sid);
  const DWORD size = sizeof(TOKEN_MANDATORY_LABEL) + GetLengthSid(label.Label.Sid);
  return SetTokenInformation(as_handle(token), TokenIntegrityLevel, &label, size) ? 0 : GetLastError();
}

void Win32LauncherSystem::free_sid(Handle sid) { FreeSid(as_sid(sid)); }

SysError Win32LauncherSystem::file_attributes(const std::u16string& path, std::uint32_t& attributes) {
  const std::wstring wide = to_wide(path);
  const DWORD found = GetFileAttributesW(wide.c_str());
  if (found == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error != 0 ? error : ERROR_FILE_NOT_FOUND;
  }
  attributes = found;
  return 0;
}

SysError Win32LauncherSystem::set_entries_in_acl(Handle sid, Handle& acl) {
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = 4;
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(as_sid(sid));
  PACL made = nullptr;
  const DWORD result = SetEntriesInAclW(1, &access, nullptr, &made);
  if (result != ERROR_SUCCESS) return result;
  acl = as_number(made);
  return 0;
}

SysError Win32LauncherSystem::set_named_security_label(const std::u16string& path, Handle acl) {
  std::wstring wide = to_wide(path);
  return SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr,
                               nullptr, reinterpret_cast<PACL>(acl));
}

void Win32LauncherSystem::free_acl(Handle acl) {
  if (acl != 0) LocalFree(reinterpret_cast<HLOCAL>(acl));
}

SysError Win32LauncherSystem::create_process_as_user(Handle token, std::u16string& command_line,
                                                     CreatedProcess& created) {
  return create_child(as_handle(token), command_line, created);
}

SysError Win32LauncherSystem::create_process(std::u16string& command_line, CreatedProcess& created) {
  return create_child(nullptr, command_line, created);
}

SysError Win32LauncherSystem::create_job_object(Handle& job) {
  HANDLE h = CreateJobObjectW(nullptr, nullptr);
  if (h == nullptr) return GetLastError();
  job = as_number(h);
  return 0;
}

SysError Win32LauncherSystem::set_job_extended_limit(Handle job, std::uint32_t max_processes) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_ACTIVE_PROCESS | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  limits.BasicLimitInformation.ActiveProcessLimit = max_processes;
  return SetInformationJobObject(as_handle(job), JobObjectExtendedLimitInformation, &limits, sizeof(limits))
             ? 0
             : GetLastError();
}

SysError Win32LauncherSystem::set_job_ui_restrictions(Handle job) {
  JOBOBJECT_BASIC_UI_RESTRICTIONS ui{};
  ui.UIRestrictionsClass = JOB_OBJECT_UILIMIT_DESKTOP | JOB_OBJECT_UILIMIT_GLOBALATOMS |
                           JOB_OBJECT_UILIMIT_DISPLAYSETTINGS | JOB_OBJECT_UILIMIT_SYSTEMPARAMETERS |
                           JOB_OBJECT_UILIMIT_READCLIPBOARD;
  return SetInformationJobObject(as_handle(job), JobObjectBasicUIRestrictions, &ui, sizeof(ui))
             ? 0
             : GetLastError();
}

SysError Win32LauncherSystem::assign_process_to_job(Handle job, Handle process) {
  return AssignProcessToJobObject(as_handle(job), as_handle(process)) ? 0 : GetLastError();
}

SysError Win32LauncherSystem::resume_thread(Handle thread) {
  return ResumeThread(as_handle(thread)) != static_cast<DWORD>(-1) ? 0 : GetLastError();
}

WaitOutcome Win32LauncherSystem::wait_for_process(Handle process, std::uint32_t milliseconds) {
  const DWORD result = WaitForSingleObject(as_handle(process), milliseconds);
  if (result == WAIT_OBJECT_0) return WaitOutcome{WaitOutcome::Kind::Ended, 0};
  if (result == WAIT_TIMEOUT) return WaitOutcome{WaitOutcome::Kind::TimedOut, 0};
  return WaitOutcome{WaitOutcome::Kind::Failed, GetLastError()};
}

SysError Win32LauncherSystem::exit_code_process(Handle process, std::uint32_t& code) {
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(as_handle(process), &exit_code)) return GetLastError();
  code = exit_code;
  return 0;
}

SysError Win32LauncherSystem::terminate_process(Handle process, std::uint32_t exit_code) {
  return TerminateProcess(as_handle(process), exit_code) ? 0 : GetLastError();
}

void Win32LauncherSystem::close_handle(Handle handle) { CloseHandle(as_handle(handle)); }

}  // namespace torvik::lowgate
