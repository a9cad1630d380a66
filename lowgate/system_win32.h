#pragma once

// LauncherSystem made of Win32 calls; the only Windows implementation.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher.h"

namespace torvik::lowgate {

class Win32LauncherSystem final : public LauncherSystem {
 public:
  using ErrorWriter = std::function<void(const std::u16string&)>;
  // `write` puts a message on standard error (main.cpp's wide print).
  explicit Win32LauncherSystem(ErrorWriter write) : write_(std::move(write)) {}

  void write_error(const std::u16string& text) override;
  std::optional<std::u16string> environment_variable(std::u16string_view name) override;
  SysError open_process_token(Handle& token) override;
  std::uint32_t query_token_groups_size(Handle token, SysError& error) override;
  SysError read_token_groups(Handle token, std::uint32_t size, std::vector<TokenGroup>& groups) override;
  SysError allocate_admin_sid(Handle& sid) override;
  bool equal_sid(Handle a, Handle b) override;
  SysError create_restricted_token(Handle token, const std::vector<Handle>& disabled_sids,
                                   Handle& restricted) override;
  SysError duplicate_token(Handle token, Handle& duplicate) override;
  SysError allocate_low_sid(Handle& sid) override;
  SysError set_token_integrity(Handle token, Handle sid) override;
  void free_sid(Handle sid) override;
  SysError file_attributes(const std::u16string& path, std::uint32_t& attributes) override;
  SysError set_entries_in_acl(Handle sid, Handle& acl) override;
  SysError set_named_security_label(const std::u16string& path, Handle acl) override;
  void free_acl(Handle acl) override;
  SysError create_process_as_user(Handle token, std::u16string& command_line,
                                  CreatedProcess& created) override;
  SysError create_process(std::u16string& command_line, CreatedProcess& created) override;
  SysError create_job_object(Handle& job) override;
  SysError set_job_extended_limit(Handle job, std::uint32_t max_processes) override;
  SysError set_job_ui_restrictions(Handle job) override;
  SysError assign_process_to_job(Handle job, Handle process) override;
  SysError resume_thread(Handle thread) override;
  WaitOutcome wait_for_process(Handle process, std::uint32_t milliseconds) override;
  SysError exit_code_process(Handle process, std::uint32_t& code) override;
  SysError terminate_process(Handle process, std::uint32_t exit_code) override;
  void close_handle(Handle handle) override;

 private:
  ErrorWriter write_;
  std::vector<unsigned char> groups_buffer_;  // the last token groups read
};

}  // namespace torvik::lowgate
