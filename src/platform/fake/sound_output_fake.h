#pragma once

// A test sound output: records every call ("alert", "tone 1000Hz 300ms",
// "open 22050Hz, 1声道") and keeps the samples written to its streams.
// `on_write` runs inside each write, before it returns. No device at all
// (open fails with "no audio output device") or a failing write can be
// asked for. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/audio.h"

namespace torvik::platform::audio {

class FakeSoundOutput final : public SoundOutput {
 public:
  // Runs inside each write with the samples of that write.
  std::function<void(std::span<const float>)> on_write;
  bool has_device = true;
  std::optional<std::string> write_error;

  void alert() override { record("alert"); }
  void tone(std::uint32_t frequency_hz, std::chrono::milliseconds duration) override {
    record(fmt::format("tone {}Hz {}ms", frequency_hz, duration.count()));
  }
  Result<std::unique_ptr<OutputStream>> open_output(const StreamFormat& format) override {
    if (!has_device) return fail(ErrorCode::Unavailable, "no audio output device");
    record("open " + to_string(format));
    return std::unique_ptr<OutputStream>(std::make_unique<Stream>(*this));
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<float> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  std::size_t writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  class Stream final : public OutputStream {
   public:
    explicit Stream(FakeSoundOutput& owner) : owner_(owner) {}
    Status write(std::span<const float> samples) override { return owner_.written(samples); }

   private:
    FakeSoundOutput& owner_;
  };

  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  Status written(std::span<const float> samples) {
    if (on_write) on_write(samples);
    std::lock_guard lock(mutex_);
    if (write_error) return fail(ErrorCode::Unavailable, *write_error);
    samples_.insert(samples_.end(), samples.begin(), samples.end());
    ++writes_;
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<float> samples_;
  std::size_t writes_ = 0;
};

}  // namespace torvik::platform::audio
