#include "config/token_exchange.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/loader.h"
#include "config_fixture.h"
#include "platform/environment.h"
#include "support/loopback_server.h"

namespace torvik::config {
namespace {

namespace fs = std::filesystem;
using torvik::testing::LoopbackServer;
using torvik::testing::RecordedRequest;
using torvik::testing::Reply;

constexpr const char* kUuidToken = "ab-123e4567-e89b-12d3-A456-426614174000";
constexpr const char* kColonToken = "abcd-id:secret";

TEST(RegistrationToken, Shapes) {
  struct Case {
    const char* key;
    bool uuid;
    bool colon;
  };
  const Case cases[] = {
      {kUuidToken, true, false},
      {"zz-00000000-0000-0000-0000-000000000000", true, false},
      {"Ab-123e4567-e89b-12d3-a456-426614174000", false, false},    // upper-case prefix letter
      {"a1-123e4567-e89b-12d3-a456-426614174000", false, false},    // digit in prefix
      {"ab_123e4567-e89b-12d3-a456-426614174000", false, false},    // no hyphen after prefix
      {"ab-123e4567-e89b-12d3-a456-42661417400g", false, false},    // not hexadecimal
      {"ab-123e4567-e89b-12d3-a4567-42661417400", false, false},    // wrong group lengths
      {"ab-123e4567-e89b-12d3-a456-426614174000-1", false, false},  // a sixth group
      {"ab-123e4567e89b12d3a456426614174000", false, false},
      {kColonToken, false, true},
      {"abcd-:", false, true},
      {"abcd-no-colon", false, false},
      {"abc-x:y", false, false},
      {"ABCD-x:y", false, false},
      {"sk-or-v1-abc", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_uuid_registration_token(c.key), c.uuid) << c.key;
    EXPECT_EQ(is_colon_registration_token(c.key), c.colon) << c.key;
    EXPECT_EQ(is_registration_token(c.key), c.uuid || c.colon) << c.key;
  }
  EXPECT_TRUE(is_uuid("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_FALSE(is_uuid("123e4567-e89b-12d3-a456-4266141740000"));
}

TEST(TokenExchange, SendsTheTokenAndReadsTheReply) {
  LoopbackServer server;
  server.reply("POST", "/gw//token/exchange", Reply::json(200, R"({"token":"usage-1","expires":5})"));
  auto token = exchange_registration_token(kColonToken, server.url("/gw/"));  // trailing '/' kept
  ASSERT_TRUE(token) << token.error().to_string();
  EXPECT_EQ(*token, "usage-1");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/gw//token/exchange");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(reqs[0].body, R"({"registration_token":"abcd-id:secret"})");
}

TEST(TokenExchange, Failures) {
  struct Case {
    Reply reply;
    std::string message;  // exact, or a prefix when it ends in "..."
  };
  const Case cases[] = {
      {Reply::text(500, ""), "注册token兑换失败 (状态码: 500 Internal Server Error): "},
      {Reply::text(401, "bad token"), "注册token兑换失败 (状态码: 401 Unauthorized): bad token"},
      {Reply::text(599, "x"), "注册token兑换失败 (状态码: 599 <unknown status code>): x"},
      {Reply::text(200, ""), "error decoding response body: ..."},
      {Reply::text(200, "not json"), "error decoding response body: ..."},
      {Reply::json(200, "[1]"),
       "error decoding response body: invalid type: sequence, expected struct TokenExchangeResponse"},
      {Reply::json(200, R"({"other":"x"})"), "error decoding response body: missing field `token`"},
      {Reply::json(200, R"({"token":5})"),
       "error decoding response body: invalid type: number, expected a string for field `token`"},
      {Reply::json(200, R"({"token":""})"), "注册token兑换失败: 网关返回的使用Token为空"},
      // A reply cut short or with a raw tab: the error never quotes the token.
      {Reply::json(200, R"({"token":"use-7c1e)"),
       "error decoding response body: invalid JSON at byte 19: parse error at line 1, column 19: syntax error "
       "while parsing value - invalid string: missing closing quote"},
      {Reply::json(200, "{\"token\":\"use-7c1e\t\"}"),
       "error decoding response body: invalid JSON at byte 19: parse error at line 1, column 19: syntax error "
       "while parsing value - invalid string: control character U+0009 (HT) must be escaped to \\u0009 or "
       "\\t"},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.reply("POST", "/token/exchange", c.reply);
    auto token = exchange_registration_token(kUuidToken, server.base_url());
    ASSERT_FALSE(token) << c.message;
    const std::string& m = token.error().message();
    if (c.message.ends_with("...")) {
      EXPECT_EQ(m.rfind(c.message.substr(0, c.message.size() - 3), 0), 0u) << m;
    } else {
      EXPECT_EQ(m, c.message);
    }
  }
}

TEST(TokenExchange, EmptyBaseUrlAndUnreachableServer) {
  EXPECT_EQ(exchange_registration_token(kUuidToken, "").error().message(), "网关URL未设置");
  int port;
  {
    LoopbackServer gone;
    port = gone.port();
  }
  auto token = exchange_registration_token(kUuidToken, "http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(token);
  EXPECT_FALSE(token.error().message().empty());
}

TEST(TokenExchange, HttpsKeepsCertificateChecksAndHonoursThePin) {
  LoopbackServer server(LoopbackServer::Scheme::Https);
  server.reply("POST", "/token/exchange", Reply::json(200, R"({"token":"usage-tls"})"));
  const auto& pki = server.pki();

  EXPECT_FALSE(exchange_registration_token(kUuidToken, server.base_url()));  // self-signed: refused

  ExchangeTls trusted;
  trusted.ca_file = pki.ca_file().string();
  EXPECT_EQ(exchange_registration_token(kUuidToken, server.base_url(), trusted).value(), "usage-tls");

  ExchangeTls pinned = trusted;
  pinned.spki_sha256 = pki.server_spki_sha256();
  EXPECT_EQ(exchange_registration_token(kUuidToken, server.base_url(), pinned).value(), "usage-tls");

  ExchangeTls wrong_pin = trusted;
  wrong_pin.spki_sha256 = pki.ca_spki_sha256();
  EXPECT_FALSE(exchange_registration_token(kUuidToken, server.base_url(), wrong_pin));
  EXPECT_EQ(server.request_count(), 2u);
}

// --- the exchange inside the configuration load ---

class ExchangeLoadTest : public testing::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    platform::env::unset("ZEMRA_LLM_BASE_URL");
    platform::env::unset("ZEMRA_LLM_API_KEY");
    server_.on("POST", "/token/exchange", [this](const RecordedRequest& r) {
      if (sabotage_save_) {
        // Put a folder where config.toml is, so the following save fails.
        std::error_code ec;
        fs::remove(toml_path(), ec);
        fs::create_directories(toml_path(), ec);
      }
      auto body = nlohmann::json::parse(r.body);
      return Reply::json(
          200,
          nlohmann::json{{"token", "usage-for-" + body["registration_token"].get<std::string>()}}.dump());
    });
  }

  LoopbackServer server_;
  bool sabotage_save_ = false;
};

TEST_F(ExchangeLoadTest, StoredRegistrationTokenIsExchangedAndSaved) {
  write_toml("base_url = \"" + server_.base_url() + "\"\napi_key = \"" + kColonToken + "\"\n");
  auto c = load_llm_config(false);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->api_key, std::string("usage-for-") + kColonToken);
  EXPECT_EQ(read_toml(),
            "api_key = \"usage-for-abcd-id:secret\"\nbase_url = \"" + server_.base_url() + "\"\n");
  EXPECT_EQ(renderer_->calls(),
            (std::vector<std::string>{"line:✅ 检测到注册Token，正在兑换使用Token...",
                                      "line:✅ 使用Token已保存到: " + toml_path().string()}));
  EXPECT_EQ(logs_.text().find("usage-for"), std::string::npos);

  // The next load uses the usage token as it is.
  ASSERT_TRUE(load_llm_config(true));
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(ExchangeLoadTest, TypedRegistrationTokenInGatewayModeIsSavedWithTheGateway) {
  platform::env::set("ZEMRA_LLM_BASE_URL", server_.base_url());
  renderer_->answer(kUuidToken);
  auto c = load_llm_config(false);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->api_key, std::string("usage-for-") + kUuidToken);
  EXPECT_EQ(renderer_->calls(),
            (std::vector<std::string>{"line:⚠️ LLM_API_KEY 未设置，请输入 API Key:",
                                      "text:API Key: ", "read_secret_line",
                                      "line:✅ 检测到注册Token，正在兑换使用Token...", "line:✅ Token 兑换成功",
                                      "line:✅ API Key 已保存到: " + toml_path().string()}));
  std::string saved = read_toml();
  EXPECT_NE(saved.find("base_url = \"" + server_.base_url() + "\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("model_name = \"juvoroute\""), std::string::npos) << saved;
  EXPECT_NE(saved.find(std::string("api_key = \"usage-for-") + kUuidToken), std::string::npos) << saved;
}

TEST_F(ExchangeLoadTest, GatewayKeyFromTheEnvironmentIsExchanged) {
  platform::env::set("ZEMRA_LLM_BASE_URL", server_.base_url());
  platform::env::set("ZEMRA_LLM_API_KEY", kColonToken);
  auto c = load_llm_config(true);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->api_key, std::string("usage-for-") + kColonToken);
  EXPECT_TRUE(renderer_->calls().empty());
  auto next = load_llm_config(true);  // custom mode now, no second exchange
  ASSERT_TRUE(next);
  EXPECT_EQ(next->base_url, server_.base_url());
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(ExchangeLoadTest, FailedSaveKeepsTheUsageTokenForThisRun) {
  write_toml("base_url = \"" + server_.base_url() + "\"\napi_key = \"" + kColonToken + "\"\n");
  sabotage_save_ = true;
  auto c = load_llm_config(false);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->api_key, std::string("usage-for-") + kColonToken);
  auto calls = renderer_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].rfind("line:⚠️ 使用Token保存失败，仅用于本次运行: ", 0), 0u)
      << calls[1];
  bool warned = false;
  for (const auto& l : logs_.lines()) warned |= l.level == log::Level::Warn;
  EXPECT_TRUE(warned);
  EXPECT_EQ(logs_.text().find("usage-for"), std::string::npos);
}

TEST_F(ExchangeLoadTest, FailedExchangeFailsTheLoad) {
  LoopbackServer failing;
  failing.reply("POST", "/token/exchange", Reply::text(500, ""));
  write_toml("base_url = \"" + failing.base_url() + "\"\napi_key = \"" + kColonToken + "\"\n");
  auto c = load_llm_config(true);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "注册token兑换失败 (状态码: 500 Internal Server Error): ");
  EXPECT_NE(read_toml().find(kColonToken), std::string::npos);  // unchanged
}

TEST_F(ExchangeLoadTest, ColonPrefixWithoutColonIsUsedAsTheKey) {
  write_toml("base_url = \"" + server_.base_url() + "\"\napi_key = \"abcd-plain\"\n");
  EXPECT_EQ(load_llm_config(true).value().api_key, "abcd-plain");
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace torvik::config
