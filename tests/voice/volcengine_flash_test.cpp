#include "voice/volcengine_flash.h"

#include <chrono>
#include <regex>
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

using torvik::testing::LogCapture;
using torvik::testing::LoopbackServer;
using torvik::testing::Reply;

constexpr const char* kAppKey = "app-KEY-7f3a\"quoted\"";
constexpr const char* kAccessKey = "access-KEY-91bc";
constexpr const char* kPath = "/api/v3/auc/bigmodel/recognize/flash";

Reply flash_reply(std::string code, std::string message, std::string body, int status = 200) {
  Reply r = Reply::json(status, std::move(body));
  r.headers = {{"Content-Type", "application/json"}, {"X-Tt-Logid", "20261214abc"}};
  if (!code.empty()) r.headers.emplace_back("X-Api-Status-Code", std::move(code));
  if (!message.empty()) r.headers.emplace_back("X-Api-Message", std::move(message));
  return r;
}

// The keys appear in no log line and no error text.
void expect_no_keys(const LogCapture& log, const std::string& error = {}) {
  for (const char* key : {"app-KEY-7f3a", kAccessKey}) {
    EXPECT_EQ(log.text().find(key), std::string::npos) << key;
    EXPECT_EQ(error.find(key), std::string::npos) << key;
  }
}

class VolcengineFlash : public ::testing::Test {
 protected:
  VolcengineFlashClient client(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return VolcengineFlashClient(kAppKey, kAccessKey, server_.url(kPath), timeout);
  }

  LoopbackServer server_;
  LogCapture log_;
  const std::string wav_ = pack_wav(RecordedAudio{std::vector<float>(3000, 0.1f), 16000, 1});
};

TEST_F(VolcengineFlash, SendsTheBodyAndHeadersTheServiceExpects) {
  server_.reply("POST", kPath, flash_reply("20000000", "OK", R"({"result":{"text":"你好"}})"));
  auto c = client();
  ASSERT_EQ(c.recognize_flash(wav_).value(), "你好");
  ASSERT_EQ(c.recognize_flash(wav_).value(), "你好");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& r = requests[0];

  auto body = json::parse_strict_ordered(r.body);
  ASSERT_TRUE(body.has_value()) << body.error().message();
  std::vector<std::string> keys;
  for (const auto& [k, v] : body->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"user", "audio", "request"}));
  EXPECT_EQ((*body)["user"].dump(), json::OrderedJson({{"uid", kAppKey}}).dump());
  EXPECT_EQ((*body)["audio"].size(), 1u);
  EXPECT_EQ((*body)["audio"]["data"], utils::base64_encode(wav_));
  EXPECT_EQ(
      (*body)["request"].dump(),
      R"({"model_name":"bigmodel","language":"zh-CN","enable_itn":true,"enable_punc":true,"enable_ddc":false})");
  EXPECT_EQ(r.body.find(' '), std::string::npos);

  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("X-Api-App-Key"), kAppKey);
  EXPECT_EQ(r.header("X-Api-Access-Key"), kAccessKey);
  EXPECT_EQ(r.header("X-Api-Resource-Id"), "volc.bigasr.auc_turbo");
  EXPECT_EQ(r.header("X-Api-Sequence"), "-1");
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const auto id1 = r.header("X-Api-Request-Id").value_or("");
  const auto id2 = requests[1].header("X-Api-Request-Id").value_or("");
  EXPECT_TRUE(std::regex_match(id1, v4)) << id1;
  EXPECT_TRUE(std::regex_match(id2, v4)) << id2;
  EXPECT_NE(id1, id2);

  EXPECT_TRUE(log_.has_message(log::Level::Info, "🌋 使用火山引擎豆包语音大模型（文件极速版）识别中文..."));
  EXPECT_TRUE(log_.has_message(log::Level::Debug, "📊 音频大小: 0.01MB"));
  EXPECT_TRUE(log_.has_message(log::Level::Debug, "📝 响应状态码: 20000000, 消息: OK, LogID: 20261214abc"));
  EXPECT_TRUE(log_.has_prefix(log::Level::Info, "✅ 识别完成: 处理耗时 "));
  EXPECT_TRUE(log_.has_message(log::Level::Info, "📝 识别结果: 你好"));
  expect_no_keys(log_);
}

TEST_F(VolcengineFlash, ResultCodesBecomeTheirErrors) {
  struct Case {
    std::string code;
    std::string message;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"20000003", "silence", "识别失败 (20000003): 静音音频"},
      {"45000001", "bad params", "识别失败 (45000001): 请求参数无效"},
      {"45000002", "empty", "识别失败 (45000002): 空音频"},
      {"45000151", "bad format", "识别失败 (45000151): 音频格式不正确"},
      {"55000031", "busy", "识别失败 (55000031): 服务器繁忙"},
      {"55000000", "internal error", "识别失败 (55000000): internal error"},
      {"", "", "识别失败 (unknown): unknown"},
      {"20000000\xe4\xb8\x80", "\xe9\x94\x99\xe8\xaf\xaf", "识别失败 (unknown): unknown"},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    server_.reply("POST", kPath, flash_reply(k.code, k.message, R"({"result":{"text":"不该读到"}})"));
    auto result = c.recognize_flash(wav_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), k.error);
    expect_no_keys(log_, result.error().message());
  }
}

TEST_F(VolcengineFlash, ReplyBodies) {
  struct Case {
    int status;
    std::string body;
    std::string text;   // expected text, or
    std::string error;  // expected error (prefix)
  };
  const std::vector<Case> cases = {
      {500, R"({"audio_info":{"duration":2500},"result":{"text":"成功"}})", "成功", ""},
      {200, R"({"result":{"text":"這個時間"}})", "这个时间", ""},
      {200, R"({"result":{}})", "", "识别结果为空"},
      {200, R"({"result":null,"audio_info":null})", "", "识别结果为空"},
      {200, R"({})", "", "识别结果为空"},
      {200, R"({"result":{"text":""}})", "", "识别结果为空"},
      {200, "not json", "", "解析响应失败: "},
      {200, R"({"result":{"text":5}})", "", "解析响应失败: "},
      {200, R"({"result":{"text":"a","text":"b"}})", "", "解析响应失败: "},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    server_.reply("POST", kPath, flash_reply("20000000", "OK", k.body, k.status));
    auto result = c.recognize_flash(wav_);
    if (k.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, k.text);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().message().starts_with(k.error)) << result.error().message();
    }
  }
  EXPECT_TRUE(log_.has_prefix(log::Level::Info, "✅ 识别完成: 音频时长 2500ms, 处理耗时 "));
  EXPECT_TRUE(log_.has_message(log::Level::Debug, "🔄 检测到 4 个繁体字，自动转换为简体..."));
  EXPECT_TRUE(log_.has_message(log::Level::Info, "📝 识别结果【已转简体】: 这个时间"));
}

TEST_F(VolcengineFlash, AStalledServerEndsAtTheTimeLimit) {
  Reply stalled = flash_reply("20000000", "OK", "{}");
  stalled.ending = Reply::Ending::StallBeforeHead;
  server_.reply("POST", kPath, stalled);
  auto result = client(std::chrono::seconds(1)).recognize_flash(wav_);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("发送请求失败: ")) << result.error().message();
  EXPECT_EQ(result.error().code(), ErrorCode::Timeout);
  expect_no_keys(log_, result.error().message());
}

TEST_F(VolcengineFlash, FilesOverOneHundredMegabytesAreRefusedBeforeAnyRequest) {
  EXPECT_FALSE(flash_audio_too_large(104857600));
  EXPECT_TRUE(flash_audio_too_large(104857601));
  EXPECT_FALSE(flash_audio_too_large(0));
  const std::string big(104857601, 'x');
  auto result = client().recognize_flash(big);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "音频文件过大: 100.00MB，最大支持100MB");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST(VolcengineFlashBody, IsCompactJsonWithTheKeyEscaped) {
  const std::string body = flash_request_body("ab\x01", "k\"\\");
  EXPECT_EQ(
      body,
      R"({"user":{"uid":"k\"\\"},"audio":{"data":"YWIB"},"request":{"model_name":"bigmodel","language":"zh-CN",)"
      R"("enable_itn":true,"enable_punc":true,"enable_ddc":false}})");
  EXPECT_TRUE(json::parse_strict(body).has_value());
}

TEST(VolcengineFlashEnv, KeysFromEitherNameAndTheirErrors) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> vars;
    std::string error;  // empty: created
  };
  const std::vector<Case> cases = {
      {"long names", {{"VOLCENGINE_APP_KEY", "a"}, {"VOLCENGINE_ACCESS_KEY", "b"}}, ""},
      {"short names", {{"VOLC_APP_KEY", "a"}, {"VOLC_ACCESS_KEY", "b"}}, ""},
      {"blank keys are not empty", {{"VOLC_APP_KEY", " "}, {"VOLC_ACCESS_KEY", "  "}}, ""},
      {"no app key", {{"VOLCENGINE_ACCESS_KEY", "b"}}, "Missing VOLCENGINE_APP_KEY environment variable"},
      {"no access key", {{"VOLCENGINE_APP_KEY", "a"}}, "Missing VOLCENGINE_ACCESS_KEY environment variable"},
      {"empty long name wins over the short one",
       {{"VOLCENGINE_APP_KEY", ""}, {"VOLC_APP_KEY", "a"}, {"VOLC_ACCESS_KEY", "b"}},
       "Volcengine API keys are empty"},
      {"empty access key", {{"VOLC_APP_KEY", "a"}, {"VOLC_ACCESS_KEY", ""}}, "Volcengine API keys are empty"},
      {"invalid UTF-8 is not present",
       {{"VOLCENGINE_APP_KEY", "\xff"}, {"VOLC_ACCESS_KEY", "b"}},
       "Missing VOLCENGINE_APP_KEY environment variable"},
      {"invalid UTF-8 falls through to the short name",
       {{"VOLCENGINE_APP_KEY", "\xff"}, {"VOLC_APP_KEY", "a"}, {"VOLC_ACCESS_KEY", "b"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ServiceKeysEnv env;
    for (const auto& [name, value] : c.vars) platform::env::set(name, value);
    LogCapture log;
    auto client = volcengine_client_from_env();
    if (c.error.empty()) {
      ASSERT_TRUE(client.has_value()) << client.error().message();
      EXPECT_EQ(client->endpoint(), std::string(kVolcengineFlashEndpoint));
      EXPECT_EQ(client->resource_id(), "volc.bigasr.auc_turbo");
      EXPECT_EQ(log.messages(log::Level::Info),
                (std::vector<std::string>{"✅ 火山引擎豆包语音识别客户端（文件极速版）创建成功",
                                          "🚀 特点: 一次请求即返回结果，无需轮询"}));
    } else {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace torvik::voice
