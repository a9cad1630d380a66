#include "platform/console_interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

namespace torvik::platform {
namespace {

// The self-pipe that carries presses from the signal handler to the waiting
// thread. Made once and kept for the life of the process, since a handler
// may still run while a listener goes.
std::atomic<int> g_pipe_write{-1};
int g_pipe_read = -1;
std::mutex g_mutex;  // guards g_pipe_read's creation and g_active
bool g_active = false;

extern "C" void on_ctrl_c(int /*signal*/) {
  const int saved = errno;
  const int fd = g_pipe_write.load();
  if (fd >= 0) {
    const char byte = 'c';
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

void drain(int fd) {
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

class SignalCtrlCListener final : public CtrlCListener {
 public:
  explicit SignalCtrlCListener(struct sigaction previous) : previous_(previous) {}

  ~SignalCtrlCListener() override {
    ::sigaction(SIGINT, &previous_, nullptr);
    std::lock_guard lock(g_mutex);
    g_active = false;
  }

  bool wait(std::stop_token stop) override {
    while (!stop.stop_requested()) {
      pollfd p{g_pipe_read, POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      if (ready > 0) {
        char byte = 0;
        if (::read(g_pipe_read, &byte, 1) == 1) return true;
      }
    }
    return false;
  }

 private:
  struct sigaction previous_;
};

}  // namespace

Result<std::unique_ptr<CtrlCListener>> listen_for_ctrl_c() {
  std::lock_guard lock(g_mutex);
  if (g_active) return fail(ErrorCode::AlreadyExists, "Ctrl+C listener already running");
  if (g_pipe_read < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(Error::from_errno(errno, "pipe2"));
    g_pipe_read = fds[0];
    g_pipe_write.store(fds[1]);
  }
  drain(g_pipe_read);
  struct sigaction action {};
  action.sa_handler = &on_ctrl_c;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction previous {};
  if (::sigaction(SIGINT, &action, &previous) != 0) {
    return std::unexpected(Error::from_errno(errno, std::string("sigaction: ") + std::strerror(errno)));
  }
  g_active = true;
  return std::unique_ptr<CtrlCListener>(std::make_unique<SignalCtrlCListener>(previous));
}

}  // namespace torvik::platform
