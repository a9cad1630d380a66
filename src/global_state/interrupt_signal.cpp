#include "global_state/interrupt_signal.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "global_state/abort_flags.h"
#include "platform/key_state.h"

namespace torvik::global_state {
namespace {

constexpr std::chrono::milliseconds kPollTick{50};

// Sleeps one tick; false when `cancel` was requested (before or during).
bool sleep_tick(const std::stop_token& cancel) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, cancel, kPollTick, [] { return false; });
  return !cancel.stop_requested();
}

}  // namespace

namespace detail {

// A one-shot channel carrying no value from the Escape watcher thread to the
// signal's wait, plus the watcher thread itself. Destroying it stops and
// joins the watcher.
struct EscapeChannel {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool fired = false;   // the watcher saw Escape down
  bool closed = false;  // the watcher ended without firing
  std::jthread watcher;

  ~EscapeChannel() {
    // Stop and join the watcher before the state it uses goes away.
    if (watcher.joinable()) {
      watcher.request_stop();
      watcher.join();
    }
  }
};

}  // namespace detail

namespace {

// Waits for Escape, then fires the channel; if stopped first (the signal
// was dropped), closes it instead.
void escape_watcher_task(std::stop_token stop, detail::EscapeChannel& channel) {
  bool pressed = wait_for_escape_key(stop);
  {
    std::lock_guard lock(channel.mutex);
    (pressed ? channel.fired : channel.closed) = true;
  }
  channel.cv.notify_all();
}

}  // namespace

InterruptSignal::InterruptSignal() = default;
InterruptSignal::InterruptSignal(InterruptSignal&&) noexcept = default;
InterruptSignal& InterruptSignal::operator=(InterruptSignal&&) noexcept = default;
InterruptSignal::~InterruptSignal() = default;

bool wait_for_escape_key(std::stop_token cancel) {
  while (!cancel.stop_requested()) {
    if (platform::is_escape_key_down()) return true;
    if (!sleep_tick(cancel)) return false;
  }
  return false;
}

bool wait_for_escape_key_or_session_stop(std::string_view session_id, std::stop_token cancel) {
  while (!cancel.stop_requested()) {
    if (is_session_abort_requested(session_id) || platform::is_escape_key_down()) return true;
    if (!sleep_tick(cancel)) return false;
  }
  return false;
}

EscapeKeySetsFlag::EscapeKeySetsFlag(InterruptFlag flag) {
  try {
    watcher_ = std::jthread([flag = std::move(flag)](std::stop_token stop) {
      if (wait_for_escape_key(stop)) flag.set();
    });
  } catch (const std::system_error&) {
    // No thread to be had: the key is not watched.
  }
}

Result<InterruptSignal> create_interrupt_signal() {
  InterruptSignal signal;
  auto channel = std::make_unique<detail::EscapeChannel>();
  try {
    detail::EscapeChannel* raw = channel.get();
    channel->watcher = std::jthread([raw](std::stop_token stop) { escape_watcher_task(stop, *raw); });
  } catch (const std::system_error& e) {
    // No thread to be had (EAGAIN): the facility is unavailable.
    const bool os_number =
        e.code().category() == std::generic_category() || e.code().category() == std::system_category();
    return fail(Error(ErrorCode::Unavailable, fmt::format("cannot start the Escape watcher: {}", e.what()),
                      os_number ? e.code().value() : 0));
  }
  signal.receiver_ = std::move(channel);
  return signal;
}

InterruptSignal create_inert_interrupt_signal() { return InterruptSignal(); }

InterruptSignal create_session_interrupt_signal(std::string session_id) {
  InterruptSignal signal;
  signal.session_id_ = std::move(session_id);
  return signal;
}

bool wait_for_interrupt(InterruptSignal& signal, std::stop_token cancel) {
  if (signal.session_id_) {
    const std::string& id = *signal.session_id_;
    while (!cancel.stop_requested()) {
      if (is_session_abort_requested(id) || is_gui_stop_requested()) return true;
      if (!sleep_tick(cancel)) return false;
    }
    return false;
  }
  if (signal.receiver_) {
    // This wait owns the watcher now; it is stopped when the wait returns.
    std::unique_ptr<detail::EscapeChannel> channel = std::move(signal.receiver_);
    std::unique_lock lock(channel->mutex);
    channel->cv.wait(lock, cancel, [&] { return channel->fired || channel->closed; });
    return channel->fired;
  }
  // Inert: only cancellation ends the wait.
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait(lock, cancel, [] { return false; });
  return false;
}

}  // namespace torvik::global_state
