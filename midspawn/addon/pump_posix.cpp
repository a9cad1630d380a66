// The Linux stand-in of the pump's threads and exit wait. Readers block in
// poll() over their pipe and the child's stop eventfd (the counterpart of
// CancelSynchronousIo), then read(). The exit wait is one process-wide
// watcher thread, started at the first child, blocking in epoll_wait over the
// children's pidfds (the counterpart of the system's wait pool: nothing
// polls); it reaps each child with waitid. Node reaps only its own children,
// by their ids, so ours are left to the watcher.

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/win32_error.h"
#include "pump.h"

namespace torvik::midspawn {
namespace {

int as_fd(std::intptr_t handle) { return static_cast<int>(handle); }

// Threads of the pump run this module's code for as long as their children
// keep their pipes open, also after the host would unload it (Node unloads an
// add-on with the Worker that loaded it). The first thread therefore pins the
// module for the life of the process.
void pin_this_module() {
  static const bool pinned = [] {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&pin_this_module), &info) == 0 || info.dli_fname == nullptr)
      return false;
    // The handle is kept on purpose: with RTLD_NODELETE the module stays.
    return ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
  }();
  (void)pinned;
}

// Runs `body(argument)` on a detached thread with every signal blocked, so
// that the host's signals keep reaching the host's own threads. Answers the
// error code of pthread_create (0 on success).
int start_detached(void* (*body)(void*), void* argument) {
  pin_this_module();
  sigset_t all;
  sigfillset(&all);
  sigset_t previous;
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, body, argument);
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return error;
}

void* reader_main(void* argument) {
  const std::unique_ptr<std::shared_ptr<ReaderContext>> reader(
      static_cast<std::shared_ptr<ReaderContext>*>(argument));
  run_reader(**reader);
  return nullptr;
}

// The watcher's epoll set, made with its thread at the first registration.
// Both last as long as the process (the thread never ends), so nothing here
// is ever destroyed.
struct Watcher {
  int epoll_fd = -1;
  int error = 0;  // why the watcher could not start
};

void* watcher_main(void* argument) {
  const int epoll_fd = static_cast<int>(reinterpret_cast<std::intptr_t>(argument));
  epoll_event events[16];
  for (;;) {
    const int count = ::epoll_wait(epoll_fd, events, 16, -1);
    for (int i = 0; i < count; ++i) on_process_exit(static_cast<ExitWait*>(events[i].data.ptr));
  }
  return nullptr;
}

const Watcher& watcher() {
  static const Watcher instance = [] {
    Watcher made;
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) {
      made.error = errno;
      return made;
    }
    made.error = start_detached(watcher_main, reinterpret_cast<void*>(static_cast<std::intptr_t>(epoll_fd)));
    if (made.error != 0) {
      ::close(epoll_fd);
      return made;
    }
    made.epoll_fd = epoll_fd;
    return made;
  }();
  return instance;
}

}  // namespace

ReaderStop::ReaderStop() : handle_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ReaderStop::~ReaderStop() {
  if (handle_ >= 0) ::close(as_fd(handle_));
}

void ReaderStop::wake() {
  if (handle_ < 0) return;
  const std::uint64_t one = 1;
  while (::write(as_fd(handle_), &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

ReaderContext::~ReaderContext() = default;

namespace pump_system {

std::size_t read_pipe(ReaderContext& reader, char* buffer, std::size_t size) {
  pollfd waits[2] = {{as_fd(reader.pipe), POLLIN, 0},
                     {reader.stop_event ? as_fd(reader.stop_event->handle()) : -1, POLLIN, 0}};
  for (;;) {
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (waits[1].revents != 0) return 0;
    const ssize_t got = ::read(as_fd(reader.pipe), buffer, size);
    if (got < 0 && errno == EINTR) continue;
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
}

void close_pipe(std::intptr_t pipe) {
  if (pipe >= 0) ::close(as_fd(pipe));
}

bool start_thread(const std::shared_ptr<ReaderContext>& reader) {
  auto shared = std::make_unique<std::shared_ptr<ReaderContext>>(reader);
  if (start_detached(reader_main, shared.get()) != 0) return false;
  shared.release();  // the thread owns it now
  return true;
}

void wake_reader(ReaderContext& reader) {
  if (reader.stop_event) reader.stop_event->wake();
}

std::uint32_t read_exit_code(std::intptr_t process) {
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(process), &info, WEXITED) != 0) {
    if (errno != EINTR) return 1;
  }
  // A child ended by a signal has no exit code.
  if (info.si_code != CLD_EXITED) return 1;
  return static_cast<std::uint32_t>(info.si_status);
}

void close_process(std::intptr_t process) {
  if (process >= 0) ::close(as_fd(process));
}

// Closing the pidfd has already taken it out of the epoll set.
void unregister_exit_wait(std::intptr_t) {}

}  // namespace pump_system

// A watcher that could not start is reported like a failed epoll_ctl, with
// the code of the call that failed.
std::intptr_t register_system_exit_wait(ExitWait& wait, std::uint32_t& error) {
  const Watcher& running = watcher();
  if (running.epoll_fd < 0) {
    error = static_cast<std::uint32_t>(running.error);
    return 0;
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.ptr = &wait;
  if (::epoll_ctl(running.epoll_fd, EPOLL_CTL_ADD, as_fd(wait.process), &event) != 0) {
    error = static_cast<std::uint32_t>(errno);
    return 0;
  }
  // Nothing needs the registration later: closing the pidfd ends it.
  return 1;
}

std::string exit_wait_failure_text(std::uint32_t error) {
  return format_win32_error("epoll_ctl", static_cast<std::int32_t>(error));
}

}  // namespace torvik::midspawn
