#include "console/voice_mode.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/fake/audio_fake.h"
#include "platform/fake/key_listener_fake.h"
#include "platform/fake/sound_output_fake.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/recording_renderer.h"
#include "voice/service_keys.h"
#include "voice/voice_test_support.h"

namespace torvik::console {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using torvik::testing::closed_loopback_port;
using torvik::testing::LogCapture;
using torvik::testing::LoopbackServer;
using torvik::testing::Reply;

constexpr const char* kModelPath = "/models/openai/whisper-large-v3-turbo";
constexpr const char* kVoiceMode = "torvik::ui::voice_mode";
constexpr const char* kSimpleVoice = "torvik::voice::simple_voice";
constexpr const char* kWhisper = "torvik::voice::huggingface_whisper";

const std::vector<std::string> kBanner = {
    "╔══════════════════════════════════════════════════════════════╗",
    "║              🎤 YelkMgr LLM CLI - 中文语音模式                ║",
    "║                                                              ║",
    "║  💡 按住空格键0.3秒开始录音，松开停止                       ║",
    "║  💡 直接输入文字或按ESC退出                                  ║",
    "╚══════════════════════════════════════════════════════════════╝",
    "\n💬 混合输入模式启动 - 默认文字输入",
    "💡 直接输入文字命令，或按住空格键语音录音",
    "💡 按ESC键退出语音模式，切换到纯文本输入",
};

// The service keys of the test: only a Hugging Face token; the whole
// environment map comes back afterwards.
class KeysEnv {
 public:
  KeysEnv() { platform::env::set("HUGGINGFACE_API_KEY", "hf_test_token_4711"); }

 private:
  voice::testing::ServiceKeysEnv cleared_;
};

class VoiceModeTest : public ::testing::Test {
 protected:
  // Voice mode with the test devices; Escape is already waiting, so the loop
  // ends as soon as it has started.
  Status run(const std::string& base_url) {
    VoiceModeSetup setup;
    setup.devices.audio = [this] { return audio_.system(); };
    setup.devices.key_listener = keys_;
    setup.devices.sound = std::make_shared<platform::audio::FakeSoundOutput>();
    setup.devices.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(1ms); };
    setup.services.huggingface_base_url = base_url;
    setup.services.sleep = [](std::chrono::duration<double>) {};
    keys_->press(platform::ListenedKey::Escape);
    return run_voice_mode([](std::string) -> Result<std::string> { return std::string("unused"); },
                          std::move(setup));
  }

  std::vector<std::string> targeted(const std::vector<std::string>& wanted_targets) const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) {
      if (std::find(wanted_targets.begin(), wanted_targets.end(), line.target) != wanted_targets.end()) {
        out.push_back(line.target + " | " + line.message);
      }
    }
    return out;
  }

  KeysEnv env_;
  LogCapture log_;
  torvik::testing::DisplayCapture display_;
  LoopbackServer server_;
  platform::audio::FakeAudio audio_{{}};
  std::shared_ptr<platform::FakeKeyListener> keys_ = std::make_shared<platform::FakeKeyListener>();
};

TEST_F(VoiceModeTest, WhisperAvailableLogsTheChoiceAndShowsTheBannerBeforeTheLoop) {
  server_.reply("GET", kModelPath, Reply::json(200, "{}"));
  ASSERT_TRUE(run(server_.base_url()));

  const auto lines = targeted({kVoiceMode, kSimpleVoice});
  const std::vector<std::string> expected = {
      std::string(kVoiceMode) + " | 🎤 启动语音模式 (火山引擎)",
      std::string(kSimpleVoice) + " | 🎤 初始化语音处理器 【中文专用】",
      std::string(kSimpleVoice) +
          " | ⚠️ 火山引擎API未配置: Missing VOLCENGINE_APP_KEY environment variable",
      std::string(kSimpleVoice) + " | 🔄 回退到HuggingFace Whisper API...",
      std::string(kSimpleVoice) + " | 🌐 初始化HuggingFace Whisper客户端【中文模式】...",
      std::string(kSimpleVoice) + " | ✅ HuggingFace Whisper API可用",
      std::string(kVoiceMode) + " | 🔧 可用识别方式: [\"HuggingFace\"]",
      std::string(kVoiceMode) +
          " | 🤖 模型信息: HuggingFace Whisper Large v3 Turbo 【中文优化】 (中文API)",
  };
  ASSERT_GE(lines.size(), expected.size()) << log_.text();
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()),
              ElementsAreArray(expected));
  EXPECT_EQ(lines.back(), std::string(kVoiceMode) + " | 语音模式正常退出");
  EXPECT_TRUE(log_.has_message(log::Level::Info, "✅ HuggingFace Whisper API可用"));
  EXPECT_TRUE(std::ranges::any_of(log_.lines(), [](const auto& l) {
    return l.target == kWhisper && l.message == "✅ HuggingFace Whisper API可用";
  })) << log_.text();

  const auto shown = display_->lines();
  ASSERT_GE(shown.size(), kBanner.size() + 1);
  EXPECT_THAT(std::vector<std::string>(shown.begin(), shown.begin() + kBanner.size()),
              ElementsAreArray(kBanner));
  EXPECT_EQ(shown[kBanner.size()], "💬 混合输入模式启动");  // the loop's own first line
}

TEST_F(VoiceModeTest, UnavailableModelFailsTheStartWithoutBanner) {
  server_.reply("GET", kModelPath, Reply::json(401, R"({"error":"Invalid credentials"})"));
  Status result = run(server_.base_url());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "语音引擎初始化失败: HuggingFace Whisper API暂时不可用");
  EXPECT_TRUE(log_.has_message(log::Level::Error, "语音引擎初始化失败: HuggingFace Whisper API暂时不可用"));
  EXPECT_TRUE(display_->lines().empty());
}

TEST_F(VoiceModeTest, AProbeThatCannotBeSentStillChoosesWhisper) {
  ASSERT_TRUE(run("http://127.0.0.1:" + std::to_string(closed_loopback_port())));
  EXPECT_TRUE(log_.has_prefix(log::Level::Warn, "⚠️ 无法检查HuggingFace API可用性: "))
      << log_.text();
  EXPECT_TRUE(log_.has_message(log::Level::Info, "🔧 可用识别方式: [\"HuggingFace\"]"));
  const auto shown = display_->lines();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0], kBanner[0]);
}

TEST(ServiceKeyRedactionTest, KeysInTheEnvironmentAreHidden) {
  KeysEnv env;
  platform::env::set("VOLC_ACCESS_KEY", "ak-77");
  EXPECT_EQ(voice::redact_service_keys("bad token hf_test_token_4711 and ak-77!"), "bad token *** and ***!");
  EXPECT_EQ(voice::redact_service_keys("nothing here"), "nothing here");
}

}  // namespace
}  // namespace torvik::console
