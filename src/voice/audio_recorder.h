#pragma once

// Microphone capture for voice mode. One AudioRecorder serves one recording:
// created (the device check), started (the stream opens at the asked format,
// or the device's own when it does not offer that one), drained through the
// chunk channel while the user speaks, and stopped. The audio library calls
// on_audio_data on its own capture thread; chunks of at least 1024 samples
// cross to the consumer over an unbounded channel, so the capture thread
// never waits for it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio.h"
#include "utils/channel.h"
#include "utils/result.h"

namespace torvik::voice {

inline constexpr std::string_view kRecorderLogTarget = "torvik::audio::recorder";

struct AudioConfig {
  std::uint32_t sample_rate = 44100;  // target rate, Hz
  std::uint16_t bit_depth = 16;       // carried only
  std::uint16_t channels = 2;         // target channel count
  std::uint32_t buffer_duration_ms = 100;
  float vad_sensitivity = 0.5f;  // carried only

  // "AudioConfig { sample_rate: 44100, bit_depth: 16, channels: 2,
  // buffer_duration_ms: 100, vad_sensitivity: 0.5 }"
  std::string to_string() const;
};

// One clip or one chunk: interleaved samples, nominally -1.0 to 1.0.
struct RecordedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;

  // Samples / (channels x rate), in 32-bit floats.
  float audio_duration_secs() const;
};

enum class RecordingState { Uninitialized, Ready, Recording, Stopped, Error };

// The recorder's state, shared with the capture thread. Thread-safe.
class SharedRecordingState {
 public:
  RecordingState get() const;
  // The message of the Error state (empty in the others).
  std::string message() const;
  void set(RecordingState state, std::string message = {});
  // Moves Ready to Recording; refuses any other state ("录制器已在运行",
  // "录制器错误状态: " + message, "录制器未就绪").
  Status begin_recording();

 private:
  mutable std::mutex mutex_;
  RecordingState state_ = RecordingState::Uninitialized;
  std::string message_;
};

// Samples per chunk at a capture format: channels x (rate x 100 / 1000), in
// whole samples. 44100 Hz stereo: 8820.
std::size_t chunk_threshold(std::uint32_t sample_rate, std::uint16_t channels);

// A chunk leaves once this many samples are buffered, below the threshold.
inline constexpr std::size_t kChunkSendSamples = 1024;

// What the capture callbacks work on: the shared state, the capture buffer,
// the sending end of the chunk channel and the capture format. Owned by the
// capture stream's callbacks. Thread-safe.
class CaptureContext {
 public:
  CaptureContext(std::shared_ptr<SharedRecordingState> state, utils::Sender<RecordedAudio> sender,
                 platform::audio::StreamFormat capture);

  // One block from the capture thread: kept only while Recording; a chunk is
  // sent when the buffer reaches the threshold or 1024 samples. A chunk the
  // receiver is gone for is dropped with a warning.
  void on_audio_data(std::span<const float> samples);
  // A stream error: logged; capture goes on.
  void on_stream_error(std::string_view error);

  std::size_t threshold() const { return threshold_; }

 private:
  std::shared_ptr<SharedRecordingState> state_;
  utils::Sender<RecordedAudio> sender_;
  const platform::audio::StreamFormat capture_;
  const std::size_t threshold_;
  std::mutex buffer_mutex_;
  std::vector<float> buffer_;
};

class AudioRecorder {
 public:
  // Stops the recording if it still runs and waits for the capture thread.
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Opens and starts the capture stream; chunks arrive on the returned
  // receiver until stop_recording. Allowed once, from Ready; the state stays
  // Recording when a later step fails.
  Result<utils::Receiver<RecordedAudio>> start_recording();
  // Stops capture and waits for the capture thread. Samples still buffered
  // (fewer than one chunk) are not sent.
  void stop_recording();

  RecordingState state() const { return state_->get(); }
  const AudioConfig& config() const { return config_; }

 private:
  friend Result<std::unique_ptr<AudioRecorder>> new_recorder(
      AudioConfig config, std::unique_ptr<platform::audio::AudioSystem> system);
  AudioRecorder(AudioConfig config, std::unique_ptr<platform::audio::AudioSystem> system);

  std::shared_ptr<SharedRecordingState> state_;
  AudioConfig config_;
  std::unique_ptr<platform::audio::AudioSystem> system_;
  std::optional<utils::Sender<RecordedAudio>> sender_;
  // Declared after system_: destroyed (stopped) before it.
  std::unique_ptr<platform::audio::InputStream> stream_;
};

// A recorder on the system's default microphone, Ready, or the device
// check's error ("音频设备检查失败: " + reason). The audio library's own
// diagnostic lines become trace lines of the recorder's log target.
Result<std::unique_ptr<AudioRecorder>> new_recorder(AudioConfig config);
// The same on the given audio system (tests use the fake device).
Result<std::unique_ptr<AudioRecorder>> new_recorder(AudioConfig config,
                                                    std::unique_ptr<platform::audio::AudioSystem> system);

}  // namespace torvik::voice
