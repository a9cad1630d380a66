#pragma once

// An EventSink that records what the pump queues, for the pump's tests on
// Linux and its Windows driver under Wine. Each event becomes one line, in
// the order it was queued: "stdout N" / "stderr N" (a chunk of N bytes),
// "exit C released=K" and "close C released=K" (K: the shares given back
// before it was queued). Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "addon/pump.h"

namespace torvik::midspawn {

class RecordingSink final : public EventSink {
 public:
  bool post_chunk(OutputStream stream, std::vector<char> chunk) override {
    const std::lock_guard lock(mutex_);
    const bool standard_output = stream == OutputStream::standard_output;
    log_.push_back(std::string(standard_output ? "stdout " : "stderr ") + std::to_string(chunk.size()));
    (standard_output ? output_ : error_).append(chunk.data(), chunk.size());
    changed_.notify_all();
    return true;
  }
  bool post_exit(std::uint32_t code) override { return post_code("exit", code); }
  bool post_close(std::uint32_t code) override { return post_code("close", code); }
  void release() override {
    const std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }

  // Adds a line of the caller's own to the log.
  void note(const std::string& line) {
    const std::lock_guard lock(mutex_);
    log_.push_back(line);
  }

  // Waits until `shares` shares have been given back, at most `limit`;
  // answers how many have.
  int wait_released(int shares, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return released_ >= shares; });
    return released_;
  }

  // Waits until some standard output has arrived, at most `limit`.
  bool wait_output(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !output_.empty(); });
  }

  std::vector<std::string> log() const {
    const std::lock_guard lock(mutex_);
    return log_;
  }
  std::string output() const {
    const std::lock_guard lock(mutex_);
    return output_;
  }
  std::string error_output() const {
    const std::lock_guard lock(mutex_);
    return error_;
  }
  int released() const {
    const std::lock_guard lock(mutex_);
    return released_;
  }

 private:
  bool post_code(const char* kind, std::uint32_t code) {
    const std::lock_guard lock(mutex_);
    log_.push_back(std::string(kind) + " " + std::to_string(code) + " released=" + std::to_string(released_));
    return true;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  std::string output_;
  std::string error_;
  int released_ = 0;
};

}  // namespace torvik::midspawn
