#pragma once

// A test microphone: an AudioSystem built from a description (device or none,
// readable name or not, default format or its error, the formats it
// captures, open and start failures) that plays a WAV file or a sample
// vector. Its stream has a thread of its own that hands blocks of samples to
// the data callback only when the test asks (deliver, deliver_all), and
// errors injected by the test to the error callback, in the order asked, so
// tests never depend on timing. Every query, open, start and close is
// recorded in a call log. Thread-safe.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "utils/result.h"

namespace torvik::platform::audio {

struct FakeAudioDescription {
  bool has_device = true;
  // nullopt: the name cannot be read.
  std::optional<std::string> name = std::string("Fake Microphone");
  StreamFormat default_format{44100, 2};
  // When set, reading the default format fails with this text.
  std::optional<std::string> default_format_error;
  // The formats the device captures as 32-bit floats.
  std::vector<StreamFormat> supported{{44100, 2}};
  // When set, the format query fails with this text.
  std::optional<std::string> supports_error;
  std::optional<std::string> open_error;
  std::optional<std::string> start_error;
  // Frames per delivered block.
  std::size_t block_frames = 441;
  // Interleaved samples played by the stream, blocks of block_frames times
  // the stream's channel count; the last block may be shorter.
  std::vector<float> samples;
};

// The samples and format of a WAV file (16-bit integer PCM, read as v/32768,
// or 32-bit float).
struct WavClip {
  std::vector<float> samples;
  StreamFormat format;
};
Result<WavClip> read_wav_file(const std::string& path);

class FakeAudio {
 public:
  explicit FakeAudio(FakeAudioDescription description);
  ~FakeAudio();
  FakeAudio(const FakeAudio&) = delete;
  FakeAudio& operator=(const FakeAudio&) = delete;

  // A new audio system on this device (the recorder under test owns it).
  std::unique_ptr<AudioSystem> system();

  // Queues `blocks` blocks for the running stream (or the next one started).
  void deliver(std::size_t blocks);
  // Queues every block not yet queued.
  void deliver_all();
  // Queues one stream error, reported after the blocks queued before it.
  void inject_error(std::string error);
  // Waits until everything queued has been handed to the callbacks, or
  // `limit` passed; true when it has.
  bool wait_delivered(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Takes the device away (or gives it back): the default input device is
  // then none.
  void set_device_present(bool present);

  // "default_input_device", "name", "default_format", "supports 44100Hz, 2声道",
  // "open 44100Hz, 2声道", "start", "close", in call order.
  std::vector<std::string> calls() const;
  // Whether a stream is open now.
  bool stream_open() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace torvik::platform::audio
