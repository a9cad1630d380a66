// The Linux stand-in for Medium-integrity creation. Linux has no integrity
// levels: the child runs with the host's own user and groups. What stays is
// the shape of the result: a process reference, two pipe read ends, errors
// in the "<operation> failed (error N)" form.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "spawn.h"
#include "utf16.h"
#include "win32_error.h"

extern char** environ;

namespace torvik::midspawn {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both pipes' descriptors, closed on every path that does not hand them on.
struct Pipes {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  ~Pipes() {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
  }
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

MediumSpawnResult failure(std::string_view operation, int code) {
  MediumSpawnResult result;
  result.message = format_win32_error(operation, code);
  return result;
}

}  // namespace

MediumSpawnResult create_medium_il_process(const MediumSpawnRequest& request) {
  Pipes pipes;
  if (::pipe2(pipes.out, O_CLOEXEC) != 0) return failure("pipe2(output)", errno);
  if (::pipe2(pipes.err, O_CLOEXEC) != 0) return failure("pipe2(output)", errno);

  const std::string program = utf16_to_utf8(request.command);
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  for (const auto& arg : request.args) argv_text.push_back(utf16_to_utf8(arg));
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (const auto& [name, value] : request.env) env_text.push_back(utf16_to_utf8(name + u"=" + value));
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files.actions, pipes.out[1], 1);
  posix_spawn_file_actions_adddup2(&files.actions, pipes.err[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);
  const std::string cwd = utf16_to_utf8(request.cwd);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&files.actions, cwd.c_str());

  SpawnAttributes attributes;
  sigset_t all_signals;
  sigfillset(&all_signals);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigdefault(&attributes.attributes, &all_signals);
  posix_spawnattr_setsigmask(&attributes.attributes, &no_signals);
  posix_spawnattr_setpgroup(&attributes.attributes, 0);
  posix_spawnattr_setflags(&attributes.attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &files.actions, &attributes.attributes,
                                     argv.data(), request.env.empty() ? environ : envp.data());
  if (spawned != 0) return failure("posix_spawn", spawned);

  // pidfd_open gives a close-on-exec descriptor. A pidfd taken while the child is still unreaped names it for
  // good: its id cannot pass to another process before the owner reaps it.
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) {
    const int code = errno;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failure("pidfd_open", code);
  }
  close_fd(pipes.out[1]);
  close_fd(pipes.err[1]);

  MediumSpawnResult result;
  result.ok = true;
  result.pid = static_cast<std::uint32_t>(pid);
  result.process = pidfd;
  result.stdout_read = std::exchange(pipes.out[0], -1);
  result.stderr_read = std::exchange(pipes.err[0], -1);
  return result;
}

}  // namespace torvik::midspawn
