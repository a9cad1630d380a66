#include "platform/linux/child_groups.h"

#include <sched.h>
#include <sys/wait.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/linux/ending_folders.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/terminal.h"

namespace torvik::platform {
namespace {

// Lock-free slots, so that a signal handler can read them: 0 is free.
constexpr std::size_t kSlots = 4096;
std::array<std::atomic<pid_t>, kSlots> g_groups{};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// Set when the killing starts, and once it is over.
std::atomic<bool> g_killing{false};
std::atomic<bool> g_killed{false};

extern "C" void end_with_children(int signal_number) { end_process_by_signal(signal_number); }

// The longest the process waits, while it ends, for its killed children to
// be gone before it removes the folders they could still write into.
constexpr long kEndingWaitNs = 2'000'000'000;

long long now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Waits, up to kEndingWaitNs in all, until every remembered child has ended
// (a child that leads the namespaces of a confined start ends only once
// every process inside has). Safe in a signal handler.
void await_killed_children() {
  const long long deadline = now_ns() + kEndingWaitNs;
  for (const auto& slot : g_groups) {
    const pid_t pid = slot.load();
    if (pid <= 0) continue;
    while (now_ns() < deadline) {
      siginfo_t info{};
      // Not reaped here: the child's owner does that. Another thread may
      // have reaped it already (ECHILD): it has ended then too.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (info.si_pid != 0) break;
      timespec pause{0, 2'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

// What goes when the process ends: its children's groups, then its private
// folders, once the children that could write into them are gone. Safe in
// a signal handler.
void end_children_and_folders() {
  kill_child_groups();
  if (!has_ending_folders()) return;
  await_killed_children();
  remove_ending_folders();
}

void kill_at_exit() { end_children_and_folders(); }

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
  restore_terminal_now();
  end_children_and_folders();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  ::raise(signal_number);
}

void end_children_now() { end_children_and_folders(); }

void end_children_with_process() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(&kill_at_exit);
    auto take_over = [](int signal_number) {
      struct sigaction current {};
      if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
      struct sigaction action {};
      action.sa_handler = &end_with_children;
      sigemptyset(&action.sa_mask);
      ::sigaction(signal_number, &action, nullptr);
    };
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
      if (is_ending_signal(signal_number)) take_over(signal_number);
    }
  });
}

}  // namespace torvik::platform
