#include "voice/audio_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake/audio_fake.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "voice/wav.h"

namespace torvik::voice {
namespace {

using platform::audio::FakeAudio;
using platform::audio::FakeAudioDescription;
using platform::audio::StreamFormat;
using torvik::testing::LogCapture;

// A recognisable ramp: sample i is i/100000, so order and loss show.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i % 30000) / 30000.0f - 0.5f;
  return out;
}

std::vector<RecordedAudio> drain(utils::Receiver<RecordedAudio>& receiver) {
  std::vector<RecordedAudio> chunks;
  while (auto chunk = receiver.try_receive()) chunks.push_back(std::move(*chunk));
  return chunks;
}

std::vector<float> joined(const std::vector<RecordedAudio>& chunks) {
  std::vector<float> out;
  for (const auto& c : chunks) out.insert(out.end(), c.samples.begin(), c.samples.end());
  return out;
}

std::unique_ptr<AudioRecorder> ready_recorder(FakeAudio& fake, AudioConfig config = {}) {
  auto recorder = new_recorder(config, fake.system());
  EXPECT_TRUE(recorder.has_value()) << recorder.error().message();
  return recorder ? std::move(*recorder) : nullptr;
}

TEST(AudioRecorder, ChunksCarryTheSamplesOfAWavFileInOrder) {
  torvik::testing::TempHome home;
  const auto path = (home.work() / "speech.wav").string();
  {
    RecordedAudio clip{ramp(441 * 2 * 9 + 100), 44100, 2};
    std::ofstream(path, std::ios::binary) << pack_wav(clip);
  }
  auto wav = platform::audio::read_wav_file(path);
  ASSERT_TRUE(wav.has_value()) << wav.error().message();
  EXPECT_EQ(wav->format, (StreamFormat{44100, 2}));

  FakeAudioDescription description;
  description.samples = wav->samples;
  FakeAudio fake(description);
  auto recorder = ready_recorder(fake);
  ASSERT_NE(recorder, nullptr);
  auto receiver = recorder->start_recording();
  ASSERT_TRUE(receiver.has_value()) << receiver.error().message();
  EXPECT_EQ(recorder->state(), RecordingState::Recording);
  fake.deliver_all();
  ASSERT_TRUE(fake.wait_delivered());
  recorder->stop_recording();
  EXPECT_EQ(recorder->state(), RecordingState::Stopped);
  EXPECT_FALSE(fake.stream_open());

  const auto chunks = drain(*receiver);
  // Blocks of 882 samples: a chunk leaves at every second block (1764 >= 1024);
  // of the ten blocks the last one (the short tail) stays behind.
  ASSERT_EQ(chunks.size(), 4u);
  for (const auto& c : chunks) {
    EXPECT_EQ(c.sample_rate, 44100u);
    EXPECT_EQ(c.channels, 2u);
    EXPECT_EQ(c.samples.size(), 1764u);
  }
  const auto all = joined(chunks);
  EXPECT_EQ(all,
            std::vector<float>(wav->samples.begin(), wav->samples.begin() + static_cast<long>(all.size())));
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"default_input_device", "name", "default_format",
                                                    "default_input_device", "supports 44100Hz, 2声道",
                                                    "open 44100Hz, 2声道", "start", "close"}));
}

TEST(AudioRecorder, DeviceWithoutTheTargetFormatCapturesInItsOwn) {
  FakeAudioDescription description;
  description.default_format = {48000, 2};
  description.supported = {{48000, 2}};
  description.samples = ramp(4000);
  FakeAudio fake(description);
  LogCapture log;
  auto recorder = ready_recorder(fake);
  ASSERT_NE(recorder, nullptr);
  auto receiver = recorder->start_recording();
  ASSERT_TRUE(receiver.has_value()) << receiver.error().message();
  fake.deliver(2);
  ASSERT_TRUE(fake.wait_delivered());
  recorder->stop_recording();

  EXPECT_TRUE(log.has_message(log::Level::Warn, "设备不支持44100Hz/2声道，使用设备默认配置"));
  EXPECT_TRUE(
      log.has_message(log::Level::Debug, "设备默认配置: 48000Hz, 2声道 → 将发送原始格式给服务器处理"));
  EXPECT_TRUE(log.has_message(log::Level::Debug, "创建音频流，配置: 48000Hz, 2声道, 缓冲区大小: 9600"));
  const auto chunks = drain(*receiver);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].sample_rate, 48000u);
  EXPECT_EQ(chunks[0].channels, 2u);
  EXPECT_EQ(chunks[0].samples,
            std::vector<float>(description.samples.begin(), description.samples.begin() + 1764));
}

TEST(AudioRecorder, CreationLogsTheConfigDeviceAndFormat) {
  FakeAudioDescription description;
  description.name = std::nullopt;
  FakeAudio fake(description);
  LogCapture log;
  auto recorder = ready_recorder(fake);
  ASSERT_NE(recorder, nullptr);
  EXPECT_EQ(recorder->state(), RecordingState::Ready);
  const auto debug = log.messages(log::Level::Debug);
  EXPECT_EQ(debug, (std::vector<std::string>{
                       "创建音频录制器，配置: AudioConfig { sample_rate: 44100, bit_depth: 16, channels: 2, "
                       "buffer_duration_ms: 100, vad_sensitivity: 0.5 }",
                       "初始化音频录制器", "音频设备: Unknown", "默认配置: 44100Hz, 2声道",
                       "音频录制器初始化成功"}));
}

TEST(AudioRecorder, FailedDeviceChecksFailCreation) {
  struct Case {
    const char* name;
    FakeAudioDescription description;
    std::string error;
  };
  FakeAudioDescription no_device;
  no_device.has_device = false;
  FakeAudioDescription bad_format;
  bad_format.default_format_error = "Invalid device";
  const std::vector<Case> cases = {
      {"no device", no_device, "音频设备检查失败: 未找到默认音频输入设备"},
      {"default format unreadable", bad_format, "音频设备检查失败: 获取音频设备配置失败: Invalid device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudio fake(c.description);
    LogCapture log;
    auto recorder = new_recorder(AudioConfig{}, fake.system());
    ASSERT_FALSE(recorder.has_value());
    EXPECT_EQ(recorder.error().message(), c.error);
    EXPECT_TRUE(log.has_message(log::Level::Error, c.error));
  }
}

TEST(AudioRecorder, StartFailuresCarryTheirTexts) {
  struct Case {
    const char* name;
    FakeAudioDescription description;
    bool unplug;
    std::string error;
  };
  FakeAudioDescription plain;
  FakeAudioDescription open_fails;
  open_fails.open_error = "Device unavailable";
  FakeAudioDescription query_fails;
  query_fails.supports_error = "Illegal combination of I/O devices";
  FakeAudioDescription default_fails;
  default_fails.supported = {};
  FakeAudioDescription start_fails;
  start_fails.start_error = "Unanticipated host error";
  const std::vector<Case> cases = {
      {"no device at start", plain, true, "未找到默认音频输入设备"},
      {"open failure", open_fails, false, "Device unavailable"},
      {"format query failure", query_fails, false, "Illegal combination of I/O devices"},
      {"start failure", start_fails, false, "Unanticipated host error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudio fake(c.description);
    auto recorder = ready_recorder(fake);
    ASSERT_NE(recorder, nullptr);
    if (c.unplug) fake.set_device_present(false);
    auto receiver = recorder->start_recording();
    ASSERT_FALSE(receiver.has_value());
    EXPECT_EQ(receiver.error().message(), c.error);
    // A start that failed after the state check leaves the recorder Recording.
    EXPECT_EQ(recorder->state(), RecordingState::Recording);
    EXPECT_EQ(recorder->start_recording().error().message(), "录制器已在运行");
  }
}

TEST(AudioRecorder, StartIsAllowedOnlyFromReady) {
  struct Case {
    RecordingState state;
    std::string message;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {RecordingState::Ready, "", std::nullopt},
      {RecordingState::Recording, "", "录制器已在运行"},
      {RecordingState::Error, "音频设备检查失败: 未找到默认音频输入设备",
       "录制器错误状态: 音频设备检查失败: 未找到默认音频输入设备"},
      {RecordingState::Uninitialized, "", "录制器未就绪"},
      {RecordingState::Stopped, "", "录制器未就绪"},
  };
  for (const auto& c : cases) {
    SharedRecordingState state;
    state.set(c.state, c.message);
    auto started = state.begin_recording();
    if (c.error) {
      ASSERT_FALSE(started.has_value());
      EXPECT_EQ(started.error().message(), *c.error);
      EXPECT_EQ(state.get(), c.state);
    } else {
      EXPECT_TRUE(started.has_value());
      EXPECT_EQ(state.get(), RecordingState::Recording);
    }
  }
}

TEST(AudioRecorder, AStoppedRecorderDoesNotStartAgain) {
  FakeAudio fake(FakeAudioDescription{});
  auto recorder = ready_recorder(fake);
  ASSERT_NE(recorder, nullptr);
  ASSERT_TRUE(recorder->start_recording().has_value());
  recorder->stop_recording();
  auto again = recorder->start_recording();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "录制器未就绪");
}

TEST(AudioRecorder, ARecordingShorterThanOneChunkYieldsNoChunk) {
  FakeAudioDescription description;
  description.samples = ramp(5000);
  FakeAudio fake(description);
  auto recorder = ready_recorder(fake);
  ASSERT_NE(recorder, nullptr);
  auto receiver = recorder->start_recording();
  ASSERT_TRUE(receiver.has_value());
  fake.deliver(1);  // 882 samples, below the send limit
  ASSERT_TRUE(fake.wait_delivered());
  recorder->stop_recording();
  EXPECT_TRUE(drain(*receiver).empty());
}

TEST(AudioRecorder, AStreamErrorIsLoggedAndCaptureGoesOn) {
  FakeAudioDescription description;
  description.samples = ramp(441 * 2 * 4);
  FakeAudio fake(description);
  LogCapture log;
  auto recorder = ready_recorder(fake);
  ASSERT_NE(recorder, nullptr);
  auto receiver = recorder->start_recording();
  ASSERT_TRUE(receiver.has_value());
  fake.deliver(2);
  fake.inject_error("input overflow");
  fake.deliver(2);
  ASSERT_TRUE(fake.wait_delivered());
  EXPECT_EQ(recorder->state(), RecordingState::Recording);
  recorder->stop_recording();
  EXPECT_TRUE(log.has_message(log::Level::Error, "音频录制错误: input overflow"));
  EXPECT_EQ(joined(drain(*receiver)), description.samples);
}

TEST(AudioRecorder, DestroyingARecordingRecorderClosesTheStream) {
  FakeAudioDescription description;
  description.samples = ramp(10000);
  FakeAudio fake(description);
  auto recorder = ready_recorder(fake);
  ASSERT_NE(recorder, nullptr);
  auto receiver = recorder->start_recording();
  ASSERT_TRUE(receiver.has_value());
  fake.deliver(3);
  ASSERT_TRUE(fake.wait_delivered());
  recorder.reset();
  EXPECT_FALSE(fake.stream_open());
  EXPECT_EQ(fake.calls().back(), "close");
}

TEST(CaptureContext, KeepsDataOnlyWhileRecordingAndSendsAtTheLimit) {
  auto state = std::make_shared<SharedRecordingState>();
  auto [sender, receiver] = utils::make_channel<RecordedAudio>();
  CaptureContext context(state, sender, {44100, 2});
  EXPECT_EQ(context.threshold(), 8820u);
  LogCapture log;
  const std::vector<float> block(600, 0.25f);

  state->set(RecordingState::Ready);
  context.on_audio_data(block);
  context.on_audio_data(block);
  EXPECT_FALSE(receiver.try_receive().has_value());
  EXPECT_EQ(log.count(log::Level::Debug, "录制器状态不是Recording，忽略音频数据"), 2u);

  state->set(RecordingState::Recording);
  context.on_audio_data(block);
  EXPECT_FALSE(receiver.try_receive().has_value());
  context.on_audio_data(block);  // 1200 >= 1024: the whole buffer leaves
  auto chunk = receiver.try_receive();
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->samples.size(), 1200u);
  EXPECT_TRUE(log.has_message(log::Level::Debug, "发送音频数据: 44100Hz, 2声道, 1200 样本"));

  state->set(RecordingState::Stopped);
  context.on_audio_data(block);
  context.on_audio_data(block);
  EXPECT_FALSE(receiver.try_receive().has_value());
}

TEST(CaptureContext, AChunkWithoutReceiverIsDroppedWithAWarning) {
  auto state = std::make_shared<SharedRecordingState>();
  state->set(RecordingState::Recording);
  auto [sender, receiver] = utils::make_channel<RecordedAudio>();
  CaptureContext context(state, sender, {16000, 1});
  { auto gone = std::move(receiver); }
  LogCapture log;
  context.on_audio_data(std::vector<float>(1024, 0.0f));
  EXPECT_TRUE(log.has_message(log::Level::Warn, "音频数据发送失败，接收器可能已关闭"));
  // The buffer was emptied all the same: the next small block sends nothing.
  context.on_audio_data(std::vector<float>(10, 0.0f));
  EXPECT_EQ(log.count(log::Level::Warn, "音频数据发送失败"), 1u);
}

TEST(RecordedAudio, DurationAndThreshold) {
  EXPECT_FLOAT_EQ((RecordedAudio{std::vector<float>(88200), 44100, 2}.audio_duration_secs()), 1.0f);
  EXPECT_FLOAT_EQ((RecordedAudio{std::vector<float>(8000), 16000, 1}.audio_duration_secs()), 0.5f);
  EXPECT_EQ(chunk_threshold(44100, 2), 8820u);
  EXPECT_EQ(chunk_threshold(22050, 1), 2205u);
  EXPECT_EQ(chunk_threshold(8001, 1), 800u);
}

// Runs `body` with standard error sent to a file; returns what was written.
template <class Body>
std::string stderr_during(Body body) {
  std::fflush(stderr);
  char path[] = "/tmp/juvo-voice-stderr-XXXXXX";
  const int file = ::mkstemp(path);
  const int saved = ::dup(2);
  ::dup2(file, 2);
  body();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string out;
  char buf[4096];
  ::lseek(file, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(file, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(file);
  ::unlink(path);
  return out;
}

TEST(SystemAudio, CreatingARecorderWritesNothingToStandardError) {
  std::optional<Result<std::unique_ptr<AudioRecorder>>> recorder;
  LogCapture log;
  const std::string written = stderr_during([&] { recorder.emplace(new_recorder(AudioConfig{})); });
  EXPECT_EQ(written, "");
  ASSERT_TRUE(recorder.has_value());
  if (*recorder) {
    EXPECT_EQ((**recorder)->state(), RecordingState::Ready);
  } else {
    EXPECT_EQ(recorder->error().message(), "音频设备检查失败: 未找到默认音频输入设备");
  }
  // A second recorder initialises the library again and stays quiet too.
  const std::string again = stderr_during([&] { (void)new_recorder(AudioConfig{}); });
  EXPECT_EQ(again, "");
  // What the library's back ends had to say became lines of the recorder.
  std::size_t library_lines = 0;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.target, kRecorderLogTarget);
    if (line.level == log::Level::Trace) ++library_lines;
  }
  RecordProperty("library_lines", static_cast<int>(library_lines));
}

}  // namespace
}  // namespace torvik::voice
