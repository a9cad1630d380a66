// Microphone input on PortAudio 19.

#include "platform/audio.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/desktop_bell.h"
#include "utils/log.h"

namespace torvik::platform::audio {

std::string to_string(const StreamFormat& format) {
  return fmt::format("{}Hz, {}声道", format.sample_rate, format.channels);
}

namespace {

// Process-wide state of the library: a count of live leases around
// Pa_Initialize/Pa_Terminate. The mutex also serialises opening and closing
// streams, which PortAudio does not allow concurrently with (de)initialising.
std::mutex g_pa_mutex;
int g_pa_leases = 0;
bool g_printers_routed = false;

std::mutex g_sink_mutex;
std::shared_ptr<const LibraryMessageSink> g_sink;

void emit_library_line(std::string_view line) {
  std::shared_ptr<const LibraryMessageSink> sink;
  {
    std::lock_guard lock(g_sink_mutex);
    sink = g_sink;
  }
  if (sink && *sink) (*sink)(line);
}

void alsa_error_printer(const char* file, int line, const char* function, int err, const char* fmt_text,
                        ...) {
  char message[512];
  va_list args;
  va_start(args, fmt_text);
  std::vsnprintf(message, sizeof message, fmt_text, args);
  va_end(args);
  std::string text =
      fmt::format("ALSA lib {}:{}:({}) {}", file ? file : "", line, function ? function : "", message);
  if (err != 0) text += fmt::format(": {}", snd_strerror(err));
  emit_library_line(text);
}

void jack_printer(const char* message) { emit_library_line(fmt::format("JACK: {}", message ? message : "")); }

std::string pa_error_text(PaError err) {
  const char* text = Pa_GetErrorText(err);
  return text ? text : fmt::format("PortAudio error {}", static_cast<int>(err));
}

// One lease on Pa_Initialize. ok() is false (with the library's error) when
// the initialisation failed; such a lease holds nothing.
class PaLease {
 public:
  PaLease() {
    std::lock_guard lock(g_pa_mutex);
    if (!g_printers_routed) {
      // Before the first initialisation: ALSA and JACK print to standard
      // error unless told otherwise, in the middle of the console.
      snd_lib_error_set_handler(&alsa_error_printer);
      jack_set_error_function(&jack_printer);
      jack_set_info_function(&jack_printer);
      g_printers_routed = true;
    }
    const PaError err = Pa_Initialize();
    if (err != paNoError) {
      error_ = pa_error_text(err);
      return;
    }
    ++g_pa_leases;
    held_ = true;
  }
  ~PaLease() {
    if (!held_) return;
    std::lock_guard lock(g_pa_mutex);
    if (--g_pa_leases == 0) (void)Pa_Terminate();
  }
  PaLease(const PaLease&) = delete;
  PaLease& operator=(const PaLease&) = delete;

  bool ok() const { return held_; }
  const std::string& error() const { return error_; }

 private:
  bool held_ = false;
  std::string error_;
};

// What the PortAudio callback reaches; owned by the stream.
struct CallbackTarget {
  DataCallback on_data;
  ErrorCallback on_error;
  int channels = 0;
};

int pa_callback(const void* input, void* /*output*/, unsigned long frames,
                const PaStreamCallbackTimeInfo* /*time*/, PaStreamCallbackFlags flags, void* user) {
  auto* target = static_cast<CallbackTarget*>(user);
  if ((flags & paInputOverflow) != 0 && target->on_error) target->on_error("input overflow");
  if (input != nullptr && target->on_data) {
    target->on_data(std::span<const float>(static_cast<const float*>(input),
                                           frames * static_cast<unsigned long>(target->channels)));
  }
  return paContinue;
}

class PaInputStream final : public InputStream {
 public:
  PaInputStream(std::shared_ptr<PaLease> lease, std::unique_ptr<CallbackTarget> target)
      : lease_(std::move(lease)), target_(std::move(target)) {}
  ~PaInputStream() override {
    if (stream_ == nullptr) return;
    // Pa_StopStream returns once the callback has run for the last time.
    std::lock_guard lock(g_pa_mutex);
    if (started_) (void)Pa_StopStream(stream_);
    (void)Pa_CloseStream(stream_);
  }

  Status start() override {
    const PaError err = Pa_StartStream(stream_);
    if (err != paNoError) return fail(ErrorCode::Unavailable, pa_error_text(err));
    started_ = true;
    return {};
  }

  PaStream** slot() { return &stream_; }
  CallbackTarget* target() { return target_.get(); }

 private:
  std::shared_ptr<PaLease> lease_;
  std::unique_ptr<CallbackTarget> target_;
  PaStream* stream_ = nullptr;
  bool started_ = false;
};

class PaInputDevice final : public InputDevice {
 public:
  PaInputDevice(std::shared_ptr<PaLease> lease, PaDeviceIndex index)
      : lease_(std::move(lease)), index_(index) {}

  std::string name() override {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    return info != nullptr && info->name != nullptr ? std::string(info->name) : std::string();
  }

  Result<StreamFormat> default_format() override {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (info == nullptr) return fail(ErrorCode::Unavailable, pa_error_text(paInvalidDevice));
    if (info->maxInputChannels <= 0)
      return fail(ErrorCode::Unavailable, pa_error_text(paInvalidChannelCount));
    // PortAudio reports the widest channel count a device accepts (128 for
    // ALSA's "default"); a microphone's own format has at most two.
    return StreamFormat{static_cast<std::uint32_t>(info->defaultSampleRate),
                        static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2))};
  }

  Result<bool> supports(const StreamFormat& format) override {
    const PaStreamParameters params = parameters(format);
    const PaError err = Pa_IsFormatSupported(&params, nullptr, format.sample_rate);
    if (err == paFormatIsSupported) return true;
    if (err == paInvalidSampleRate || err == paInvalidChannelCount || err == paSampleFormatNotSupported)
      return false;
    return fail(ErrorCode::Unavailable, pa_error_text(err));
  }

  Result<std::unique_ptr<InputStream>> open_input(const StreamFormat& format, DataCallback on_data,
                                                  ErrorCallback on_error) override {
    auto target = std::make_unique<CallbackTarget>();
    target->on_data = std::move(on_data);
    target->on_error = std::move(on_error);
    target->channels = format.channels;
    auto stream = std::make_unique<PaInputStream>(lease_, std::move(target));
    const PaStreamParameters params = parameters(format);
    PaError err;
    {
      std::lock_guard lock(g_pa_mutex);
      err = Pa_OpenStream(stream->slot(), &params, nullptr, format.sample_rate, paFramesPerBufferUnspecified,
                          paNoFlag, &pa_callback, stream->target());
    }
    if (err != paNoError) return fail(ErrorCode::Unavailable, pa_error_text(err));
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  PaStreamParameters parameters(const StreamFormat& format) const {
    PaStreamParameters params{};
    params.device = index_;
    params.channelCount = format.channels;
    params.sampleFormat = paFloat32;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    params.suggestedLatency = info != nullptr ? info->defaultLowInputLatency : 0.0;
    params.hostApiSpecificStreamInfo = nullptr;
    return params;
  }

  std::shared_ptr<PaLease> lease_;
  PaDeviceIndex index_;
};

class PaAudioSystem final : public AudioSystem {
 public:
  PaAudioSystem() : lease_(std::make_shared<PaLease>()) {}

  Result<std::unique_ptr<InputDevice>> default_input_device() override {
    if (!lease_->ok()) return fail(ErrorCode::Unavailable, lease_->error());
    const PaDeviceIndex index = Pa_GetDefaultInputDevice();
    if (index == paNoDevice) return std::unique_ptr<InputDevice>();
    return std::unique_ptr<InputDevice>(std::make_unique<PaInputDevice>(lease_, index));
  }

 private:
  std::shared_ptr<PaLease> lease_;
};

constexpr std::string_view kSoundTarget = "juvo::platform::audio";
constexpr std::uint32_t kToneRate = 44100;

// A blocking-write stream on the default output device.
class PaOutputStream final : public OutputStream {
 public:
  PaOutputStream(std::shared_ptr<PaLease> lease, int channels)
      : lease_(std::move(lease)), channels_(channels) {}
  ~PaOutputStream() override {
    if (stream_ == nullptr) return;
    std::lock_guard lock(g_pa_mutex);
    if (started_) (void)Pa_StopStream(stream_);  // plays what is still queued
    (void)Pa_CloseStream(stream_);
  }

  Status start() {
    const PaError err = Pa_StartStream(stream_);
    if (err != paNoError) return fail(ErrorCode::Unavailable, pa_error_text(err));
    started_ = true;
    return {};
  }

  Status write(std::span<const float> samples) override {
    const auto frames = static_cast<unsigned long>(samples.size() / static_cast<std::size_t>(channels_));
    if (frames == 0) return {};
    const PaError err = Pa_WriteStream(stream_, samples.data(), frames);
    // An underflow only means the device ran dry before this block came.
    if (err != paNoError && err != paOutputUnderflowed)
      return fail(ErrorCode::Unavailable, pa_error_text(err));
    return {};
  }

  PaStream** slot() { return &stream_; }

 private:
  std::shared_ptr<PaLease> lease_;
  int channels_;
  PaStream* stream_ = nullptr;
  bool started_ = false;
};

class PaSoundOutput final : public SoundOutput {
 public:
  PaSoundOutput() : lease_(std::make_shared<PaLease>()) {}

  void alert() override { ring_desktop_bell(); }

  void tone(std::uint32_t frequency_hz, std::chrono::milliseconds duration) override {
    auto stream = open_output({kToneRate, 1});
    if (!stream) {
      log::debug(kSoundTarget, "tone of {} Hz not played: {}", frequency_hz, stream.error().message());
      return;
    }
    const auto count = static_cast<std::size_t>(kToneRate * duration.count() / 1000);
    std::vector<float> samples(count);
    // A 5 ms ramp at both ends keeps the tone from clicking.
    const std::size_t ramp = std::min<std::size_t>(kToneRate / 200, count / 2);
    for (std::size_t i = 0; i < count; ++i) {
      float level = 0.5f;
      if (ramp > 0 && i < ramp) level *= static_cast<float>(i) / static_cast<float>(ramp);
      if (ramp > 0 && count - i <= ramp)
        level *= static_cast<float>(count - i - 1) / static_cast<float>(ramp);
      samples[i] = level * static_cast<float>(
                               std::sin(2.0 * M_PI * frequency_hz * static_cast<double>(i) / kToneRate));
    }
    if (auto written = (*stream)->write(samples); !written) {
      log::debug(kSoundTarget, "tone of {} Hz not played: {}", frequency_hz, written.error().message());
    }
  }

  Result<std::unique_ptr<OutputStream>> open_output(const StreamFormat& format) override {
    if (!lease_->ok()) return fail(ErrorCode::Unavailable, lease_->error());
    const PaDeviceIndex index = Pa_GetDefaultOutputDevice();
    const PaDeviceInfo* info = index == paNoDevice ? nullptr : Pa_GetDeviceInfo(index);
    if (info == nullptr) return fail(ErrorCode::Unavailable, "no audio output device");
    PaStreamParameters params{};
    params.device = index;
    params.channelCount = format.channels;
    params.sampleFormat = paFloat32;
    params.suggestedLatency = info->defaultHighOutputLatency;
    auto stream = std::make_unique<PaOutputStream>(lease_, format.channels);
    PaError err;
    {
      std::lock_guard lock(g_pa_mutex);
      err = Pa_OpenStream(stream->slot(), nullptr, &params, format.sample_rate, paFramesPerBufferUnspecified,
                          paNoFlag, nullptr, nullptr);
    }
    if (err != paNoError) return fail(ErrorCode::Unavailable, pa_error_text(err));
    JUVO_TRY(stream->start());
    return std::unique_ptr<OutputStream>(std::move(stream));
  }

 private:
  std::shared_ptr<PaLease> lease_;
};

void set_library_sink(LibraryMessageSink library_messages) {
  std::lock_guard lock(g_sink_mutex);
  g_sink =
      library_messages ? std::make_shared<const LibraryMessageSink>(std::move(library_messages)) : nullptr;
}

}  // namespace

std::unique_ptr<AudioSystem> open_system_audio(LibraryMessageSink library_messages) {
  set_library_sink(std::move(library_messages));
  return std::make_unique<PaAudioSystem>();
}

std::unique_ptr<SoundOutput> open_system_sound_output(LibraryMessageSink library_messages) {
  set_library_sink(std::move(library_messages));
  return std::make_unique<PaSoundOutput>();
}

}  // namespace torvik::platform::audio
