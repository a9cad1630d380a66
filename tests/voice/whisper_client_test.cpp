#include "voice/whisper_client.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raw_http_server.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "voice_test_support.h"

namespace torvik::voice {
namespace {

using torvik::testing::closed_loopback_port;
using torvik::testing::LogCapture;
using torvik::testing::LoopbackServer;
using torvik::testing::Reply;

constexpr const char* kToken = "hf_SECRET_token_5d2e";
constexpr const char* kModelPath = "/models/openai/whisper-large-v3-turbo";

Reply loading(double estimate, const std::string& error = "Model is currently loading") {
  return Reply::json(503,
                     R"({"error":")" + error + R"(","estimated_time":)" + std::to_string(estimate) + "}");
}

class Whisper : public ::testing::Test {
 protected:
  WhisperClient client(std::string base_url = {}) {
    WhisperConfig config;
    config.api_key = kToken;
    config.base_url = base_url.empty() ? server_.base_url() : base_url;
    config.timeout_secs = 20;
    return WhisperClient(config, waits_.function());
  }

  void expect_no_token(const std::string& error = {}) {
    EXPECT_EQ(log_.text().find(kToken), std::string::npos);
    EXPECT_EQ(error.find(kToken), std::string::npos);
  }

  LoopbackServer server_;
  LogCapture log_;
  testing::RecordedWaits waits_;
  const std::string audio_ = "RIFF....WAVEfmt audio-bytes";
};

TEST_F(Whisper, SendsTheAudioWithItsHeadersInOrder) {
  torvik::testing::RawHttpServer raw(
      torvik::testing::raw_json_reply(200, "OK", R"({"text":"  你好，世界  "})"));
  WhisperConfig config;
  config.api_key = kToken;
  config.base_url = raw.url("");
  WhisperClient c(config, waits_.function());
  auto text = c.transcribe_whisper(audio_, "wav");
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, "你好，世界");
  const auto heads = raw.heads();
  ASSERT_EQ(heads.size(), 1u);
  std::vector<std::string> ours;
  for (const auto& line : heads[0]) {
    for (const char* name : {"Authorization:", "Content-Type:", "X-Language:", "X-Task:", "X-Temperature:",
                             "Accept-Language:", "User-Agent:"}) {
      if (line.rfind(name, 0) == 0) ours.push_back(line);
    }
  }
  EXPECT_EQ(ours, (std::vector<std::string>{std::string("Authorization: Bearer ") + kToken,
                                            "Content-Type: audio/wav", "X-Language: zh-CN",
                                            "X-Task: transcribe", "X-Temperature: 0",
                                            "Accept-Language: zh-CN,zh;q=0.9", "User-Agent: torvik/0.1.8"}));
  EXPECT_EQ(raw.bodies().at(0), audio_);
  EXPECT_TRUE(
      log_.has_message(log::Level::Info, "🌐 使用HuggingFace API转录音频【中文专用】: 27 bytes, 格式: wav"));
  EXPECT_TRUE(log_.has_prefix(log::Level::Info, "✅ HuggingFace中文转录完成: 5 字符, 耗时: "));
  EXPECT_TRUE(log_.has_message(log::Level::Debug, "📝 中文识别结果: '你好，世界'"));
  EXPECT_TRUE(waits_.waits().empty());
  expect_no_token();
}

TEST_F(Whisper, WaitsForALoadingModelAtMostThirtySeconds) {
  server_.enqueue(loading(120.5));
  server_.enqueue(Reply::json(200, R"({"text":"會議"})"));
  auto text = client().transcribe_whisper(audio_, "wav");
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, "会議");
  EXPECT_EQ(waits_.waits(), (std::vector<double>{30.0, 2.0}));
  EXPECT_TRUE(log_.has_message(log::Level::Warn, "⏳ 模型加载中，预计 120.5s，等待后重试..."));
  EXPECT_TRUE(log_.has_message(log::Level::Info, "🔄 重试第 2/3 次..."));
  EXPECT_TRUE(log_.has_message(log::Level::Debug, "🔄 检测到 1 个繁体字，自动转换为简体..."));
  EXPECT_TRUE(log_.has_prefix(log::Level::Info, "✅ HuggingFace中文转录完成【已转简体】: 2 字符, 耗时: "));
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(Whisper, FailureReplies) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::string error;  // exact, or a prefix when prefix is set
    bool prefix;
    std::size_t requests;
    std::vector<double> waits;
  };
  const std::vector<Case> cases = {
      {"loading on all three attempts",
       {loading(10), loading(-3), loading(7.5, "still loading")},
       "Model is loading, estimated time: 7.5s. Error: still loading",
       false,
       3,
       {10.0, 2.0, 0.0, 4.0}},
      {"401 with an error text",
       {Reply::json(401, R"({"error":"Invalid credentials in Authorization header"})")},
       "HuggingFace API error: Invalid credentials in Authorization header",
       false,
       1,
       {}},
      {"404 with a plain-text body",
       {Reply::text(404, "Not Found")},
       "HuggingFace API error 404 Not Found: Not Found",
       false,
       1,
       {}},
      {"429 retried",
       {Reply::json(429, R"({"error":"Rate limit"})"), Reply::json(429, R"({"error":"Rate limit"})"),
        Reply::json(429, R"({"error":"Rate limit reached"})")},
       "HuggingFace API error: Rate limit reached",
       false,
       3,
       {2.0, 4.0}},
      {"5xx retried",
       {Reply::text(500, "oops"), Reply::text(502, "bad"), Reply::text(599, "odd")},
       "HuggingFace API error 599 <unknown status code>: odd",
       false,
       3,
       {2.0, 4.0}},
      {"blank text",
       {Reply::json(200, R"({"text":"  "})"), Reply::json(200, R"({"text":""})"),
        Reply::json(200, R"({"text":" \n "})")},
       "Empty transcription result",
       false,
       3,
       {2.0, 4.0}},
      {"no text member",
       {Reply::json(200, R"({"txt":"a"})"), Reply::json(200, R"({"txt":"a"})"),
        Reply::json(200, R"({"txt":"a"})")},
       "Failed to parse response JSON: ",
       true,
       3,
       {2.0, 4.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    for (const auto& r : c.replies) server.enqueue(r);
    testing::RecordedWaits waits;
    WhisperConfig config;
    config.api_key = kToken;
    config.base_url = server.base_url();
    auto result = WhisperClient(config, waits.function()).transcribe_whisper(audio_, "wav");
    ASSERT_FALSE(result.has_value());
    if (c.prefix) {
      EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
      EXPECT_NE(result.error().message().find(". Response: {\"txt\":\"a\"}"), std::string::npos);
    } else {
      EXPECT_EQ(result.error().message(), c.error);
    }
    EXPECT_EQ(server.request_count(), c.requests);
    EXPECT_EQ(waits.waits(), c.waits);
    expect_no_token(result.error().message());
  }
  EXPECT_TRUE(log_.has_message(log::Level::Warn, "⚠️ HuggingFace API返回空文本"));
  EXPECT_TRUE(log_.has_message(log::Level::Debug, "📥 HuggingFace API响应: 404 Not Found - Not Found"));
}

TEST_F(Whisper, ASuccessAfterARetryEndsTheAttempts) {
  server_.enqueue(Reply::json(429, R"({"error":"Rate limit"})"));
  server_.enqueue(Reply::json(200, R"({"text":"好"})"));
  auto text = client().transcribe_whisper(audio_, "mp3");
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, "好");
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(server_.requests()[1].header("Content-Type"), "audio/mp3");
}

TEST_F(Whisper, AvailabilityCheck) {
  server_.reply("GET", kModelPath, Reply::json(200, "{}"));
  auto c = client();
  EXPECT_EQ(check_whisper_availability(c).value(), true);
  EXPECT_EQ(server_.requests().at(0).header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(server_.requests().at(0).header("User-Agent"), "torvik/0.1.8");
  EXPECT_TRUE(log_.has_message(log::Level::Debug, "🔍 检查HuggingFace模型可用性: " + server_.url(kModelPath)));
  EXPECT_TRUE(log_.has_message(log::Level::Info, "✅ HuggingFace Whisper API可用"));

  server_.reply("GET", kModelPath, Reply::json(401, R"({"error":"unauthorized"})"));
  EXPECT_EQ(check_whisper_availability(c).value(), false);
  EXPECT_TRUE(log_.has_message(log::Level::Warn, "❌ HuggingFace Whisper API不可用: 401 Unauthorized"));

  auto closed = client("http://127.0.0.1:" + std::to_string(closed_loopback_port()));
  auto result = check_whisper_availability(closed);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("Failed to check model availability: "))
      << result.error().message();
  expect_no_token(result.error().message());
}

TEST(WhisperNames, ModelRows) {
  struct Case {
    std::string model;
    std::string label;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"openai/whisper-large-v3-turbo", "OpenAI Whisper Large v3 Turbo 【中文优化】",
       "Whisper Large v3 Turbo 【中文优化】"},
      {"openai/whisper-large-v3", "OpenAI Whisper Large v3 【中文模式】", "Whisper Large v3 【中文模式】"},
      {"openai/whisper-large-v2", "OpenAI Whisper Large 【标准版】", "Whisper Large 【标准版】"},
      {"openai/whisper-small", "openai/whisper-small", "openai/whisper-small"},
      {"Whisper-Large-V3", "Whisper-Large-V3", "Whisper-Large-V3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(whisper_model_label(c.model), c.label);
    EXPECT_EQ(whisper_display_name(c.model), c.display);
  }
}

TEST(WhisperConfigForChinese, LanguageTaskAndModelAreSetUp) {
  WhisperConfig config;
  config.api_key = "k";
  config.language = "en";
  config.task = "translate";
  config.model = "openai/whisper-small";
  WhisperClient c(config);
  EXPECT_EQ(c.config().language, "zh-CN");
  EXPECT_EQ(c.config().task, "transcribe");
  EXPECT_EQ(c.config().model, "openai/whisper-large-v3-turbo");
  config.model = "openai/whisper-large-v2";
  EXPECT_EQ(WhisperClient(config).config().model, "openai/whisper-large-v2");
}

}  // namespace
}  // namespace torvik::voice
