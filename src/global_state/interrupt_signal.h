#pragma once

// Turns the console's Escape key and the window app's stop buttons into one
// object that a long-running step waits on, on a thread of its own, while it
// does its work; when the wait returns true the step is abandoned.
//
// Typical race (the waiter is cancelled when the work ends first):
//
//   auto signal = create_interrupt_signal();          // or a session form
//   std::jthread waiter([&](std::stop_token st) {
//     if (wait_for_interrupt(*signal, st)) kill_the_child();
//   });
//   run_the_child();                                  // ~jthread cancels the wait
//
// Stops are noticed within about 50 ms: the Escape key and the stop flags are
// polled on a 50 ms tick.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "global_state/abort_flags.h"

#include "utils/result.h"

namespace torvik::global_state {

namespace detail {
struct EscapeChannel;
}

// Owned by the step that created it; move-only. Three forms:
// - Escape: a watcher thread polls the Escape key and fires once when it is
//   found down. The watcher belongs to the signal: it stops (and is joined)
//   as soon as the signal, or the wait that took it over, ends, so watchers
//   never outlive their step.
// - Session: watches that session's stop flag and the GUI stop flag.
// - Inert: never fires (inside the sandbox worker, where stopping is the
//   parent process's business).
// Not thread-safe: one thread waits on a signal at a time.
class InterruptSignal {
 public:
  InterruptSignal(InterruptSignal&&) noexcept;
  InterruptSignal& operator=(InterruptSignal&&) noexcept;
  ~InterruptSignal();

  const std::optional<std::string>& session_id() const { return session_id_; }

 private:
  friend Result<InterruptSignal> create_interrupt_signal();
  friend InterruptSignal create_inert_interrupt_signal();
  friend InterruptSignal create_session_interrupt_signal(std::string session_id);
  friend bool wait_for_interrupt(InterruptSignal& signal, std::stop_token cancel);

  InterruptSignal();

  std::unique_ptr<detail::EscapeChannel> receiver_;
  std::optional<std::string> session_id_;
};

// Blocks until the Escape key is found down (true) or `cancel` is requested
// (false). Polls the key every 50 ms, the first time at once; a press that
// starts and ends between two polls is not seen, and a press is not consumed.
bool wait_for_escape_key(std::stop_token cancel = {});

// As wait_for_escape_key, and also true once the stop flag of `session_id`
// is set (a scheduled run its process cuts short as it ends), polled on the
// same tick.
bool wait_for_escape_key_or_session_stop(std::string_view session_id, std::stop_token cancel = {});

// While alive, a thread of its own sets `flag` once the Escape key is found
// down (wait_for_escape_key): the Escape watcher of a task's stop flag. The
// thread is stopped and joined on destruction. When no thread can be
// started, nothing watches the key.
class EscapeKeySetsFlag {
 public:
  explicit EscapeKeySetsFlag(InterruptFlag flag);
  EscapeKeySetsFlag(const EscapeKeySetsFlag&) = delete;
  EscapeKeySetsFlag& operator=(const EscapeKeySetsFlag&) = delete;

 private:
  std::jthread watcher_;
};

// The Escape form; starts its watcher thread. Fails (Unavailable) only when
// no thread can be started.
Result<InterruptSignal> create_interrupt_signal();
// The inert form; starts nothing.
InterruptSignal create_inert_interrupt_signal();
// The session form for `session_id`.
InterruptSignal create_session_interrupt_signal(std::string session_id);

// Blocks until a stop is asked for (true), or the Escape watcher ended
// without firing, or `cancel` is requested (false). An inert signal waits for
// `cancel` alone. The first wait on an Escape-form signal takes its watcher
// over and stops it when the wait returns, so later waits on that signal are
// inert; waits on a session-form signal can be repeated.
bool wait_for_interrupt(InterruptSignal& signal, std::stop_token cancel = {});

}  // namespace torvik::global_state
