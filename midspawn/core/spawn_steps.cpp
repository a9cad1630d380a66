#include "spawn_steps.h"

#include <string>
#include <string_view>
#include <utility>

#include "command_line.h"
#include "environment_block.h"
#include "win32_error.h"

namespace torvik::midspawn {
namespace {

bool is_handle(SysHandle handle) { return handle != 0 && handle != -1; }

// One handle, closed when the owner goes unless released.
class OwnedHandle {
 public:
  explicit OwnedHandle(SpawnSystem& system) : system_(system) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  SysHandle& out() { return handle_; }
  SysHandle get() const { return handle_; }
  SysHandle release() { return std::exchange(handle_, 0); }
  void reset() {
    if (is_handle(handle_)) system_.close_handle(handle_);
    handle_ = 0;
  }

 private:
  SpawnSystem& system_;
  SysHandle handle_ = 0;
};

// A SID from AllocateAndInitializeSid, freed when the owner goes.
class OwnedSid {
 public:
  explicit OwnedSid(SpawnSystem& system) : system_(system) {}
  ~OwnedSid() {
    if (is_handle(sid_)) system_.free_sid(sid_);
  }
  OwnedSid(const OwnedSid&) = delete;
  OwnedSid& operator=(const OwnedSid&) = delete;

  SysHandle& out() { return sid_; }
  SysHandle get() const { return sid_; }

 private:
  SpawnSystem& system_;
  SysHandle sid_ = 0;
};

// The two ends of one pipe. Closing closes each end that is neither null
// nor invalid and clears it; storing a new pair closes the old ends first.
struct PipePair {
  explicit PipePair(SpawnSystem& system) : system(&system) {}
  ~PipePair() { close(); }
  PipePair(const PipePair&) = delete;
  PipePair& operator=(PipePair&& other) noexcept {
    if (this != &other) {
      close();
      system = other.system;
      read = std::exchange(other.read, 0);
      write = std::exchange(other.write, 0);
    }
    return *this;
  }

  void close() {
    close_end(read);
    close_end(write);
  }
  void close_end(SysHandle& end) {
    if (is_handle(end)) system->close_handle(end);
    end = 0;
  }

  SpawnSystem* system;
  SysHandle read = 0;
  SysHandle write = 0;
};

// CreatePipe, then the read end made non-inheritable so that only the write
// end reaches the child. Empty on success, else the error text.
std::string create_output_pipe(SpawnSystem& system, PipePair& pair) {
  PipePair fresh(system);
  SysError error = system.create_pipe(fresh.read, fresh.write);
  if (error == 0) error = system.clear_inherit(fresh.read);
  if (error != 0) return format_win32_error("CreatePipe(output)", static_cast<std::int32_t>(error));
  pair = std::move(fresh);
  return {};
}

// Labels `token` Medium (S-1-16-8192); nothing else in it changes. Empty on
// success, else the error text.
std::string set_medium_integrity(SpawnSystem& system, SysHandle token) {
  OwnedSid medium(system);
  if (SysError code = system.allocate_medium_sid(medium.out())) {
    medium.out() = 0;
    return format_win32_error("AllocateAndInitializeSid", static_cast<std::int32_t>(code));
  }
  if (SysError code = system.set_token_integrity(token, medium.get())) {
    return format_win32_error("SetTokenInformation(Medium IL)", static_cast<std::int32_t>(code));
  }
  return {};
}

MediumSpawnResult failure(std::string message) {
  MediumSpawnResult result;
  result.message = std::move(message);
  return result;
}

MediumSpawnResult failure(std::string_view operation, SysError code) {
  return failure(format_win32_error(operation, static_cast<std::int32_t>(code)));
}

}  // namespace

MediumSpawnResult run_medium_spawn(SpawnSystem& system, const MediumSpawnRequest& request) {
  PipePair output(system);
  PipePair error(system);
  if (std::string text = create_output_pipe(system, output); !text.empty()) return failure(std::move(text));
  if (std::string text = create_output_pipe(system, error); !text.empty()) return failure(std::move(text));

  OwnedHandle token(system);
  if (SysError code = system.open_process_token(token.out())) return failure("OpenProcessToken", code);
  OwnedHandle duplicate(system);
  if (SysError code = system.duplicate_token(token.get(), duplicate.out())) {
    return failure("DuplicateTokenEx", code);
  }
  if (std::string text = set_medium_integrity(system, duplicate.get()); !text.empty()) {
    return failure(std::move(text));
  }

  std::u16string command_line = build_command_line(request.command, request.args);
  std::optional<std::u16string> environment;
  if (!request.env.empty()) environment = build_environment_block(request.env);
  std::optional<std::u16string> cwd;
  if (!request.cwd.empty()) cwd = request.cwd;

  SpawnedProcess spawned;
  if (SysError code = system.create_process_as_user(duplicate.get(), command_line, environment, cwd,
                                                    output.write, error.write, spawned)) {
    return failure("CreateProcessAsUserW", code);
  }
  // The child holds its own copies of the write ends: closing ours lets the
  // read ends reach their end once the child and its heirs are done.
  output.close_end(output.write);
  error.close_end(error.write);
  if (is_handle(spawned.thread)) system.close_handle(spawned.thread);

  MediumSpawnResult result;
  result.ok = true;
  result.pid = spawned.pid;
  result.process = spawned.process;
  result.stdout_read = std::exchange(output.read, 0);
  result.stderr_read = std::exchange(error.read, 0);
  return result;
}

}  // namespace torvik::midspawn
