#pragma once

// Child processes: starting a program with pipes for its standard streams,
// waiting for it with a time limit and an abort test, and ending it together
// with everything it started.
//
// Linux: posix_spawn; every child leads a process group of its own, so that
// kill_tree reaches its descendants (unless one of them left the group on
// purpose). The child gets an explicit environment, default signal
// dispositions and an empty signal mask, and no descriptor of ours besides
// its three standard streams.
//
// Ownership: ChildProcess is a move-only owner. wait and try_wait see the
// child's end without reaping it: until kill_tree or the owner's destruction
// reaps it, the ended child keeps its process id, which is also its group id,
// reserved, so a group kill can never reach an unrelated group that was
// given the same id. Dropping a child whose end has not been seen kills its
// process group and reaps it, so no child outlives its owner unnoticed and no
// zombie is left; a child seen to end by itself is only reaped (its detached
// descendants keep running).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"
#include "utils/result.h"

namespace torvik::platform {

// An operating-system error: its number and a text for people, in the form
// "No such file or directory (os error 2)".
struct OsError {
  int code = 0;
  std::string message;

  static OsError from_code(int code);

  // The same failure as an Error: the message unchanged, the number kept
  // and its kind (EPIPE: BrokenPipe, ENOENT: NotFound, ...); Other for code 0.
  Error to_error() const;
};

// The name of an error number's kind, as reported in error details:
// "NotFound", "PermissionDenied", "AlreadyExists", "InvalidInput",
// "NotADirectory", ... ("Uncategorized" for numbers without a kind).
std::string_view os_error_kind_name(int code);

// How a child's standard stream is connected.
enum class StdioMode {
  Pipe,     // a new pipe; the parent end is taken from the ChildProcess
  Null,     // the null device
  Inherit,  // the parent's own stream
};

struct SpawnOptions {
  // A path (anything holding "/"), or a name looked up in the PATH of the
  // child's environment.
  std::string program;
  // The arguments after the program name. An argument holding a NUL byte is
  // refused (InvalidInput) rather than cut short.
  std::vector<std::string> args;
  // Windows only: the last argument goes onto the command line verbatim,
  // without quoting (cmd /C). POSIX passes arguments as they are.
  bool verbatim_last_arg = false;
  // The child's working directory; nullopt: the parent's. A directory that
  // does not exist fails the start with the same error as a missing program,
  // so callers that must tell the two apart check it first
  // (check_working_directory).
  std::optional<std::filesystem::path> cwd;
  // "NAME=value" entries; nullopt: the process environment map
  // (env::to_envp_strings()).
  std::optional<std::vector<std::string>> environment;
  StdioMode stdin_mode = StdioMode::Pipe;
  StdioMode stdout_mode = StdioMode::Pipe;
  StdioMode stderr_mode = StdioMode::Pipe;
};

// The reading end of a child's output pipe. Move-only; closed when the owner
// goes. One thread at a time.
class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(UniqueFd fd) : fd_(std::move(fd)) {}
  ~PipeReader();
  PipeReader(PipeReader&& other) noexcept;
  PipeReader& operator=(PipeReader&& other) noexcept;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  bool is_open() const { return fd_.is_open(); }

  // Reads up to `size` bytes; 0 at the end of the stream. Blocks until some
  // data arrives or the stream ends; with a stop token that can be stopped,
  // it also returns (with an error) within about 50 ms of a stop request.
  Result<std::size_t> read(char* buffer, std::size_t size, std::stop_token stop = {});

  // Longest line read_line returns.
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;

  // Reads the next line into `line`, without its line feed (a carriage
  // return before it is kept); bytes are returned as they are. The last
  // piece of a stream without a final line feed counts as a line. A line
  // longer than kMaxLineBytes comes in pieces of at most that size, each cut
  // where a UTF-8 character begins, so that output without line feeds never
  // piles up in the reader. With `ended`, tells whether the piece ended at a
  // line feed (false for a cut piece and for the stream's unterminated last
  // piece), so that a caller can put a long line back together; a carriage
  // return before a line feed always comes in the piece that ends there.
  // False at the end of the stream. Stops as read does.
  Result<bool> read_line(std::string& line, std::stop_token stop = {}, bool* ended = nullptr);

  // Reads everything up to the end of the stream, appending it to `out`.
  Status read_to_end(std::string& out, std::stop_token stop = {});

  void close();

 private:
  Result<std::size_t> read_fd(char* buffer, std::size_t size, const std::stop_token& stop);
  // Drops `n` read-ahead bytes.
  void consume(std::size_t n);

  UniqueFd fd_;
  std::string buffer_;  // bytes read ahead by read_line
  std::size_t buffer_pos_ = 0;
};

// Runs `write` with SIGPIPE blocked for the calling thread, so that a write
// to a pipe whose reader is gone fails with EPIPE instead of ending the
// process; a SIGPIPE the body raised is consumed before the mask is restored.
// The process-wide disposition is left alone. Any thread.
void without_pipe_signal(const std::function<void()>& write);

// The writing end of a child's input pipe. Move-only; closing it (or
// dropping it) gives the child the end of its input. One thread at a time.
class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  ~PipeWriter();
  PipeWriter(PipeWriter&& other) noexcept;
  PipeWriter& operator=(PipeWriter&& other) noexcept;
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  bool is_open() const { return fd_.is_open(); }

  // Writes all of `data`. A child that closed its input gives an error
  // ("Broken pipe"), never a signal to this process.
  Status write_all(std::string_view data);

  // The same, for a child that may stop reading: the write never blocks
  // beyond about 50 ms after a stop request, which ends it with an Aborted
  // error, nor once the child has taken no byte for `stall_limit`, which
  // ends it with a Timeout error (part of `data` may have been written
  // either way). The pipe is made non-blocking for this.
  Status write_all(std::string_view data, std::stop_token stop,
                   std::chrono::milliseconds stall_limit = std::chrono::milliseconds::max());

  void close();

 private:
  UniqueFd fd_;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code && *code == 0; }
  // The exit code, or -1 when a signal ended the child.
  int code_or_minus_one() const { return code.value_or(-1); }
};

struct WaitResult {
  enum class Kind { Exited, TimedOut, Aborted };
  Kind kind = Kind::Exited;
  ExitStatus status;  // for Exited
};

// How spawn_confined shuts a child in before it runs its program.
struct Confinement {
  // A Landlock ruleset (build_landlock_ruleset in landlock.h) that the child
  // applies to itself; borrowed, -1 for none. The caller keeps it open until
  // spawn_confined returns.
  int landlock_ruleset = -1;
  // Moves the child into a network namespace of its own, in which it reaches
  // no network outside: only its own loopback interface, which is up, so
  // that a server and a client started inside reach each other on
  // 127.0.0.1.
  bool isolate_network = false;
  // The most processes (threads count) that may run inside at once, the
  // namespace's first process included; a start beyond it fails with EAGAIN
  // ("Resource temporarily unavailable"). 0: no limit of its own. It is
  // RLIMIT_NPROC, which counts the processes of the child's own user
  // namespace but does not bind root; where the kernel keeps pid_max for
  // each process-id namespace (Linux 6.14 and later) the namespace's pid_max
  // is set as well, which binds root too (once its ids have wrapped, the
  // kernel hands out ids from 300 up only, so a long-lived namespace may
  // then hold somewhat fewer processes at once).
  unsigned max_processes = 0;
  // When set, the child may change nothing outside `writable_places`: in its
  // mount namespace every mount is made read-only (so no call of any kind,
  // chmod, chown, utimes, extended attributes, links, renames, truncation or
  // writes among them, changes anything there, whoever asks for it), and a
  // copy of each writable place, with the mounts below it as they were, is
  // bound over it, without devices (nodev: no device node there can be
  // opened). The child's own /proc is read-only too; its own /dev/shm
  // is writable. Always so under a Landlock ruleset (whose writable folders
  // must then be listed here as well): files opened to write are opened by
  // the supervisor of the start, outside the ruleset, and the mounts are
  // what hold it to the writable places. Needs Linux 5.12 or later
  // (mount_setattr); without it the start fails.
  bool read_only_outside = false;
  // The places (folders or files) the child may change, each by its absolute
  // path and a descriptor (borrowed; O_PATH will do; -1: opened here without
  // following links) of the object it must name: a place whose path names
  // another object inside the child fails the start (EXDEV).
  struct WritablePlace {
    std::filesystem::path path;
    int fd = -1;
  };
  std::vector<WritablePlace> writable_places;
  // A descriptor (borrowed; above the standard streams) the program gets as
  // its descriptor 3, open across its start; -1: none.
  int passed_fd = -1;
};

// A started child process. Move-only. pid, try_wait, wait and kill_tree may
// be called from several threads at once (one thread may wait while another
// kills); the take_* functions belong to the thread that started the child.
class ChildProcess {
 public:
  // Starts the child. Fails with the operating-system error of the start: a
  // program that cannot be found gives ENOENT ("NotFound").
  [[nodiscard]] static std::expected<ChildProcess, OsError> spawn(const SpawnOptions& options);

  // Starts the child confined. It runs in user, process-id, IPC and mount
  // namespaces of its own (and a network namespace of its own when asked),
  // whose first process, the one this call returns, starts the program and
  // then only reaps: when the program ends, that first process ends with its
  // status (128 + the signal number when a signal ended it), and with it the
  // kernel ends every process left in the namespace, however it was detached.
  // Inside, the processes see and signal only each other: /proc is a new
  // mount of the process-id namespace's own (readable under the Landlock
  // ruleset), and System V shared memory, semaphores and message queues are
  // the IPC namespace's own; /dev/shm is a tmpfs of its own (64 MiB, nosuid,
  // nodev, noexec; readable and writable under the Landlock ruleset), so
  // that POSIX shared memory and named semaphores work inside; /dev/pts is
  // a devpts instance of its own, to which /dev/ptmx leads (readable,
  // writable and open to terminal ioctls under the Landlock ruleset), so
  // that pseudo-terminals made inside are the namespace's own. This
  // process's user and group ids keep their numbers inside (files show their
  // owners as outside); mounts made inside never reach the system's. No set-user-ID or
  // set-group-ID bit can be set inside, and no user namespace can be made
  // there (see confined_start_filter in linux/seccomp_filter.h; the
  // namespace's max_user_namespaces is 0 as well). Before the program runs: the first process
  // leads a process group of its own, resets its signals, gets SIGKILL when
  // this process ends (a crash included), is not dumpable, joins a new
  // anonymous session keyring (the keys of this process's session keyring
  // are not reachable inside), changes to the working directory, empties its
  // bounding, permitted, effective, inheritable and ambient capability sets and locks
  // them with the secure bits (no regaining through set-uid programs or file
  // capabilities), for root as for any other user, sets no_new_privs, the
  // process limit, the Landlock ruleset and the seccomp filter; the program then takes its
  // standard streams and every other descriptor is closed. When any step
  // fails the start fails with that step's error, reported through a
  // close-on-exec status pipe before anything runs ("clone: Operation not
  // permitted (os error 1)"; a missing program gives ENOENT as spawn does).
  // The start is made from a thread that lives as long as this process, so
  // that the parent-death signal comes with this process's end, not with the
  // calling thread's. The result is owned like a spawned child.
  [[nodiscard]] static std::expected<ChildProcess, OsError> spawn_confined(const SpawnOptions& options,
                                                                           const Confinement& confinement);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The child's process id, which is also its process group id.
  std::uint32_t pid() const;

  // The parent ends of the pipes (each once; nullopt afterwards or when the
  // stream is not a pipe).
  std::optional<PipeWriter> take_stdin();
  std::optional<PipeReader> take_stdout();
  std::optional<PipeReader> take_stderr();

  // The exit status when the child has ended, nullopt while it runs. Does
  // not reap (see above). Once known, the status is kept and returned again.
  Result<std::optional<ExitStatus>> try_wait();

  // Blocks until the child ends (Exited), `deadline` passes (TimedOut) or
  // `should_abort` returns true (Aborted); `should_abort` is asked about
  // every 50 ms. Without a deadline and an abort test it waits for the end.
  Result<WaitResult> wait(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                          const std::function<bool()>& should_abort = {});

  // Sends SIGKILL to the child's whole process group: the child and every
  // descendant that stayed in the group. Also works after the child itself
  // has ended while descendants still run; the ended child is then reaped.
  // Fails (ESRCH) when the child has ended and no other process of the group
  // was running, and once the child has been reaped (the group is never
  // signalled again). A running child is not reaped here; the destructor
  // does that.
  Status kill_tree();

  // Reaps the child when its end has been seen (by wait or try_wait) and
  // closes the descriptor that watched it, so that a finished child leaves
  // neither a zombie nor a descriptor while its owner lives on. Afterwards
  // kill_tree signals nothing and fails (ESRCH), as after any reaping. True
  // when the child is reaped (now or before); false while its end is
  // unseen.
  bool reap_if_ended();

  // Gives the child up: closes the parent's pipe ends and leaves the child
  // running, neither killed nor reaped (it goes on once this process has
  // ended; should it end first, it stays a zombie until then). The owner is
  // empty afterwards: pid is 0 and the other calls fail.
  void detach();

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  // Takes over started child `pid` with the parent ends of its pipes.
  static ChildProcess adopt(int pid, UniqueFd (&parent_ends)[3]);
  // spawn and spawn_confined, on the calling thread.
  static std::expected<ChildProcess, OsError> spawn_here(const SpawnOptions& options);
  static std::expected<ChildProcess, OsError> spawn_confined_here(const SpawnOptions& options,
                                                                  const Confinement& confinement);

  std::unique_ptr<State> state_;
  std::optional<PipeWriter> stdin_;
  std::optional<PipeReader> stdout_;
  std::optional<PipeReader> stderr_;
};

// From now on the children started through ChildProcess end with this
// process: when it returns from main or calls exit, and when any signal
// whose default action ends the process ends it (interrupt SIGINT, Ctrl+C;
// quit SIGQUIT, Ctrl+backslash; termination SIGTERM; hang-up SIGHUP; the
// user, alarm, limit, real-time and fault signals: the ending signals of
// signals.h, never one the program uses otherwise), the terminal is put back
// (restore_terminal_now, terminal.h) and the process group of every child
// not yet reaped or given up (detach) is killed (SIGKILL) first, so that neither a running command nor what
// it started in its group outlives the process; then, once those children have ended (for at most two
// seconds), the private folders still held (private_folder.h) are removed. A signal is taken over only while
// its handling is the default one; the handlers that consoles install later for these signals do the same
// killing before they end the process. Programs started with start_detached are not affected. A second call
// changes nothing; call it early, before other threads run.
void end_children_with_process();

// Kills (SIGKILL) the process group of every child end_children_with_process
// keeps, and removes the private folders still held, now: for a process
// about to leave through _Exit, which runs no exit handler.
void end_children_now();

// A program started on its own, outside this process's care.
struct DetachedStartOptions {
  // A path (anything holding "/"), or a name looked up in the PATH of the
  // program's environment.
  std::string program;
  std::vector<std::string> args;
  // The program's working directory; nullopt: the parent's.
  std::optional<std::filesystem::path> cwd;
  // "NAME=value" entries; nullopt: the process environment map.
  std::optional<std::vector<std::string>> environment;
};

// Starts a program that lives on independently: it leads a session of its
// own, its standard streams are the null device, it holds no other
// descriptor of ours, its signal dispositions are the defaults with an empty
// mask, and it is never killed by this process. It is not this process's
// child (Linux: a short-lived intermediate process starts it and is reaped
// here), so when it ends the system reaps it and no zombie is left. Returns
// the program's process id once it runs its program. A program that cannot
// be found or run, or a working directory that cannot be entered, fails the
// start with the operating-system error ("No such file or directory (os
// error 2)", "Permission denied (os error 13)"), passed back from the
// started process before anything runs.
[[nodiscard]] std::expected<std::uint32_t, OsError> start_detached(const DetachedStartOptions& options);

// From now on, the programs this process starts (spawn, start_detached)
// and everything they start cannot create Unix-domain sockets:
// socket(AF_UNIX, ...) fails with EACCES, while socketpair still works; nor
// can they use io_uring, the kernel's key management (keyctl, add_key,
// request_key) or openat2, whose create mode a filter cannot read (all
// ENOSYS: callers fall back to openat), and where Landlock offers scopes they
// reach no abstract socket bound outside them. This process itself keeps
// its own sockets: the starts are made from one thread that lives as long
// as the process and carries the filter; and the process becomes not
// dumpable, so that the programs cannot trace it or take its descriptors.
// Fails when the kernel refuses the filter. A second call changes nothing.
Status refuse_unix_sockets_in_started_programs();

// The ids of the processes running now, in increasing order (Linux: the
// numeric entries of /proc). An error when the list cannot be read.
Result<std::vector<std::uint32_t>> list_process_ids();

// Success when `path` names a directory that the process may enter;
// otherwise the error that a start in it would meet (ENOENT, ENOTDIR,
// EACCES, ...).
[[nodiscard]] std::expected<void, OsError> check_working_directory(const std::filesystem::path& path);

// The file that a start of `program` would run, with the PATH of the
// process environment map: `program` itself when it holds "/", else the
// first executable regular file of that name in PATH. ENOENT (or EACCES)
// when there is none.
[[nodiscard]] std::expected<std::string, OsError> find_program(const std::string& program);

// As find_program, with the PATH of `environment` ("NAME=value" entries):
// the file a start of `program` with that environment would run.
[[nodiscard]] std::expected<std::string, OsError> find_program(const std::string& program,
                                                               const std::vector<std::string>& environment);

// The file of the running program (Linux: /proc/self/exe resolved).
Result<std::filesystem::path> current_executable_path();

// Replaces the running program with `program` (a path), passing `args`
// (args[0] first) and the process environment map; the process id, open
// standard streams and working directory stay. Returns only when that
// fails, with the error.
Status replace_process_image(const std::string& program, const std::vector<std::string>& args);

// As find_program, but only the absolute entries of PATH are searched: an
// empty or relative entry (which would search the working directory) is
// skipped. For the system programs that tools run by name.
[[nodiscard]] std::expected<std::string, OsError> find_system_program(const std::string& program);

// The system's folder for temporary files (Linux: $TMPDIR from the process
// environment map, else /tmp).
std::filesystem::path system_temp_directory();

}  // namespace torvik::platform
