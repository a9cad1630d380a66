#pragma once

// A key listener driven by the test: events queued with send() are handed to
// the callback on the listening thread, in order; fail() makes listen()
// return an error at once. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "platform/key_listener.h"

namespace torvik::platform {

class FakeKeyListener final : public KeyListener {
 public:
  Status listen(std::stop_token stop, const KeyEventCallback& on_key) override {
    std::unique_lock lock(mutex_);
    if (failure_) return torvik::fail(ErrorCode::Unavailable, *failure_);
    listening_ = true;
    changed_.notify_all();
    while (true) {
      changed_.wait(lock, stop, [&] { return !queue_.empty(); });
      if (stop.stop_requested()) break;
      KeyEvent event = queue_.front();
      queue_.pop_front();
      lock.unlock();
      on_key(event);
      lock.lock();
      ++handled_;
      changed_.notify_all();
    }
    listening_ = false;
    stopped_ = true;
    changed_.notify_all();
    return {};
  }

  void fail(std::string error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  void send(KeyEvent event) {
    std::lock_guard lock(mutex_);
    queue_.push_back(event);
    ++sent_;
    changed_.notify_all();
  }
  void press(ListenedKey key) { send({key, true}); }
  void release(ListenedKey key) { send({key, false}); }

  // Waits until every event sent so far has been handed to the callback.
  bool wait_handled(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return handled_ == sent_; });
  }
  // Waits until listen() runs.
  bool wait_listening(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return listening_; });
  }
  // True once listen() has returned after a stop request.
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<KeyEvent> queue_;
  std::optional<std::string> failure_;
  bool listening_ = false;
  bool stopped_ = false;
  std::size_t sent_ = 0;
  std::size_t handled_ = 0;
};

}  // namespace torvik::platform
