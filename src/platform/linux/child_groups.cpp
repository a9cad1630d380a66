#include "platform/linux/child_groups.h"

#include <sched.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/process.h"

namespace torvik::platform {
namespace {

// Lock-free slots, so that a signal handler can read them: 0 is free.
constexpr std::size_t kSlots = 4096;
std::array<std::atomic<pid_t>, kSlots> g_groups{};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// Set when the killing starts, and once it is over.
std::atomic<bool> g_killing{false};
std::atomic<bool> g_killed{false};

const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void end_with_children(int signal_number) { end_process_by_signal(signal_number); }

void kill_at_exit() { kill_child_groups(); }

}  // namespace

void remember_child_group(pid_t pid) {
  if (pid <= 0) return;
  for (auto& slot : g_groups) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, pid)) return;
  }
}

void forget_child_group(pid_t pid) {
  if (pid <= 0) return;
  for (auto& slot : g_groups) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) break;
  }
  // A killing that started before the slot was cleared may still signal the
  // group: it must be over before the caller reaps the child.
  while (g_killing.load() && !g_killed.load()) ::sched_yield();
}

void kill_child_groups() {
  g_killing.store(true);
  for (auto& slot : g_groups) {
    const pid_t pid = slot.load();
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
  g_killed.store(true);
}

bool is_default_signal_handling(const struct sigaction& action) {
  return action.sa_handler == SIG_DFL || action.sa_handler == &end_with_children;
}

void end_process_by_signal(int signal_number) {
  kill_child_groups();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  ::raise(signal_number);
}

void end_children_now() { kill_child_groups(); }

void end_children_with_process() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(&kill_at_exit);
    for (int signal_number : kEndingSignals) {
      struct sigaction current {};
      if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction action {};
      action.sa_handler = &end_with_children;
      sigemptyset(&action.sa_mask);
      ::sigaction(signal_number, &action, nullptr);
    }
  });
}

}  // namespace torvik::platform
