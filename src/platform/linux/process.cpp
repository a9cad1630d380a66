#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/environment.h"
#include "platform/landlock.h"
#include "platform/linux/child_groups.h"
#include "platform/linux/seccomp_filter.h"
#include "platform/linux/spawn_parts.h"
#include "platform/linux/unique_dir.h"
#include "platform/unique_fd.h"
#include "utils/text.h"

namespace torvik::platform {

using namespace starts;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTickMs = 50;
constexpr std::size_t kReadChunk = 64 * 1024;

std::unexpected<Error> fail_os(int code) { return fail(OsError::from_code(code).to_error()); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The value of PATH in a "NAME=value" list.
std::optional<std::string> path_variable(const std::vector<std::string>& environment) {
  for (const auto& entry : environment) {
    if (entry.starts_with("PATH=")) return entry.substr(5);
  }
  return std::nullopt;
}

// The file to execute for `program`: itself when it holds a slash, else the
// first executable regular file of that name in PATH (in its absolute
// entries only with `absolute_only`).
std::expected<std::string, OsError> resolve_program(const std::string& program,
                                                    const std::vector<std::string>& environment,
                                                    bool absolute_only = false) {
  if (program.empty()) return os_failure(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  std::string search = path_variable(environment).value_or("/usr/local/bin:/usr/bin:/bin");
  int denied = 0;
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string_view dir = std::string_view(search).substr(start, end - start);
    if (absolute_only && !dir.starts_with('/')) {
      start = end + 1;
      continue;
    }
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      denied = EACCES;
    }
    start = end + 1;
  }
  return os_failure(denied != 0 ? denied : ENOENT);
}

// Waits until `fd` is readable (or hung up). False when `stop` was requested
// first; polls the stop token every tick.
std::expected<bool, int> wait_readable(int fd, const std::stop_token& stop) {
  if (!stop.stop_possible()) return true;
  while (true) {
    if (stop.stop_requested()) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, kTickMs);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return std::unexpected(errno);
  }
}

// A descriptor that becomes readable when child `pid` ends; none where the
// kernel lacks pidfd_open.
UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return UniqueFd(static_cast<int>(fd));
  }
#else
  (void)pid;
#endif
  return UniqueFd();
}

// True when a process other than `except` that has not ended (not a zombie)
// belongs to process group `pgid`, read from /proc/<pid>/stat.
bool group_has_running_member(pid_t pgid, pid_t except) {
  UniqueDir proc(::opendir("/proc"));
  if (!proc) return true;  // cannot tell: assume so, the caller's signal is safe either way
  bool found = false;
  while (!found) {
    dirent* entry = ::readdir(proc.get());
    if (!entry) break;
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    char* end = nullptr;
    long pid = std::strtol(name, &end, 10);
    if (*end != '\0' || pid == except) continue;
    UniqueFd fd(::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open()) continue;
    char buffer[512];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
    fd.reset();
    if (n <= 0) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold anything, so read from
    // the last closing parenthesis.
    std::string_view text(buffer, static_cast<std::size_t>(n));
    auto close = text.rfind(')');
    if (close == std::string_view::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    std::string rest(text.substr(close + 1));
    if (std::sscanf(rest.c_str(), " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    found = pgrp == pgid && state != 'Z' && state != 'X';
  }
  return found;
}

}  // namespace

// ---- errors -----------------------------------------------------------------

OsError OsError::from_code(int code) {
  char buffer[256];
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return OsError{code, fmt::format("{} (os error {})", text, code)};
}

Error OsError::to_error() const {
  if (code == 0) return Error(ErrorCode::Other, message);
  return Error::from_errno(code, message);
}

std::string_view os_error_kind_name(int code) {
  switch (code) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case EINVAL:
      return "InvalidInput";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ELOOP:
      return "FilesystemLoop";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case E2BIG:
      return "ArgumentListTooLong";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case ENOMEM:
      return "OutOfMemory";
    case ENOSPC:
      return "StorageFull";
    case ENOSYS:
      return "Unsupported";
    case EINTR:
      return "Interrupted";
    case EAGAIN:
      return "WouldBlock";
    case EPIPE:
      return "BrokenPipe";
    case EBUSY:
      return "ResourceBusy";
    case ETIMEDOUT:
      return "TimedOut";
    default:
      return "Uncategorized";
  }
}

// ---- pipes ------------------------------------------------------------------

PipeReader::~PipeReader() { close(); }

PipeReader::PipeReader(PipeReader&& other) noexcept
    : fd_(std::move(other.fd_)),
      buffer_(std::move(other.buffer_)),
      buffer_pos_(std::exchange(other.buffer_pos_, 0)) {}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::move(other.fd_);
    buffer_ = std::move(other.buffer_);
    buffer_pos_ = std::exchange(other.buffer_pos_, 0);
  }
  return *this;
}

void PipeReader::close() {
  fd_.reset();
  buffer_.clear();
  buffer_pos_ = 0;
}

Result<std::size_t> PipeReader::read(char* buffer, std::size_t size, std::stop_token stop) {
  if (buffer_pos_ < buffer_.size()) {
    std::size_t n = std::min(size, buffer_.size() - buffer_pos_);
    std::memcpy(buffer, buffer_.data() + buffer_pos_, n);
    buffer_pos_ += n;
    if (buffer_pos_ == buffer_.size()) {
      buffer_.clear();
      buffer_pos_ = 0;
    }
    return n;
  }
  return read_fd(buffer, size, stop);
}

Result<std::size_t> PipeReader::read_fd(char* buffer, std::size_t size, const std::stop_token& stop) {
  if (!fd_.is_open()) return fail(ErrorCode::InvalidArgument, "pipe is closed");
  while (true) {
    auto ready = wait_readable(fd_.get(), stop);
    if (!ready) return fail_os(ready.error());
    if (!*ready) return fail(ErrorCode::Aborted, "read cancelled");
    ssize_t n = ::read(fd_.get(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN) return fail_os(errno);
  }
}

Result<bool> PipeReader::read_line(std::string& line, std::stop_token stop, bool* ended) {
  line.clear();
  if (ended != nullptr) *ended = false;
  while (true) {
    std::string_view pending(buffer_.data() + buffer_pos_, buffer_.size() - buffer_pos_);
    const std::size_t room = kMaxLineBytes - line.size();
    std::size_t nl = pending.find('\n');
    if (nl != std::string_view::npos && nl <= room) {
      line.append(pending.substr(0, nl));
      consume(nl + 1);
      if (ended != nullptr) *ended = true;
      return true;
    }
    if (pending.size() > room) {
      // No line feed within the limit: hand out a piece, cut where a
      // character begins; the rest stays for the next call.
      line.append(pending.substr(0, room));
      consume(room);
      std::size_t cut = text::utf8_cut_point(line);
      if (cut < line.size()) {
        buffer_.insert(buffer_pos_, line, cut);
        line.resize(cut);
      }
      return true;
    }
    line.append(pending);
    buffer_.clear();
    buffer_pos_ = 0;
    if (!fd_.is_open()) return !line.empty();
    buffer_.resize(kReadChunk);
    auto n = read_fd(buffer_.data(), buffer_.size(), stop);
    if (!n) {
      buffer_.clear();
      return std::unexpected(n.error());
    }
    buffer_.resize(*n);
    if (*n == 0) return !line.empty();
  }
}

void PipeReader::consume(std::size_t n) {
  buffer_pos_ += n;
  if (buffer_pos_ == buffer_.size()) {
    buffer_.clear();
    buffer_pos_ = 0;
  }
}

Status PipeReader::read_to_end(std::string& out, std::stop_token stop) {
  char chunk[kReadChunk];
  while (true) {
    JUVO_ASSIGN_OR_RETURN(const std::size_t n, read(chunk, sizeof chunk, stop));
    if (n == 0) return {};
    out.append(chunk, n);
  }
}

PipeWriter::~PipeWriter() { close(); }

PipeWriter::PipeWriter(PipeWriter&& other) noexcept : fd_(std::move(other.fd_)) {}

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void PipeWriter::close() { fd_.reset(); }

Status PipeWriter::write_all(std::string_view data) {
  if (!fd_.is_open()) return fail(ErrorCode::InvalidArgument, "pipe is closed");
  int error = 0;
  without_pipe_signal([&] {
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  if (error != 0) return fail_os(error);
  return {};
}

Status PipeWriter::write_all(std::string_view data, std::stop_token stop,
                             std::chrono::milliseconds stall_limit) {
  if (!fd_.is_open()) return fail(ErrorCode::InvalidArgument, "pipe is closed");
  using Clock = std::chrono::steady_clock;
  const auto stalled_at = [&] {
    const auto now = Clock::now();
    return stall_limit >=
                   std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)
               ? Clock::time_point::max()
               : now + stall_limit;
  };
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0) return fail_os(errno);
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail_os(errno);
  int error = 0;
  bool stopped = false;
  bool stalled = false;
  auto give_up_at = stalled_at();
  without_pipe_signal([&] {
    while (!data.empty()) {
      if (stop.stop_requested()) {
        stopped = true;
        return;
      }
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        give_up_at = stalled_at();
        continue;
      }
      if (n == 0) continue;
      if (errno == EAGAIN && Clock::now() >= give_up_at) {
        stalled = true;
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        error = errno;
        return;
      }
      pollfd p{fd_.get(), POLLOUT, 0};
      if (::poll(&p, 1, kTickMs) < 0 && errno != EINTR) {
        error = errno;
        return;
      }
    }
  });
  if (error != 0) return fail_os(error);
  if (stopped) return fail(ErrorCode::Aborted, "write cancelled");
  if (stalled) {
    return failf(ErrorCode::Timeout, "the reader took no data for {} ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(stall_limit).count());
  }
  return {};
}

void without_pipe_signal(const std::function<void()>& write) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  // A signal that was already pending belongs to someone else: leave it.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  write();
  sigpending(&pending);
  if (!was_pending && sigismember(&pending, SIGPIPE) == 1) {
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

// ---- child processes ---------------------------------------------------------

struct ChildProcess::State {
  std::mutex mutex;
  pid_t pid = -1;
  UniqueFd pidfd;  // none without pidfd_open
  // Set once the child's end is seen. The child is then a zombie until
  // reaped: while it is, its process id, and so its process group id, cannot
  // be given to another process, which keeps group kills safe.
  std::optional<ExitStatus> status;
  bool reaped = false;  // after this, neither the pid nor the group is ever signalled

  // Records the child's end when it has ended, without reaping it. Holds
  // `mutex`.
  Result<std::optional<ExitStatus>> observe_end_locked() {
    if (status) return status;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail_os(errno);
    if (info.si_pid == 0) return std::optional<ExitStatus>{};
    ExitStatus s;
    if (info.si_code == CLD_EXITED) {
      s.code = info.si_status;
    } else {
      s.signal = info.si_status;  // CLD_KILLED or CLD_DUMPED
    }
    status = s;
    return status;
  }

  // Reaps the zombie of a child whose end was observed. Holds `mutex`.
  void reap_locked() {
    if (reaped || !status) return;
    forget_child_group(pid);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess old(std::move(*this));
    state_ = std::move(other.state_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  stdin_.reset();
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return;
  // A child seen to end is only reaped: its detached descendants keep
  // running. Otherwise the whole group goes first; the unreaped child keeps
  // the group id ours until then.
  if (!state_->status) ::kill(-state_->pid, SIGKILL);
  forget_child_group(state_->pid);
  int raw = 0;
  while (::waitpid(state_->pid, &raw, 0) < 0 && errno == EINTR) {
  }
  state_->reaped = true;
}

namespace starts {

std::expected<Pipe, OsError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_failure(errno);
  auto read_end = move_above_stdio(UniqueFd(fds[0]));
  auto write_end = move_above_stdio(UniqueFd(fds[1]));
  if (!read_end) return os_failure(read_end.error());
  if (!write_end) return os_failure(write_end.error());
  return Pipe{std::move(*read_end), std::move(*write_end)};
}

std::expected<void, OsError> open_stdio(const SpawnOptions& options, UniqueFd (&parent_ends)[3],
                                        UniqueFd (&child_ends)[3]) {
  const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int stream = 0; stream < 3; ++stream) {
    if (modes[stream] == StdioMode::Pipe) {
      auto p = make_pipe();
      if (!p) return std::unexpected(p.error());
      child_ends[stream] = std::move(stream == 0 ? p->read_end : p->write_end);
      parent_ends[stream] = std::move(stream == 0 ? p->write_end : p->read_end);
    } else if (modes[stream] == StdioMode::Null) {
      UniqueFd null(::open("/dev/null", (stream == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (!null.is_open()) return os_failure(errno);
      auto moved = move_above_stdio(std::move(null));
      if (!moved) return os_failure(moved.error());
      child_ends[stream] = std::move(*moved);
    }
  }
  return {};
}

std::expected<ExecPlan, OsError> prepare_exec(const SpawnOptions& options) {
  if (has_nul(options.program)) return os_failure(EINVAL);
  for (const auto& arg : options.args) {
    if (has_nul(arg)) return os_failure(EINVAL);
  }
  ExecPlan plan;
  plan.environment = options.environment ? *options.environment : env::to_envp_strings();
  std::erase_if(plan.environment, [](const std::string& e) { return has_nul(e); });
  auto executable = resolve_program(options.program, plan.environment);
  if (!executable) return std::unexpected(executable.error());
  plan.executable = std::move(*executable);
  plan.args.reserve(options.args.size() + 1);
  plan.args.push_back(options.program);
  plan.args.insert(plan.args.end(), options.args.begin(), options.args.end());
  for (auto& a : plan.args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : plan.environment) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  return plan;
}

void reset_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // SIGKILL/SIGSTOP refuse; fine
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace starts

std::expected<ChildProcess, OsError> ChildProcess::spawn_here(const SpawnOptions& options) {
  auto plan = prepare_exec(options);
  if (!plan) return std::unexpected(plan.error());

  UniqueFd parent_ends[3];  // closed here unless handed to the ChildProcess
  UniqueFd child_ends[3];   // always closed here after the start
  if (auto opened = open_stdio(options, parent_ends, child_ends); !opened)
    return std::unexpected(opened.error());

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return os_failure(rc);
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return os_failure(rc);
  }
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  int rc = 0;
  for (int stream = 0; stream < 3 && rc == 0; ++stream) {
    if (child_ends[stream].is_open()) {
      rc = posix_spawn_file_actions_adddup2(&actions, child_ends[stream].get(), stream);
    }
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && options.cwd) rc = posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&attr,
                                  POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (rc != 0) return os_failure(rc);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, plan->executable.c_str(), &actions, &attr, plan->argv.data(), plan->envp.data());
  if (rc != 0) return os_failure(rc);

  return adopt(pid, parent_ends);
}

ChildProcess ChildProcess::adopt(int pid, UniqueFd (&parent_ends)[3]) {
  remember_child_group(pid);
  auto state = std::make_unique<State>();
  state->pid = pid;
  state->pidfd = open_pidfd(pid);
  ChildProcess child(std::move(state));
  if (parent_ends[0].is_open()) child.stdin_.emplace(std::move(parent_ends[0]));
  if (parent_ends[1].is_open()) child.stdout_.emplace(std::move(parent_ends[1]));
  if (parent_ends[2].is_open()) child.stderr_.emplace(std::move(parent_ends[2]));
  return child;
}

namespace {

// The thread that starts programs once they must not reach Unix sockets;
// null before that.
std::atomic<LaunchThread*> g_filtered_launch_thread{nullptr};
std::mutex g_filtered_launch_mutex;

// Runs `start` on the filtered thread when there is one, else here.
template <class Start>
auto start_on_launch_thread(Start start) -> decltype(start()) {
  LaunchThread* filtered = g_filtered_launch_thread.load(std::memory_order_acquire);
  if (filtered == nullptr) return start();
  std::optional<decltype(start())> result;
  filtered->run([&] { result.emplace(start()); });
  return std::move(*result);
}

}  // namespace

Status refuse_unix_sockets_in_started_programs() {
  std::lock_guard lock(g_filtered_launch_mutex);
  if (g_filtered_launch_thread.load(std::memory_order_acquire) != nullptr) return {};
  // Not dumpable: a started program cannot trace this process or take its
  // descriptors (ptrace, pidfd_getfd and /proc/<pid>/mem need a capability).
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return fail_os(errno);
  auto thread = std::make_unique<LaunchThread>([]() -> Status {
    if (int code = install_started_programs_filter(); code != 0) {
      return fail(Error::from_errno(code, "seccomp: " + OsError::from_code(code).message));
    }
    return restrict_thread_to_scopes(LandlockScopes{.abstract_unix_sockets = true});
  });
  if (!thread->setup_status()) return thread->setup_status();
  g_filtered_launch_thread.store(thread.release(), std::memory_order_release);
  return {};
}

std::expected<ChildProcess, OsError> ChildProcess::spawn(const SpawnOptions& options) {
  return start_on_launch_thread([&] { return spawn_here(options); });
}

namespace {

// What the processes of a detached start tell the parent through the status
// pipe: the started program's id (from the intermediate process) or the
// error that stopped a step (from either process).
struct DetachedReport {
  enum Kind : int { Started, Failed } kind;
  int value;  // the program's pid, or the errno
};

void write_report(int fd, DetachedReport report) {
  while (::write(fd, &report, sizeof report) < 0 && errno == EINTR) {
  }
}

// The started program's side, between its fork and exec: only system calls,
// no allocation and no lock. Never returns.
[[noreturn]] void run_detached_program(int status_fd, int null_fd, const char* executable, char* const* argv,
                                       char* const* envp, const char* cwd) {
  auto report = [status_fd]() {
    write_report(status_fd, {DetachedReport::Failed, errno});
    ::_exit(127);
  };
  reset_signals();
  if (cwd != nullptr && ::chdir(cwd) != 0) report();
  for (int stream = 0; stream < 3; ++stream) {
    if (::dup2(null_fd, stream) < 0) report();
  }
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) report();
  ::execve(executable, argv, envp);
  report();
  ::_exit(127);
}

std::expected<std::uint32_t, OsError> start_detached_here(const DetachedStartOptions& options) {
  SpawnOptions spawn_options;
  spawn_options.program = options.program;
  spawn_options.args = options.args;
  spawn_options.environment = options.environment;
  auto plan = prepare_exec(spawn_options);
  if (!plan) return std::unexpected(plan.error());

  UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device.is_open()) return os_failure(errno);
  auto null_fd = move_above_stdio(std::move(null_device));
  if (!null_fd) return os_failure(null_fd.error());
  auto status = make_pipe();
  if (!status) return std::unexpected(status.error());

  // Everything both processes need is built here, before the fork.
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();
  const char* cwd_arg = options.cwd ? cwd.c_str() : nullptr;
  const int status_fd = status->write_end.get();

  pid_t intermediate = ::fork();
  if (intermediate < 0) return os_failure(errno);
  if (intermediate == 0) {
    // A session of its own, so the program has no controlling terminal and
    // no signal aimed at our group or session reaches it; the program forked
    // from here is no session leader and cannot take a terminal by accident.
    if (::setsid() < 0) {
      write_report(status_fd, {DetachedReport::Failed, errno});
      ::_exit(127);
    }
    pid_t program = ::fork();
    if (program == 0) {
      run_detached_program(status_fd, null_fd->get(), plan->executable.c_str(), plan->argv.data(),
                           plan->envp.data(), cwd_arg);
    }
    if (program < 0) {
      write_report(status_fd, {DetachedReport::Failed, errno});
      ::_exit(127);
    }
    write_report(status_fd, {DetachedReport::Started, static_cast<int>(program)});
    ::_exit(0);
  }
  status->write_end.reset();
  null_fd->reset();

  // The reports end when the intermediate process has gone and the program
  // has run its program (close-on-exec) or ended.
  std::optional<int> started;
  std::optional<int> failed;
  while (true) {
    DetachedReport report{};
    ssize_t n = ::read(status->read_end.get(), &report, sizeof report);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof report)) break;
    if (report.kind == DetachedReport::Started) {
      started = report.value;
    } else if (!failed) {
      failed = report.value;
    }
  }
  int raw = 0;
  while (::waitpid(intermediate, &raw, 0) < 0 && errno == EINTR) {
  }
  if (failed) return os_failure(*failed);
  if (!started) return os_failure(ECHILD);
  return static_cast<std::uint32_t>(*started);
}

}  // namespace

std::expected<std::uint32_t, OsError> start_detached(const DetachedStartOptions& options) {
  return start_on_launch_thread([&] { return start_detached_here(options); });
}

std::uint32_t ChildProcess::pid() const { return static_cast<std::uint32_t>(state_ ? state_->pid : 0); }

std::optional<PipeWriter> ChildProcess::take_stdin() { return std::exchange(stdin_, std::nullopt); }
std::optional<PipeReader> ChildProcess::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<PipeReader> ChildProcess::take_stderr() { return std::exchange(stderr_, std::nullopt); }

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (!state_) return fail(ErrorCode::InvalidArgument, "no child process");
  std::lock_guard lock(state_->mutex);
  return state_->observe_end_locked();
}

Result<WaitResult> ChildProcess::wait(std::optional<Clock::time_point> deadline,
                                      const std::function<bool()>& should_abort) {
  if (!state_) return fail(ErrorCode::InvalidArgument, "no child process");
  while (true) {
    int pidfd = -1;
    {
      std::lock_guard lock(state_->mutex);
      auto status = state_->observe_end_locked();
      if (!status) return std::unexpected(status.error());
      if (*status) return WaitResult{WaitResult::Kind::Exited, **status};
      pidfd = state_->pidfd.get();
    }
    if (should_abort && should_abort()) return WaitResult{WaitResult::Kind::Aborted, {}};
    auto now = Clock::now();
    if (deadline && now >= *deadline) return WaitResult{WaitResult::Kind::TimedOut, {}};

    long long tick_ms = kTickMs;
    if (deadline) {
      long long left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count() + 1;
      tick_ms = std::min(left, tick_ms);
    }
    if (pidfd >= 0) {
      // Readable once the child has ended. Another thread may reap it first;
      // the state check above is the only truth, the tick bounds the wait.
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(tick_ms));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(tick_ms, 5)));
    }
  }
}

bool ChildProcess::reap_if_ended() {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (!state_->status) return false;
  state_->reap_locked();
  state_->pidfd.reset();
  return true;
}

void ChildProcess::detach() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  // Dropping the state closes the pidfd without signalling or waiting; the
  // child no longer ends with this process.
  if (state_) {
    std::lock_guard lock(state_->mutex);
    if (!state_->reaped) forget_child_group(state_->pid);
  }
  state_.reset();
}

Status ChildProcess::kill_tree() {
  if (!state_) return fail(ErrorCode::InvalidArgument, "no child process");
  std::lock_guard lock(state_->mutex);
  // Once reaped, the group id may belong to someone else: never signal it.
  if (state_->reaped) return fail_os(ESRCH);
  JUVO_ASSIGN_OR_RETURN(const std::optional<ExitStatus> seen, state_->observe_end_locked());
  if (!seen) {
    // Running: the leader is in the group, so the group id is ours.
    if (::kill(-state_->pid, SIGKILL) != 0) return fail_os(errno);
    return {};
  }
  // The leader has ended and is an unreaped zombie, which keeps the group id
  // reserved, so the group can be signalled safely; then the zombie is
  // reaped. The call fails when no other member was running.
  bool others = group_has_running_member(state_->pid, state_->pid);
  int error = ::kill(-state_->pid, SIGKILL) != 0 ? errno : 0;
  state_->reap_locked();
  if (!others) return fail_os(ESRCH);
  if (error != 0) return fail_os(error);
  return {};
}

// ---- process list ---------------------------------------------------------------

Result<std::vector<std::uint32_t>> list_process_ids() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return fail(OsError::from_code(ec.value()).to_error());
  std::vector<std::uint32_t> ids;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::uint32_t pid = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error == std::errc() && end == name.data() + name.size()) ids.push_back(pid);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// ---- directories ----------------------------------------------------------------

std::expected<void, OsError> check_working_directory(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_failure(errno);
  if (!S_ISDIR(st.st_mode)) return os_failure(ENOTDIR);
  if (::access(path.c_str(), X_OK) != 0) return os_failure(errno);
  return {};
}

std::expected<std::string, OsError> find_program(const std::string& program) {
  return resolve_program(program, env::to_envp_strings());
}

std::expected<std::string, OsError> find_program(const std::string& program,
                                                 const std::vector<std::string>& environment) {
  return resolve_program(program, environment);
}

std::expected<std::string, OsError> find_system_program(const std::string& program) {
  return resolve_program(program, env::to_envp_strings(), true);
}

std::filesystem::path system_temp_directory() {
  if (auto dir = env::get_non_empty("TMPDIR")) return *dir;
  return "/tmp";
}

Result<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error(error_code_from_errno(ec.value()), ec.message()).context("/proc/self/exe"));
  return path;
}

Status replace_process_image(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> env = env::to_envp_strings();
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  ::execve(program.c_str(), argv.data(), envp.data());
  const int error = errno;
  return fail(Error::from_errno(error, std::strerror(error)));
}

}  // namespace torvik::platform
