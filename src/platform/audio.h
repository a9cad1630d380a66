#pragma once

// Microphone input: the default input device of the system's audio host, its
// format queries, and an input stream of interleaved 32-bit float samples
// whose callbacks run on the audio library's own capture thread. On Linux
// this is PortAudio (ALSA, and PulseAudio or PipeWire through their ALSA
// plugins); fake/audio_fake.h is a test device fed from a WAV file or a
// sample vector.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace torvik::platform::audio {

// A capture format: frames per second and interleaved channels.
struct StreamFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;

  bool operator==(const StreamFormat&) const = default;
};

// "44100Hz, 2声道", the form the log lines show.
std::string to_string(const StreamFormat& format);

// One block of interleaved samples (frames x channels). Runs on the capture
// thread; the span is valid only during the call.
using DataCallback = std::function<void(std::span<const float> samples)>;
// A stream error reported by the library ("input overflow"); capture goes on.
using ErrorCallback = std::function<void(std::string_view error)>;

// An open input stream. Destroying it stops it and waits until the capture
// thread has left the callbacks, so nothing the callbacks use may be
// destroyed before the stream.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Starts calling back; fails with the library's error text.
  virtual Status start() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  // The device's friendly name; empty when it cannot be read.
  virtual std::string name() = 0;
  // The device's own input format; fails with the library's error text.
  virtual Result<StreamFormat> default_format() = 0;
  // Whether the device captures `format` as 32-bit floats: false for "no such
  // format", an error (the library's text) when the query itself failed.
  virtual Result<bool> supports(const StreamFormat& format) = 0;
  // Opens an input stream of 32-bit floats in `format` with the library's
  // default buffer size; fails with the library's error text.
  virtual Result<std::unique_ptr<InputStream>> open_input(const StreamFormat& format, DataCallback on_data,
                                                          ErrorCallback on_error) = 0;
};

// The audio host. Holding one keeps the audio library initialised; devices
// and streams must be destroyed before the system that made them.
class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // The default input device, or nullptr when there is none. Fails with the
  // library's error text when the host could not be initialised.
  virtual Result<std::unique_ptr<InputDevice>> default_input_device() = 0;
};

// Diagnostic lines the audio library and its back ends would otherwise print
// to standard error (ALSA's and JACK's messages), one line per call.
using LibraryMessageSink = std::function<void(std::string_view line)>;

// Sound output: the desktop's alert sound, a sine tone and a blocking PCM
// stream on the default output device.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Plays interleaved samples (-1.0 to 1.0) in the stream's format; returns
  // when the device has taken them. Fails with the library's error text.
  virtual Status write(std::span<const float> samples) = 0;
};

class SoundOutput {
 public:
  virtual ~SoundOutput() = default;
  // The desktop's alert sound; nothing when there is no display.
  virtual void alert() = 0;
  // A sine tone of `frequency_hz` for `duration`; blocks for its length.
  // Without an output device it returns at once (a debug line says why).
  virtual void tone(std::uint32_t frequency_hz, std::chrono::milliseconds duration) = 0;
  // A stream on the default output device in `format`; fails with the
  // library's error text, or "no audio output device".
  virtual Result<std::unique_ptr<OutputStream>> open_output(const StreamFormat& format) = 0;
};

// The system's sound output: the X keyboard bell, and PortAudio's default
// output device through a lease of its own. `library_messages` as for
// open_system_audio.
std::unique_ptr<SoundOutput> open_system_sound_output(LibraryMessageSink library_messages);

// The system's audio host (PortAudio on Linux). Each one holds a lease on the
// library's initialisation, so a device plugged in after an earlier system
// was released is found by the next one. `library_messages` receives the
// library's diagnostic lines from now on (it replaces an earlier sink; empty:
// they are dropped); nothing is written to standard error. Thread-safe.
std::unique_ptr<AudioSystem> open_system_audio(LibraryMessageSink library_messages);

}  // namespace torvik::platform::audio
