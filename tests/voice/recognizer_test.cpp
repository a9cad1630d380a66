#include "voice/recognizer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "utils/base64.h"
#include "utils/json.h"
#include "voice/wav.h"
#include "voice_test_support.h"

namespace torvik::voice {
namespace {

using torvik::testing::closed_loopback_port;
using torvik::testing::LogCapture;
using torvik::testing::LoopbackServer;
using torvik::testing::Reply;

constexpr const char* kFlashPath = "/flash";
constexpr const char* kModelPath = "/models/openai/whisper-large-v3-turbo";

using testing::flash_text;

RecordedAudio half_second() { return RecordedAudio{std::vector<float>(16000, 0.25f), 16000, 2}; }

class Recognition : public ::testing::Test {
 protected:
  AsrEngine volcengine() {
    return AsrEngine(
        VolcengineFlashClient("app", "access", server_.url(kFlashPath), std::chrono::seconds(20)));
  }
  AsrEngine whisper() {
    WhisperConfig config;
    config.api_key = "token";
    config.base_url = server_.base_url();
    return AsrEngine(WhisperClient(config, waits_.function()));
  }

  LoopbackServer server_;
  LogCapture log_;
  testing::RecordedWaits waits_;
};

TEST_F(Recognition, TheClipTravelsAsAWavFileAndTheTextComesBackUntrimmed) {
  server_.reply("POST", kFlashPath, flash_text("  你好"));
  const auto clip = half_second();
  auto result = volcengine().transcribe_audio(clip);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->text, "  你好");
  EXPECT_EQ(result->language, "zh");
  EXPECT_FLOAT_EQ(result->confidence, 0.95f);
  auto body = json::parse_strict(server_.requests().at(0).body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["audio"]["data"], utils::base64_encode(pack_wav(clip)));
  EXPECT_TRUE(log_.has_message(log::Level::Info, "🎤 开始语音识别 - 音频: 0.50s"));
  EXPECT_TRUE(log_.has_message(log::Level::Debug,
                               "📦 生成WAV数据: 16000Hz, 2声道, 16000样本, 32044 字节（含头信息）"));
  EXPECT_TRUE(log_.has_message(log::Level::Debug, "🌋 使用火山引擎豆包语音大模型识别..."));
  EXPECT_TRUE(log_.has_prefix(log::Level::Info, "✅ 火山引擎中文识别成功: '  你好' (耗时"));
}

TEST_F(Recognition, RefusalsAndErrorWrappers) {
  struct Case {
    const char* name;
    bool use_whisper;
    Reply reply;
    RecordedAudio clip;
    std::string error;
  };
  Reply busy = flash_text("x");
  busy.headers = {{"X-Api-Status-Code", "55000031"}, {"X-Api-Message", "busy"}};
  const std::vector<Case> cases = {
      {"empty clip", false, flash_text("x"), RecordedAudio{{}, 16000, 1}, "音频数据为空"},
      {"blank text", false, flash_text("   "), half_second(), "识别结果为空"},
      {"Volcano Engine failure", false, busy, half_second(),
       "火山引擎识别失败: 识别失败 (55000031): 服务器繁忙"},
      {"Hugging Face failure", true, Reply::json(400, R"({"error":"bad audio"})"), half_second(),
       "HuggingFace识别失败: HuggingFace API error: bad audio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reply("POST", kFlashPath, c.reply);
    server_.reply("POST", kModelPath, c.reply);
    auto result = (c.use_whisper ? whisper() : volcengine()).transcribe_audio(c.clip);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
  }
}

TEST_F(Recognition, HuggingFaceSendsTheWavFormat) {
  server_.reply("POST", kModelPath, Reply::json(200, R"({"text":"測試 說明"})"));
  auto result = whisper().transcribe_audio(half_second());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->text, "測试 说明");
  EXPECT_EQ(server_.requests().at(0).header("Content-Type"), "audio/wav");
  EXPECT_EQ(server_.requests().at(0).body, pack_wav(half_second()));
  EXPECT_TRUE(log_.has_message(log::Level::Debug, "🌐 使用HuggingFace API识别【中文优化】..."));
  EXPECT_TRUE(log_.has_prefix(log::Level::Info, "✅ HuggingFace中文识别成功: '測试 说明' (耗时"));
}

TEST(RecognizerNames, MethodsAndModelInfo) {
  const AsrEngine volcengine(VolcengineFlashClient("a", "b"));
  EXPECT_EQ(volcengine.available_methods(), std::vector<std::string>{"Volcengine"});
  EXPECT_EQ(volcengine.model_info(), "火山引擎豆包语音大模型（文件极速版）");
  struct Case {
    std::string model;
    std::string info;
  };
  const std::vector<Case> cases = {
      {"openai/whisper-large-v3-turbo", "HuggingFace Whisper Large v3 Turbo 【中文优化】 (中文API)"},
      {"openai/whisper-large-v3", "HuggingFace Whisper Large v3 【中文模式】 (中文API)"},
      {"openai/whisper-large", "HuggingFace Whisper Large 【标准版】 (中文API)"},
      // Other models are replaced by the default one.
      {"openai/whisper-tiny", "HuggingFace Whisper Large v3 Turbo 【中文优化】 (中文API)"},
  };
  for (const auto& c : cases) {
    WhisperConfig config;
    config.model = c.model;
    const AsrEngine engine{WhisperClient(config)};
    EXPECT_EQ(engine.available_methods(), std::vector<std::string>{"HuggingFace"});
    EXPECT_EQ(engine.model_info(), c.info);
  }
}

TEST(CreateRecognizer, ChoosesTheServiceFromTheEnvironment) {
  enum class Probe { Ok, Unavailable, Closed };
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> vars;
    Probe probe;
    std::string outcome;           // "Volcengine", "HuggingFace" or the error
    std::vector<std::string> log;  // info and warn lines of the recognizer, in order
  };
  const std::string fallback = "🔄 回退到HuggingFace Whisper API...";
  const std::string init_hf = "🌐 初始化HuggingFace Whisper客户端【中文模式】...";
  const std::string start = "🎤 初始化语音处理器 【中文专用】";
  const std::vector<Case> cases = {
      {"long Volcano names",
       {{"VOLCENGINE_APP_KEY", "a"}, {"VOLCENGINE_ACCESS_KEY", "b"}, {"HF_TOKEN", "t"}},
       Probe::Ok,
       "Volcengine",
       {start, "✅ 使用火山引擎豆包语音大模型（文件极速版）"}},
      {"short Volcano names",
       {{"VOLC_APP_KEY", "a"}, {"VOLC_ACCESS_KEY", "b"}},
       Probe::Ok,
       "Volcengine",
       {start, "✅ 使用火山引擎豆包语音大模型（文件极速版）"}},
      {"blank Volcano keys are keys",
       {{"VOLC_APP_KEY", " "}, {"VOLC_ACCESS_KEY", " "}},
       Probe::Ok,
       "Volcengine",
       {start, "✅ 使用火山引擎豆包语音大模型（文件极速版）"}},
      {"empty Volcano key falls back",
       {{"VOLCENGINE_APP_KEY", ""}, {"VOLC_APP_KEY", "a"}, {"VOLC_ACCESS_KEY", "b"}, {"HF_API_KEY", "t"}},
       Probe::Ok,
       "HuggingFace",
       {start, "⚠️ 火山引擎API未配置: Volcengine API keys are empty", fallback, init_hf,
        "✅ HuggingFace Whisper API可用"}},
      {"no access key falls back",
       {{"VOLCENGINE_APP_KEY", "a"}, {"HUGGINGFACE_API_KEY", "t"}},
       Probe::Ok,
       "HuggingFace",
       {start, "⚠️ 火山引擎API未配置: Missing VOLCENGINE_ACCESS_KEY environment variable",
        fallback, init_hf, "✅ HuggingFace Whisper API可用"}},
      {"no keys at all",
       {},
       Probe::Ok,
       "Missing HuggingFace API key. Please set HUGGINGFACE_API_KEY, HF_API_KEY, or HF_TOKEN environment variable",
       {start, "⚠️ 火山引擎API未配置: Missing VOLCENGINE_APP_KEY environment variable", fallback,
        init_hf}},
      {"empty Hugging Face token stops the look-up",
       {{"HUGGINGFACE_API_KEY", ""}, {"HF_TOKEN", "t"}},
       Probe::Ok,
       "HuggingFace API key is empty",
       {start, "⚠️ 火山引擎API未配置: Missing VOLCENGINE_APP_KEY environment variable", fallback,
        init_hf}},
      {"model unavailable",
       {{"HF_TOKEN", "t"}},
       Probe::Unavailable,
       "HuggingFace Whisper API暂时不可用",
       {start, "⚠️ 火山引擎API未配置: Missing VOLCENGINE_APP_KEY environment variable", fallback,
        init_hf}},
      {"probe not answered",
       {{"HF_TOKEN", "t"}},
       Probe::Closed,
       "HuggingFace",
       {start, "⚠️ 火山引擎API未配置: Missing VOLCENGINE_APP_KEY environment variable", fallback,
        init_hf, "⚠️ 无法检查HuggingFace API可用性: Failed to check model availability: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ServiceKeysEnv env;
    for (const auto& [name, value] : c.vars) platform::env::set(name, value);
    LoopbackServer server;
    server.reply("GET", kModelPath, Reply::json(c.probe == Probe::Ok ? 200 : 503, R"({"error":"down"})"));
    RecognitionServices services;
    services.volcengine_endpoint = server.url(kFlashPath);
    services.huggingface_base_url = c.probe == Probe::Closed
                                        ? "http://127.0.0.1:" + std::to_string(closed_loopback_port())
                                        : server.base_url();
    LogCapture log(kRecognizerLogTarget);
    auto engine = create_recognizer(services);
    if (c.outcome == "Volcengine" || c.outcome == "HuggingFace") {
      ASSERT_TRUE(engine.has_value()) << engine.error().message();
      EXPECT_EQ(engine->available_methods(), std::vector<std::string>{c.outcome});
      EXPECT_TRUE(engine->verbose());
    } else {
      ASSERT_FALSE(engine.has_value());
      EXPECT_EQ(engine.error().message(), c.outcome);
    }
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
      if (line.level == log::Level::Info || line.level == log::Level::Warn) lines.push_back(line.message);
    }
    ASSERT_EQ(lines.size(), c.log.size()) << log.text();
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.log[i])) << lines[i];
    // Creation sends at most the probe; the Volcano Engine is not contacted.
    for (const auto& r : server.requests()) EXPECT_EQ(r.path, kModelPath);
  }
}

}  // namespace
}  // namespace torvik::voice
