#include "spawn_steps.h"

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
// end reaches the child.
SysError create_output_pipe(SpawnSystem& system, PipePair& pair) {
  PipePair fresh(system);
  if (SysError error = system.create_pipe(fresh.read, fresh.write)) return error;
  if (SysError error = system.clear_inherit(fresh.read)) return error;
  pair = std::move(fresh);
  return 0;
}

MediumSpawnResult failure(std::string_view operation, SysError code) {
  MediumSpawnResult result;
  result.message = format_win32_error(operation, static_cast<std::int32_t>(code));
  return result;
}

}  // namespace

MediumSpawnResult run_medium_spawn(SpawnSystem& system, const MediumSpawnRequest& request) {
  PipePair output(system);
  PipePair error(system);
  if (SysError code = create_output_pipe(system, output)) return failure("CreatePipe(output)", code);
  if (SysError code = create_output_pipe(system, error)) return failure("CreatePipe(output)", code);

  OwnedHandle token(system);
  if (SysError code = system.open_process_token(token.out())) return failure("OpenProcessToken", code);
  OwnedHandle duplicate(system);
  if (SysError code = system.duplicate_token(token.get(), duplicate.out())) {
    return failure("DuplicateTokenEx", code);
  }
  {
    OwnedSid medium(system);
    if (SysError code = system.allocate_medium_sid(medium.out())) {
      return failure("AllocateAndInitializeSid", code);
    }
    if (SysError code = system.set_token_integrity(duplicate.get(), medium.get())) {
      return failure("SetTokenInformation(Medium IL)", code);
    }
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
