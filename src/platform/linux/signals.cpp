#include "platform/signals.h"

#include <execinfo.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/child_groups.h"

namespace torvik::platform {
namespace {

// The signals whose default action ends the process, SIGKILL and SIGSTOP
// aside (which cannot be caught) and the real-time ones after these.
constexpr int kEndingByDefault[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2,
    SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

// The lease signal's handler: the signal only tells the holder to let go,
// and the leases taken here are given back at once anyway.
extern "C" void on_lease_signal(int) {}

}  // namespace

void ignore_broken_pipe_signal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

int lease_signal() { return SIGIO; }

void quiet_lease_signal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(lease_signal(), nullptr, &current) != 0 || !is_default_signal_handling(current)) return;
    struct sigaction quiet {};
    quiet.sa_handler = on_lease_signal;
    quiet.sa_flags = SA_RESTART;
    sigemptyset(&quiet.sa_mask);
    (void)::sigaction(lease_signal(), &quiet, nullptr);
  });
}

bool is_ending_signal(int signal_number) {
  if (signal_number == SIGPIPE || signal_number == lease_signal()) return false;
  if (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX) return true;
  for (int ending : kEndingByDefault) {
    if (ending == signal_number) return true;
  }
  return false;
}

std::string capture_backtrace() {
  void* frames[128];
  int count = ::backtrace(frames, 128);
  if (count <= 1) return {};
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
  if (!symbols) return {};
  std::string out;
  for (int i = 1; i < count; ++i) {
    out += std::to_string(i - 1);
    out += ": ";
    out += symbols.get()[i];
    if (i + 1 < count) out += '\n';
  }
  return out;
}

}  // namespace torvik::platform
