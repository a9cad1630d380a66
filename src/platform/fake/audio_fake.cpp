#include "platform/fake/audio_fake.h"

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

namespace torvik::platform::audio {

struct FakeAudio::State {
  explicit State(FakeAudioDescription d)
      : description(std::move(d)), device_present(description.has_device) {}

  const FakeAudioDescription description;
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> calls;
  bool device_present;
  // Queued work for the stream thread: a block (nullopt) or an error text.
  std::deque<std::optional<std::string>> queue;
  std::size_t queued_blocks = 0;  // blocks ever queued
  bool busy = false;              // the stream thread is inside a callback
  bool open = false;
  std::size_t position = 0;           // next sample to deliver
  std::uint16_t stream_channels = 0;  // of the last stream opened

  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
};

namespace {

using State = FakeAudio::State;

class FakeStream final : public InputStream {
 public:
  FakeStream(std::shared_ptr<State> state, StreamFormat format, DataCallback on_data, ErrorCallback on_error)
      : state_(std::move(state)),
        format_(format),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  ~FakeStream() override {
    {
      std::lock_guard lock(state_->mutex);
      stopping_ = true;
      state_->calls.push_back("close");
      state_->open = false;
    }
    state_->cv.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  Status start() override {
    state_->record("start");
    if (state_->description.start_error)
      return fail(ErrorCode::Unavailable, *state_->description.start_error);
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  void run() {
    const std::size_t block_samples = state_->description.block_frames * format_.channels;
    const auto& samples = state_->description.samples;
    std::unique_lock lock(state_->mutex);
    for (;;) {
      state_->cv.wait(lock, [&] { return stopping_ || !state_->queue.empty(); });
      if (stopping_) return;
      std::optional<std::string> item = std::move(state_->queue.front());
      state_->queue.pop_front();
      state_->busy = true;
      std::size_t begin = state_->position;
      std::size_t end = begin;
      if (!item) {
        end = std::min(samples.size(), begin + block_samples);
        state_->position = end;
      }
      lock.unlock();
      if (item) {
        on_error_(*item);
      } else if (end > begin) {
        on_data_(std::span<const float>(samples.data() + begin, end - begin));
      }
      lock.lock();
      state_->busy = false;
      state_->cv.notify_all();
    }
  }

  std::shared_ptr<State> state_;
  StreamFormat format_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  bool stopping_ = false;  // guarded by state_->mutex
  std::thread thread_;
};

class FakeDevice final : public InputDevice {
 public:
  explicit FakeDevice(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::string name() override {
    state_->record("name");
    return state_->description.name.value_or("");
  }

  Result<StreamFormat> default_format() override {
    state_->record("default_format");
    const auto& d = state_->description;
    if (d.default_format_error) return fail(ErrorCode::Unavailable, *d.default_format_error);
    return d.default_format;
  }

  Result<bool> supports(const StreamFormat& format) override {
    state_->record("supports " + to_string(format));
    const auto& d = state_->description;
    if (d.supports_error) return fail(ErrorCode::Unavailable, *d.supports_error);
    for (const auto& f : d.supported) {
      if (f == format) return true;
    }
    return false;
  }

  Result<std::unique_ptr<InputStream>> open_input(const StreamFormat& format, DataCallback on_data,
                                                  ErrorCallback on_error) override {
    state_->record("open " + to_string(format));
    if (state_->description.open_error) return fail(ErrorCode::Unavailable, *state_->description.open_error);
    {
      std::lock_guard lock(state_->mutex);
      state_->open = true;
      state_->stream_channels = format.channels;
    }
    return std::unique_ptr<InputStream>(
        std::make_unique<FakeStream>(state_, format, std::move(on_data), std::move(on_error)));
  }

 private:
  std::shared_ptr<State> state_;
};

class FakeSystem final : public AudioSystem {
 public:
  explicit FakeSystem(std::shared_ptr<State> state) : state_(std::move(state)) {}

  Result<std::unique_ptr<InputDevice>> default_input_device() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->calls.push_back("default_input_device");
      if (!state_->device_present) return std::unique_ptr<InputDevice>();
    }
    return std::unique_ptr<InputDevice>(std::make_unique<FakeDevice>(state_));
  }

 private:
  std::shared_ptr<State> state_;
};

std::uint32_t le32(const char* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint16_t le16(const char* p) {
  std::uint16_t v = 0;
  std::memcpy(&v, p, 2);
  return v;
}

}  // namespace

FakeAudio::FakeAudio(FakeAudioDescription description)
    : state_(std::make_shared<State>(std::move(description))) {}

FakeAudio::~FakeAudio() = default;

std::unique_ptr<AudioSystem> FakeAudio::system() { return std::make_unique<FakeSystem>(state_); }

void FakeAudio::deliver(std::size_t blocks) {
  {
    std::lock_guard lock(state_->mutex);
    for (std::size_t i = 0; i < blocks; ++i) state_->queue.emplace_back(std::nullopt);
    state_->queued_blocks += blocks;
  }
  state_->cv.notify_all();
}

void FakeAudio::deliver_all() {
  std::size_t blocks = 0;
  {
    std::lock_guard lock(state_->mutex);
    const auto& d = state_->description;
    const std::size_t channels =
        state_->stream_channels != 0 ? state_->stream_channels : d.default_format.channels;
    const std::size_t block = d.block_frames * channels;
    const std::size_t total = block == 0 ? 0 : (d.samples.size() + block - 1) / block;
    blocks = total > state_->queued_blocks ? total - state_->queued_blocks : 0;
  }
  deliver(blocks);
}

void FakeAudio::inject_error(std::string error) {
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.emplace_back(std::move(error));
  }
  state_->cv.notify_all();
}

bool FakeAudio::wait_delivered(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, limit, [&] { return state_->queue.empty() && !state_->busy; });
}

void FakeAudio::set_device_present(bool present) {
  std::lock_guard lock(state_->mutex);
  state_->device_present = present;
}

std::vector<std::string> FakeAudio::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

bool FakeAudio::stream_open() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

Result<WavClip> read_wav_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(ErrorCode::NotFound, "cannot open " + path);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    return fail(ErrorCode::InvalidArgument, "not a WAV file: " + path);
  }
  WavClip clip;
  std::uint16_t format_tag = 0;
  std::uint16_t bits = 0;
  bool have_format = false;
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const std::string id = bytes.substr(pos, 4);
    const std::size_t size = le32(bytes.data() + pos + 4);
    const std::size_t body = pos + 8;
    if (size > bytes.size() - body) return fail(ErrorCode::InvalidArgument, "truncated WAV chunk in " + path);
    if (id == "fmt " && size >= 16) {
      format_tag = le16(bytes.data() + body);
      clip.format.channels = le16(bytes.data() + body + 2);
      clip.format.sample_rate = le32(bytes.data() + body + 4);
      bits = le16(bytes.data() + body + 14);
      have_format = true;
    } else if (id == "data" && have_format) {
      const char* p = bytes.data() + body;
      if (format_tag == 1 && bits == 16) {
        for (std::size_t i = 0; i + 2 <= size; i += 2) {
          clip.samples.push_back(static_cast<float>(static_cast<std::int16_t>(le16(p + i))) / 32768.0f);
        }
      } else if (format_tag == 3 && bits == 32) {
        for (std::size_t i = 0; i + 4 <= size; i += 4) {
          float f = 0;
          std::memcpy(&f, p + i, 4);
          clip.samples.push_back(f);
        }
      } else {
        return fail(ErrorCode::InvalidArgument, "unsupported WAV sample format in " + path);
      }
      return clip;
    }
    pos = body + size + (size & 1);
  }
  return fail(ErrorCode::InvalidArgument, "no data chunk in " + path);
}

}  // namespace torvik::platform::audio
