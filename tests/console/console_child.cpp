#include "console/console_child.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/environment.h"

namespace torvik::testing {
namespace {

struct ExecArgs {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
};

// Everything exec needs, made before fork: the child may only call
// async-signal-safe functions.
ExecArgs exec_args(const std::string& program, const std::vector<std::string>& args) {
  ExecArgs out;
  out.storage.push_back(program);
  out.storage.insert(out.storage.end(), args.begin(), args.end());
  for (auto& s : out.storage) out.argv.push_back(s.data());
  out.argv.push_back(nullptr);
  out.env_storage = platform::env::to_envp_strings();
  for (auto& s : out.env_storage) out.envp.push_back(s.data());
  out.envp.push_back(nullptr);
  return out;
}

[[noreturn]] void exec_child(ExecArgs& args) {
  // The test runner may ignore or catch signals; the child starts clean.
  signal(SIGINT, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  execve(args.argv[0], args.argv.data(), args.envp.data());
  _exit(127);
}

}  // namespace

ConsoleChild::ConsoleChild(Stdio stdio, const std::string& program, const std::vector<std::string>& args) {
  ExecArgs exec = exec_args(program, args);
  if (stdio == Stdio::Terminal) {
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 120;
    int master = -1;
    pid_ = forkpty(&master, nullptr, nullptr, &size);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) exec_child(exec);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    input_fd_ = master;
    open_readers_ = 1;
    readers_.emplace_back([this, master] { read_into(master, output_); });
    return;
  }
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    exec_child(exec);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  input_fd_ = in[1];
  open_readers_ = 2;
  readers_.emplace_back([this, fd = out[0]] {
    read_into(fd, output_);
    close(fd);
  });
  readers_.emplace_back([this, fd = err[0]] {
    read_into(fd, errors_);
    close(fd);
  });
}

ConsoleChild::~ConsoleChild() {
  if (!exit_code_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (input_fd_ >= 0) close(input_fd_);
  for (auto& t : readers_) t.join();
}

void ConsoleChild::read_into(int fd, std::string& buffer) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or EIO once a terminal's last holder closed it
    std::lock_guard lock(mutex_);
    buffer.append(chunk, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  --open_readers_;
  changed_.notify_all();
}

void ConsoleChild::send(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(input_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ConsoleChild::close_input() {
  if (input_fd_ >= 0) close(input_fd_);
  input_fd_ = -1;
}

bool ConsoleChild::terminal_echo_on() const {
  const std::optional<termios> mode = terminal_mode();
  return mode && (mode->c_lflag & ECHO) != 0;
}

std::optional<termios> ConsoleChild::terminal_mode() const {
  termios mode{};
  if (input_fd_ < 0 || tcgetattr(input_fd_, &mode) != 0) return std::nullopt;
  return mode;
}

void ConsoleChild::interrupt() { send_signal(SIGINT); }

void ConsoleChild::terminate() { send_signal(SIGTERM); }

void ConsoleChild::send_signal(int signal_number) { kill(pid_, signal_number); }

bool ConsoleChild::wait_for(std::string_view text, std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  std::size_t found = std::string::npos;
  const bool ok = changed_.wait_for(lock, timeout, [&] {
    found = output_.find(text, mark_);
    return found != std::string::npos || open_readers_ == 0;
  });
  if (!ok || found == std::string::npos) return false;
  mark_ = found + text.size();
  return true;
}

std::string ConsoleChild::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

std::string ConsoleChild::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

std::string ConsoleChild::unread_output() const {
  std::lock_guard lock(mutex_);
  return output_.substr(mark_);
}

std::optional<int> ConsoleChild::wait_exit(std::chrono::seconds timeout) {
  if (exit_code_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A death by signal N reads as 128 + N, as a shell reports it.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // The end of the output comes with the child's end: wait for that
    // rather than on a clock.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return open_readers_ == 0; });
  }
  {
    // A terminal's output may still hold the last lines after the end.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return open_readers_ == 0; });
  }
  return exit_code_;
}

}  // namespace torvik::testing
