#include "launcher.h"

#include <algorithm>
#include <utility>

#include "options.h"

namespace torvik::lowgate {
namespace {

constexpr std::uint32_t kGroupsSkipped = 0xC0000000 | 0x20 | 0x10;  // logon id, integrity, deny-only
// Longest single wait that is not the infinite one.
constexpr std::uint64_t kLongestWaitStep = 0xFFFFFFFE;

std::u16string number(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

// A handle closed once, when its owner goes.
class Owned {
 public:
  explicit Owned(LauncherSystem& system) : system_(system) {}
  ~Owned() { reset(); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  Handle& out() { return handle_; }
  Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ != 0; }
  void reset() {
    if (handle_ != 0) system_.close_handle(handle_);
    handle_ = 0;
  }

 private:
  LauncherSystem& system_;
  Handle handle_ = 0;
};

class OwnedSid {
 public:
  explicit OwnedSid(LauncherSystem& system) : system_(system) {}
  ~OwnedSid() {
    if (sid_ != 0) system_.free_sid(sid_);
  }
  OwnedSid(const OwnedSid&) = delete;
  OwnedSid& operator=(const OwnedSid&) = delete;

  Handle& out() { return sid_; }
  Handle get() const { return sid_; }

 private:
  LauncherSystem& system_;
  Handle sid_ = 0;
};

class Launcher {
 public:
  Launcher(LauncherSystem& system, const LauncherOptions& options) : system_(system), options_(options) {}

  std::uint32_t run();

 private:
  void say(std::u16string line) {
    line.push_back(u'\n');
    system_.write_error(line);
  }
  bool make_restricted_token(Handle token, Owned& restricted);
  bool set_low_integrity(Handle token);
  bool grant_low_integrity_write(const std::u16string& dir);
  bool put_into_job(Owned& job, Handle process);
  std::uint32_t wait_for_child(Handle process);

  LauncherSystem& system_;
  const LauncherOptions& options_;
};

bool Launcher::make_restricted_token(Handle token, Owned& restricted) {
  SysError error = 0;
  const std::uint32_t size = system_.query_token_groups_size(token, error);
  if (size == 0) {
    say(u"[lowgate] GetTokenInformation(TokenGroups) size query failed: " + number(error));
    return false;
  }
  std::vector<TokenGroup> groups;
  if (SysError read = system_.read_token_groups(token, size, groups)) {
    say(u"[lowgate] GetTokenInformation(TokenGroups) failed: " + number(read));
    return false;
  }
  // Without the admin group's SID the token is still made, disabling none.
  OwnedSid admin(system_);
  std::vector<Handle> disabled;
  if (system_.allocate_admin_sid(admin.out()) != 0) admin.out() = 0;
  if (admin.get() != 0) {
    for (const auto& group : groups) {
      if ((group.attributes & kGroupsSkipped) == 0 && system_.equal_sid(group.sid, admin.get())) {
        disabled.push_back(group.sid);
      }
    }
  }
  if (SysError made = system_.create_restricted_token(token, disabled, restricted.out())) {
    restricted.out() = 0;
    say(u"[lowgate] CreateRestrictedToken failed: " + number(made));
    return false;
  }
  return true;
}

bool Launcher::set_low_integrity(Handle token) {
  OwnedSid low(system_);
  if (SysError error = system_.allocate_low_sid(low.out())) {
    low.out() = 0;
    say(u"[lowgate] AllocateAndInitializeSid failed: " + number(error));
    return false;
  }
  if (SysError error = system_.set_token_integrity(token, low.get())) {
    say(u"[lowgate] SetTokenInformation(TokenIntegrityLevel) failed: " + number(error));
    return false;
  }
  return true;
}

bool Launcher::grant_low_integrity_write(const std::u16string& dir) {
  if (dir.empty()) return false;
  std::uint32_t attributes = 0;
  if (system_.file_attributes(dir, attributes) != 0) {
    if (options_.verbose) say(u"[lowgate] GrantLowIntegrityWrite: directory does not exist: " + dir);
    return false;
  }
  if ((attributes & kFileAttributeDirectory) == 0) {
    say(u"[lowgate] GrantLowIntegrityWrite: not a directory: " + dir);
    return false;
  }
  OwnedSid low(system_);
  if (SysError error = system_.allocate_low_sid(low.out())) {
    low.out() = 0;
    say(u"[lowgate] AllocateAndInitializeSid failed for Low IL: " + number(error));
    return false;
  }
  Handle acl = 0;
  if (SysError error = system_.set_entries_in_acl(low.get(), acl)) {
    say(u"[lowgate] SetEntriesInAcl failed: " + number(error));
    return false;
  }
  const SysError applied = system_.set_named_security_label(dir, acl);
  system_.free_acl(acl);
  if (applied != 0) {
    say(u"[lowgate] SetNamedSecurityInfo failed for '" + dir + u"': " + number(applied));
    return false;
  }
  if (options_.verbose) say(u"[lowgate] Granted Low IL write to: " + dir);
  return true;
}

// Any failure here ends the run: a job that was asked for either holds the
// child or the child never runs.
bool Launcher::put_into_job(Owned& job, Handle process) {
  if (SysError error = system_.create_job_object(job.out())) {
    job.out() = 0;
    say(u"[lowgate] CreateJobObject failed: " + number(error));
    return false;
  }
  if (SysError error = system_.set_job_extended_limit(job.get(), options_.max_processes)) {
    say(u"[lowgate] SetInformationJobObject(ExtendedLimit) failed: " + number(error));
    return false;
  }
  if (SysError error = system_.set_job_ui_restrictions(job.get())) {
    say(u"[lowgate] SetInformationJobObject(UIRestrictions) failed: " + number(error));
    return false;
  }
  if (SysError error = system_.assign_process_to_job(job.get(), process)) {
    say(u"[lowgate] AssignProcessToJobObject failed: " + number(error));
    return false;
  }
  if (options_.verbose) {
    say(u"[lowgate] Assigned process to Job Object (maxProc=" + number(options_.max_processes) + u")");
  }
  return true;
}

// The time limit is counted in 64-bit milliseconds and waited for in steps
// below the infinite wait, so that long limits do not wrap.
std::uint32_t Launcher::wait_for_child(Handle process) {
  std::uint32_t status = 1;
  std::uint64_t remaining = static_cast<std::uint64_t>(options_.timeout_seconds) * 1000;
  for (;;) {
    const std::uint32_t step = options_.timeout_seconds == 0
                                   ? kInfiniteWait
                                   : static_cast<std::uint32_t>(std::min(remaining, kLongestWaitStep));
    const WaitOutcome outcome = system_.wait_for_process(process, step);
    if (outcome.kind == WaitOutcome::Kind::TimedOut) {
      if (options_.timeout_seconds == 0) continue;
      remaining -= step;
      if (remaining > 0) continue;
      say(u"[lowgate] Child process timed out after " + number(options_.timeout_seconds) +
          u" seconds, terminating");
      (void)system_.terminate_process(process, 1);
      return status;
    }
    if (outcome.kind == WaitOutcome::Kind::Failed) {
      say(u"[lowgate] WaitForSingleObject failed: " + number(outcome.error));
      return status;
    }
    std::uint32_t code = 0;
    if (system_.exit_code_process(process, code) == 0) status = code;
    if (options_.verbose) say(u"[lowgate] Child process exited with code " + number(status));
    return status;
  }
}

std::uint32_t Launcher::run() {
  if (options_.verbose) {
    say(u"[lowgate] Command: " + options_.command_line);
    say(u"[lowgate] Options: lowIL=" + number(options_.low_il) + u" restrictedToken=" +
        number(options_.restricted_token) + u" jobObject=" + number(options_.job_object) + u" maxProc=" +
        number(options_.max_processes) + u" timeout=" + number(options_.timeout_seconds));
    say(u"[lowgate] Writable dirs: " + number(options_.writable_dirs.size()));
  }

  // Declared in the reverse of the closing order: process, job, tokens.
  Owned process_token(system_);
  Owned restricted(system_);
  Owned duplicate(system_);
  Owned job(system_);
  Owned process(system_);
  Owned thread(system_);

  if (SysError error = system_.open_process_token(process_token.out())) {
    process_token.out() = 0;
    say(u"[lowgate] OpenProcessToken failed: " + number(error));
    return 1;
  }
  Handle child_token = process_token.get();

  if (options_.restricted_token) {
    if (!make_restricted_token(process_token.get(), restricted)) {
      say(u"[lowgate] Failed to create restricted token");
      return 1;
    }
    child_token = restricted.get();
    if (options_.verbose) {
      say(u"[lowgate] Created restricted token (admin SIDs deny-only, privileges stripped)");
    }
  }

  if (options_.low_il) {
    if (!restricted) {
      if (SysError error = system_.duplicate_token(process_token.get(), duplicate.out())) {
        duplicate.out() = 0;
        say(u"[lowgate] DuplicateTokenEx failed: " + number(error));
        return 1;
      }
      child_token = duplicate.get();
    }
    if (!set_low_integrity(child_token)) {
      say(u"[lowgate] Failed to set Low IL");
      return 1;
    }
    if (options_.verbose) say(u"[lowgate] Set token to Low Integrity Level");
  }

  for (const auto& dir : options_.writable_dirs) {
    if (!grant_low_integrity_write(dir)) say(u"[lowgate] Warning: Failed to grant Low IL write to: " + dir);
  }
  if (auto dirs = system_.environment_variable(u"ZEMRA_WRITABLE_DIRS"); dirs && !dirs->empty()) {
    for (const auto& dir : split_writable_dirs(*dirs)) (void)grant_low_integrity_write(dir);
  }

  std::u16string command_line = options_.command_line;
  CreatedProcess created;
  if (SysError error = system_.create_process_as_user(child_token, command_line, created)) {
    say(u"[lowgate] CreateProcessAsUser failed: " + number(error));
    if (error == kErrorPrivilegeNotHeld) {
      say(u"[lowgate] Hint: SeAssignPrimaryTokenPrivilege required. Try running without --restricted-token.");
    }
    // A reduced token that cannot start the child is never traded for the
    // launcher's own rights.
    if (options_.restricted_token || options_.low_il) return 1;
    say(u"[lowgate] Falling back to CreateProcessW (no privilege reduction)");
    command_line = options_.command_line;
    created = CreatedProcess{};
    if (SysError fallback = system_.create_process(command_line, created)) {
      say(u"[lowgate] CreateProcessW also failed: " + number(fallback));
      return 1;
    }
  }
  process.out() = created.process;
  thread.out() = created.thread;

  if (options_.job_object && !put_into_job(job, process.get())) {
    // The child is still suspended and has run no code.
    (void)system_.terminate_process(process.get(), 1);
    return 1;
  }

  (void)system_.resume_thread(thread.get());
  thread.reset();
  if (options_.verbose) say(u"[lowgate] Child process started (PID=" + number(created.pid) + u")");

  return wait_for_child(process.get());
}

}  // namespace

std::vector<std::u16string> split_writable_dirs(std::u16string_view value) {
  std::vector<std::u16string> dirs;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(u';', start);
    if (end == std::u16string_view::npos) end = value.size();
    if (end > start) dirs.emplace_back(value.substr(start, end - start));
    start = end + 1;
  }
  return dirs;
}

std::uint32_t launcher_main(const std::vector<std::u16string>& args, LauncherSystem& system) {
  ParseOutcome parsed = parse_launcher_options(args);
  if (!parsed.messages.empty()) system.write_error(parsed.messages);
  if (!parsed.options) return 1;
  Launcher launcher(system, *parsed.options);
  return launcher.run();
}

}  // namespace torvik::lowgate
