#include "voice/voice_loop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fake/audio_fake.h"
#include "platform/fake/key_listener_fake.h"
#include "platform/fake/sound_output_fake.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/recording_renderer.h"
#include "utils/base64.h"
#include "utils/json.h"
#include "voice/wav.h"
#include "voice_test_support.h"

namespace torvik::voice {
namespace {

using namespace std::chrono_literals;
using platform::ListenedKey;
using platform::audio::FakeAudio;
using platform::audio::FakeAudioDescription;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using torvik::testing::LogCapture;
using torvik::testing::LoopbackServer;
using torvik::testing::Reply;

constexpr const char* kFlashPath = "/flash";
constexpr const char* kContinue = "💬 继续文字输入，或按住空格键语音录音...";
constexpr const char* kPrompt = "📝 >>> ";

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

using testing::flash_text;

// The loop on its own thread with the test devices: a fake microphone, keys
// sent by the test, a fake clock, a recording sound output and speech that
// only records the answers; recognition goes to a loopback server.
class VoiceLoopTest : public ::testing::Test {
 protected:
  explicit VoiceLoopTest(FakeAudioDescription microphone = {}) : audio_(std::move(microphone)) {}

  void start(VoiceTaskRunner runner) {
    runner_ = std::move(runner);
    devices_.audio = [this] { return audio_.system(); };
    devices_.key_listener = keys_;
    devices_.sound = sound_;
    if (!devices_.speak) {
      devices_.speak = [this](const std::string& answer, platform::audio::SoundOutput&) {
        std::lock_guard lock(mutex_);
        spoken_.push_back(answer);
        log::info("test", "spoken: {}", answer);
      };
    }
    devices_.clock = [this] { return std::chrono::steady_clock::time_point(now_.load()); };
    devices_.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(1ms); };
    loop_ = std::thread([this] {
      AsrEngine engine(VolcengineFlashClient("app", "access", server_.url(kFlashPath), 20s));
      (void)run_mixed_input_loop(engine, runner_, devices_);
      done_ = true;
    });
    ASSERT_TRUE(keys_->wait_listening());
  }

  ~VoiceLoopTest() override {
    if (loop_.joinable()) {
      keys_->press(ListenedKey::Escape);
      loop_.join();
    }
  }

  void advance(std::chrono::milliseconds by) { now_ = now_.load() + by; }

  bool shown(std::string_view line) {
    return eventually([&] {
      auto lines = display_->lines();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }

  // Holds Space until the recorder runs, lets `while_held` feed it, and lets go
  // after `held` more.
  void record(std::chrono::milliseconds held, const std::function<void()>& while_held = {}) {
    const std::size_t opened = log_.count(log::Level::Info, "🎤 录音器启动成功");
    const std::size_t failed = log_.count(log::Level::Error, "❌ AudioRecorder");
    keys_->press(ListenedKey::Space);
    ASSERT_TRUE(keys_->wait_handled());
    advance(400ms);
    ASSERT_TRUE(eventually([&] {
      return log_.count(log::Level::Info, "🎤 录音器启动成功") > opened ||
             log_.count(log::Level::Error, "❌ AudioRecorder") > failed;
    })) << log_.text();
    if (while_held) while_held();
    advance(held);
    keys_->release(ListenedKey::Space);
    ASSERT_TRUE(keys_->wait_handled());
  }

  bool ended() {
    return eventually([&] { return done_.load(); });
  }

  std::vector<std::string> spoken() {
    std::lock_guard lock(mutex_);
    return spoken_;
  }

  LogCapture log_;
  torvik::testing::DisplayCapture display_;
  LoopbackServer server_;
  FakeAudio audio_;
  std::shared_ptr<platform::FakeKeyListener> keys_ = std::make_shared<platform::FakeKeyListener>();
  std::shared_ptr<platform::audio::FakeSoundOutput> sound_ =
      std::make_shared<platform::audio::FakeSoundOutput>();
  VoiceDevices devices_;
  VoiceTaskRunner runner_;
  std::atomic<std::chrono::steady_clock::duration> now_{100s};
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<std::string> spoken_;
  std::thread loop_;
};

FakeAudioDescription eleven_blocks() {
  FakeAudioDescription d;
  d.block_frames = 441;  // 882 samples a block; a chunk leaves every second block
  for (int i = 0; i < 11 * 882; ++i) d.samples.push_back(static_cast<float>(i % 200) / 400.0f);
  return d;
}

class FullCycleTest : public VoiceLoopTest {
 protected:
  FullCycleTest() : VoiceLoopTest(eleven_blocks()) {}
};

TEST_F(FullCycleTest, RecordingRecognisedRunSpokenAndThePromptBack) {
  server_.reply("POST", kFlashPath, flash_text("打开记事本"));
  std::vector<std::string> tasks;
  start([&](std::string text) -> Result<std::string> {
    tasks.push_back(text);
    return std::string("已打开");
  });
  record(1200ms, [&] {
    audio_.deliver_all();
    ASSERT_TRUE(audio_.wait_delivered());
  });
  ASSERT_TRUE(shown(kContinue)) << log_.text();
  ASSERT_TRUE(eventually([&] { return display_->texts().size() == 2; }));

  // Ten blocks left as five chunks; the eleventh stayed below the send limit.
  auto body = json::parse_strict(server_.requests().at(0).body);
  ASSERT_TRUE(body.has_value());
  const auto samples = eleven_blocks().samples;
  const RecordedAudio sent{std::vector<float>(samples.begin(), samples.begin() + 10 * 882), 44100, 2};
  EXPECT_EQ((*body)["audio"]["data"], utils::base64_encode(pack_wav(sent)));
  EXPECT_THAT(tasks, ElementsAre("打开记事本"));
  EXPECT_THAT(spoken(), ElementsAre("已打开"));

  const auto lines = display_->lines();
  const auto from =
      std::find(lines.begin(), lines.end(), "🎤️ 处理已录制的 1.2秒 音频数据...");
  ASSERT_NE(from, lines.end());
  EXPECT_THAT(std::vector<std::string>(from, lines.end()),
              ElementsAre("🎤️ 处理已录制的 1.2秒 音频数据...", "🧠 正在识别语音...",
                          "📝 识别结果: \"打开记事本\"", "🚀 开始执行语音指令...", "🔄 执行任务: \"打开记事本\"",
                          kContinue));
  EXPECT_THAT(display_->texts(), ElementsAre(kPrompt, kPrompt));
  EXPECT_TRUE(log_.has_message(log::Level::Info, "✅ 处理实时录音数据: 0.10秒, 44100Hz, 2声道, 8820 样本"));
  EXPECT_TRUE(log_.has_message(log::Level::Info, "📦 WAV格式转换: 44100Hz, 2声道, 8820样本, 0.10秒"));

  keys_->press(ListenedKey::Escape);
  ASSERT_TRUE(ended());
  EXPECT_THAT(sound_->calls(), ElementsAre("alert", "tone 1000Hz 300ms", "alert", "tone 400Hz 300ms"));
  EXPECT_TRUE(log_.has_message(log::Level::Info, "语音模式线程已清理"));
  EXPECT_TRUE(keys_->stopped());
}

TEST_F(VoiceLoopTest, ExitWordsAreExactOrContainExitOrQuit) {
  struct Case {
    const char* text;
    bool ends;
  };
  for (const Case& c : std::vector<Case>{{"退出", true},
                                         {"结束", true},
                                         {"please exit now", true},
                                         {"quite", true},
                                         {"退出。", false},
                                         {" 结束 ", false},
                                         {"Exit", false},
                                         {"退出吧", false}}) {
    EXPECT_EQ(is_exit_words(c.text), c.ends) << c.text;
  }

  // Through the loop: an exit word ends voice mode without running a task
  // or showing the prompt again; any other text runs.
  server_.enqueue(flash_text("退出。"));
  server_.enqueue(flash_text("退出"));
  std::vector<std::string> tasks;
  start([&](std::string text) -> Result<std::string> {
    tasks.push_back(text);
    return std::string("好");
  });
  record(500ms);
  ASSERT_TRUE(shown(kContinue));
  record(500ms);
  ASSERT_TRUE(ended());
  EXPECT_THAT(tasks, ElementsAre("退出。"));
  EXPECT_TRUE(shown("🚪 收到语音退出指令"));
  EXPECT_EQ(display_->lines().back(), "🚪 收到语音退出指令");
  EXPECT_EQ(display_->texts().size(), 2u);  // the start prompt and the first cycle's
  loop_.join();
}

class NoMicrophoneTest : public VoiceLoopTest {
 protected:
  static FakeAudioDescription none() {
    FakeAudioDescription d;
    d.has_device = false;
    return d;
  }
  NoMicrophoneTest() : VoiceLoopTest(none()) {}
};

TEST_F(NoMicrophoneTest, ARecorderThatCannotOpenSendsOneSecondOfSilence) {
  server_.reply("POST", kFlashPath, flash_text("你好"));
  start([](std::string) -> Result<std::string> { return std::string("好"); });
  record(0ms);  // let go at the very instant the recording began
  ASSERT_TRUE(shown(kContinue));
  EXPECT_TRUE(log_.has_message(log::Level::Error,
                               "❌ AudioRecorder初始化失败: 音频设备检查失败: 未找到默认音频输入设备"));
  EXPECT_TRUE(
      log_.has_message(log::Level::Warn, "⚠️ 未收集到音频数据，可能录音器启动失败"));
  // The printed duration is never below 0.1 s.
  EXPECT_THAT(display_->lines(), Contains("🎤️ 处理已录制的 0.1秒 音频数据..."));
  auto body = json::parse_strict(server_.requests().at(0).body);
  ASSERT_TRUE(body.has_value());
  const RecordedAudio silence{std::vector<float>(16000, 0.0f), 16000, 1};
  EXPECT_EQ((*body)["audio"]["data"], utils::base64_encode(pack_wav(silence)));
}

TEST_F(VoiceLoopTest, FailedRecognitionAndFailedTaskCloseTheCycleWithAnError) {
  Reply refused = Reply::json(200, "{}");
  refused.headers = {{"X-Api-Status-Code", "45000001"}, {"X-Api-Message", "bad audio"}};
  server_.enqueue(refused);
  server_.enqueue(flash_text("打开"));
  int runs = 0;
  start([&](std::string) -> Result<std::string> {
    ++runs;
    return fail(ErrorCode::Other, "模型不可用");
  });

  record(500ms);
  ASSERT_TRUE(eventually([&] { return log_.count(log::Level::Error, "❌ 处理录音失败: ") == 1; }));
  EXPECT_TRUE(log_.has_prefix(log::Level::Error, "处理录音失败: 火山引擎识别失败: "));
  EXPECT_EQ(runs, 0);

  record(500ms);
  ASSERT_TRUE(eventually([&] { return log_.count(log::Level::Error, "❌ 处理录音失败: ") == 2; }));
  EXPECT_TRUE(log_.has_message(log::Level::Error, "任务执行失败: 模型不可用"));
  EXPECT_TRUE(log_.has_message(log::Level::Error, "处理录音失败: 模型不可用"));
  EXPECT_TRUE(log_.has_message(log::Level::Error, "❌ 处理录音失败: 模型不可用, 继续文字输入..."));
  EXPECT_THAT(display_->lines(), Contains("❌ 任务执行失败: 模型不可用"));
  EXPECT_THAT(display_->lines(), Not(Contains(kContinue)));
  EXPECT_TRUE(eventually([&] { return display_->texts().size() == 3; }));
  EXPECT_TRUE(spoken().empty());
}

TEST_F(VoiceLoopTest, EscapeDuringATaskEndsVoiceModeAfterTheAnswerIsSpoken) {
  server_.reply("POST", kFlashPath, flash_text("查天气"));
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool running = false;
  bool may_finish = false;
  start([&](std::string) -> Result<std::string> {
    std::unique_lock lock(gate_mutex);
    running = true;
    gate.notify_all();
    gate.wait(lock, [&] { return may_finish; });
    return std::string("晴");
  });
  record(500ms);
  {
    std::unique_lock lock(gate_mutex);
    ASSERT_TRUE(gate.wait_for(lock, 30s, [&] { return running; }));
  }
  keys_->press(ListenedKey::Escape);
  ASSERT_TRUE(keys_->wait_handled());
  EXPECT_FALSE(done_);
  {
    std::lock_guard lock(gate_mutex);
    may_finish = true;
  }
  gate.notify_all();
  ASSERT_TRUE(ended());
  EXPECT_THAT(spoken(), ElementsAre("晴"));
  const std::string log = log_.text();
  EXPECT_LT(log.find("spoken: 晴"), log.find("语音模式线程已清理"));
}

TEST_F(VoiceLoopTest, AnExceptionWhileSpeakingIsLoggedAndTheLoopGoesOn) {
  server_.reply("POST", kFlashPath, flash_text("说话"));
  devices_.speak = [](const std::string&, platform::audio::SoundOutput&) {
    throw std::runtime_error("no thread left");
  };
  start([](std::string) -> Result<std::string> { return std::string("嗯"); });
  record(500ms);
  ASSERT_TRUE(shown(kContinue));
  EXPECT_TRUE(log_.has_message(log::Level::Warn, "语音合成失败，回退到文本显示: no thread left"));
}

}  // namespace
}  // namespace torvik::voice
