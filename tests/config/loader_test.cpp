#include "config/loader.h"

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "config/paths.h"
#include "config_fixture.h"
#include "display/console_renderer.h"
#include "platform/environment.h"

namespace torvik::config {
namespace {

namespace fs = std::filesystem;
using testing::ConfigTest;

fs::perms permissions(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

class LoaderTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    platform::env::unset("ZEMRA_LLM_BASE_URL");
    platform::env::unset("ZEMRA_LLM_API_KEY");
  }
};

// --- .env seeding ---

TEST_F(LoaderTest, SeedsConfigTomlFromEnvFileInKeyOrder) {
  write_env(
      "# comment\r\n"
      "\r\n"
      "LLM_MODEL_NAME = \"quoted/model\"\r\n"
      "LLM_MULTIMODAL_NAME='qwen3.5-vl'\n"
      "LLM_PROVIDER=openrouter\n"
      "LLM_API_KEY=sk-first\n"
      "LLM_API_KEY=sk-seeded\n"
      "LLM_BASE_URL=http://127.0.0.1:1/v1\n"
      "GATEWAY_CHECK=\"\n"
      "LLM_TEMPERATURE=0.7\n"
      "LLM_MAX_TOKENS=+2048\n"
      "LLM_TIMEOUT=60\n"
      "LLM_TLS_SPKI_SHA256=pin\n"
      "no equals sign\n"
      "=orphan\n"
      "OTHER_KEY=ignored\n");
  auto c = load_llm_config(false);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(read_toml(),
            "api_key = \"sk-seeded\"\n"
            "base_url = \"http://127.0.0.1:1/v1\"\n"
            "gateway_check = \"\\\"\"\n"
            "max_tokens = 2048\n"
            "model_name = \"quoted/model\"\n"
            "model_provider = \"openrouter\"\n"
            "multimodal_name = \"qwen3.5-vl\"\n"
            "temperature = 0.699999988079071\n"
            "timeout = 60\n"
            "tls_spki_sha256 = \"pin\"\n");
  EXPECT_EQ(permissions(toml_path()), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(c->model_name, "quoted/model");
  EXPECT_EQ(c->api_key, "sk-seeded");
  EXPECT_EQ(c->gateway_check, "\"");
  EXPECT_EQ(c->temperature, 0.7f);
  EXPECT_EQ(c->max_tokens, 2048u);
  EXPECT_EQ(c->timeout, 60u);
  EXPECT_EQ(c->tls_spki_sha256, "pin");
  EXPECT_TRUE(renderer_->calls().empty());  // seeding prints nothing
}

TEST_F(LoaderTest, SkipsSeedValuesTheReaderWouldRefuse) {
  write_env(
      "LLM_MODEL_NAME=m\nLLM_API_KEY=k\nLLM_TEMPERATURE=warm\nLLM_MAX_TOKENS=-1\nLLM_TIMEOUT=-5\n"
      "LLM_MAX_TOKENS_EXTRA=1\n");
  auto c = load_llm_config(true);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(read_toml(), "api_key = \"k\"\nmodel_name = \"m\"\n");
  EXPECT_EQ(c->temperature, 0.7f);
  EXPECT_EQ(c->max_tokens, 4096u);
  EXPECT_EQ(c->timeout, 300u);
}

TEST_F(LoaderTest, ByteOrderMarkHidesTheFirstKey) {
  write_env("\xEF\xBB\xBFLLM_MODEL_NAME=hidden\nLLM_API_KEY=k\n");
  ASSERT_TRUE(load_llm_config(true));
  EXPECT_EQ(read_toml(), "api_key = \"k\"\n");
}

TEST_F(LoaderTest, EnvFileIsIgnoredOnceConfigTomlExists) {
  write_toml("api_key = \"from-toml\"\n");
  write_env("LLM_MODEL_NAME=changed\nLLM_API_KEY=from-env\n");
  auto c = load_llm_config(true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->api_key, "from-toml");
  EXPECT_EQ(c->model_name, "anthropic/claude-sonnet-4");
  EXPECT_EQ(read_toml(), "api_key = \"from-toml\"\n");
}

TEST_F(LoaderTest, EnvFileWithoutKnownKeysWritesNothing) {
  write_env("FOO=bar\n# LLM_API_KEY=commented\n");
  platform::env::set("ZEMRA_LLM_API_KEY", "gateway-key");
  auto c = load_llm_config(true);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_FALSE(fs::exists(toml_path()));
  EXPECT_EQ(c->model_name, "juvoroute");
  EXPECT_EQ(c->api_key, "gateway-key");
}

// --- reading, defaults and modes ---

TEST_F(LoaderTest, DefaultsOfEveryKey) {
  write_toml("api_key = \"k\"\n");
  auto c = load_llm_config(true).value();
  EXPECT_EQ(c.model_name, "anthropic/claude-sonnet-4");
  EXPECT_EQ(c.multimodal_name, std::nullopt);
  EXPECT_EQ(c.model_provider, "openrouter");
  EXPECT_EQ(c.temperature, 0.7f);
  EXPECT_EQ(c.max_tokens, 4096u);
  EXPECT_EQ(c.base_url, "https://openrouter.ai/api/v1");
  EXPECT_EQ(c.gateway_check, std::nullopt);
  EXPECT_EQ(c.timeout, 300u);
  EXPECT_EQ(c.tls_spki_sha256, std::nullopt);
  EXPECT_EQ(c.compression_mode, CompressionMode::LocalOnly);
  EXPECT_EQ(c.compression_threshold, 0.92f);
  EXPECT_EQ(c.target_compression_ratio, 0.3f);
  EXPECT_EQ(c.log_level, "info");
  EXPECT_EQ(c.log_target, LogTarget::Console);
  EXPECT_EQ(c.session, (SessionConfig{1800, 60, 0}));
  EXPECT_EQ(c.gui, (GuiConfig{CloseBehavior::Ask, true, 0}));
  EXPECT_EQ(c.scheduler, (SchedulerConfig{false, 10, 1}));
  EXPECT_EQ(c.collaboration, (CollaborationConfig{false, 1500}));
  EXPECT_EQ(c.window_whitelist.processes.size(), 12u);
  EXPECT_TRUE(c.window_whitelist.enabled);
  EXPECT_EQ(c.window_blacklist, WindowBlacklistConfig{});
}

TEST_F(LoaderTest, TablesPresentWithoutKeys) {
  write_toml("api_key = \"k\"\n[scheduler]\nenabled = true\n[session]\nmax_sessions = 4\n[collaboration]\n");
  auto c = load_llm_config(true).value();
  EXPECT_EQ(c.scheduler, (SchedulerConfig{true, 1, 1}));
  EXPECT_EQ(c.session, (SessionConfig{1800, 60, 4}));
  EXPECT_EQ(c.collaboration, (CollaborationConfig{false, 1500}));
}

TEST_F(LoaderTest, WindowListsOfTheFileAreNotTakenOver) {
  write_toml(
      "api_key = \"k\"\n[window_whitelist]\nenabled = false\nprocesses = [\"x\"]\n"
      "[window_blacklist]\nenabled = true\nprocesses = [\"y\"]\n");
  auto c = load_llm_config(true).value();
  EXPECT_EQ(c.window_whitelist, builtin_window_whitelist());
  EXPECT_EQ(c.window_whitelist.processes.front(), "YelkMusic");
  EXPECT_EQ(c.window_whitelist.processes.back(), "yelklive");
  EXPECT_EQ(c.window_blacklist, WindowBlacklistConfig{});
}

TEST_F(LoaderTest, GatewayModeTakesTheEnvironmentAndFixedModel) {
  write_toml("temperature = 0.2\nmodel_provider = \"custom\"\nmodel_name = \"\"\n");
  platform::env::set("ZEMRA_LLM_BASE_URL", "http://127.0.0.1:9/gw");
  platform::env::set("ZEMRA_LLM_API_KEY", "sk-gateway-secret");
  auto c = load_llm_config(true);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->model_name, "juvoroute");
  EXPECT_EQ(c->multimodal_name, "juvoroute");
  EXPECT_EQ(c->model_provider, "openai");
  EXPECT_EQ(c->temperature, 0.6f);
  EXPECT_EQ(c->base_url, "http://127.0.0.1:9/gw");
  EXPECT_EQ(c->api_key, "sk-gateway-secret");
  std::string logs = logs_.text();
  EXPECT_NE(
      logs.find(
          "torvik::config::initializer zemra_env: 使用环境变量 ZEMRA_LLM_BASE_URL=http://127.0.0.1:9/gw"),
      std::string::npos);
  EXPECT_NE(logs.find("zemra_env: 使用环境变量 ZEMRA_LLM_API_KEY\n"), std::string::npos);
  EXPECT_EQ(logs.find("sk-gateway-secret"), std::string::npos) << logs;
  EXPECT_NE(logs.find("config: Config { model_name: \"juvoroute\""), std::string::npos) << logs;
  EXPECT_NE(logs.find("api_key: <redacted>"), std::string::npos) << logs;
}

TEST_F(LoaderTest, GatewayModeWithoutEnvironmentKeepsTheDefaults) {
  platform::env::set("ZEMRA_LLM_BASE_URL", "");
  renderer_->answer("sk-typed");
  auto c = load_llm_config(true);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->base_url, "https://openrouter.ai/api/v1");
  EXPECT_EQ(logs_.text().find("ZEMRA_LLM_BASE_URL"), std::string::npos);
}

TEST_F(LoaderTest, CustomModeProviderRules) {
  struct Case {
    const char* toml;
    const char* model;
    const char* provider;
  };
  const Case cases[] = {
      {"model_name = \"m\"\nmodel_provider = \"\"\napi_key = \"k\"\n", "m", "openai"},
      {"model_name = \"m\"\napi_key = \"k\"\n", "m", "openrouter"},
      {"api_key = \"k\"\n", "anthropic/claude-sonnet-4", "openrouter"},
      {"base_url = \"http://x\"\napi_key = \"k\"\nmodel_provider = \"brackwell\"\n",
       "anthropic/claude-sonnet-4", "brackwell"},
  };
  platform::env::set("ZEMRA_LLM_BASE_URL", "http://127.0.0.1:9/gw");
  for (const auto& k : cases) {
    write_toml(k.toml);
    auto c = load_llm_config(true);
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(c->model_name, k.model) << k.toml;
    EXPECT_EQ(c->model_provider, k.provider) << k.toml;
    EXPECT_NE(c->base_url, "http://127.0.0.1:9/gw");
  }
  EXPECT_NE(logs_.text().find("zemra_env: 使用配置文件中的自定义模型配置"), std::string::npos);
}

TEST_F(LoaderTest, MultimodalPrefixCheck) {
  struct Case {
    const char* name;
    bool ok;
  };
  const Case cases[] = {
      {"", true},          {"kimi-k2.5-preview", true}, {"qwen3.5", true},      {"qwen3-vl-max", true},
      {"juvoroute", true}, {"gpt-4o", false},           {"my-qwen3-vl", false}, {"Qwen3-VL", false}};
  for (const auto& k : cases) {
    write_toml(std::string("api_key = \"k\"\nmultimodal_name = \"") + k.name + "\"\n");
    auto c = load_llm_config(true);
    EXPECT_EQ(c.has_value(), k.ok) << k.name;
    if (!k.ok) {
      EXPECT_EQ(c.error().message(), std::string("不支持的多模态模型: ") + k.name +
                                         "。目前仅支持以下模型前缀: kimi-k2.5、qwen3.5、qwen3-vl");
    }
  }
}

TEST_F(LoaderTest, ConfigTomlThatDoesNotParseFailsTheLoad) {
  write_toml("api_key = \"k\"\nmax_tokens = -1\n");
  auto c = load_llm_config(true);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message().rfind("TOML parse error at line 2, column ", 0), 0u) << c.error().message();
}

TEST_F(LoaderTest, NoBaseDirectoryFailsTheLoad) {
  torvik::testing::write_file(home_.home() / "AppData" / "Local" / "juvo", "blocked");
  auto c = load_llm_config(true);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "无法获取用户主目录");
}

// --- the key prompt ---

TEST_F(LoaderTest, MissingKeyIsAskedForSecretlyAndSaved) {
  write_toml("model_name = \"m\"\n# my comment\nunknown = 1\n");
  renderer_->answer("sk-typed-key");
  auto c = load_llm_config(false);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->api_key, "sk-typed-key");
  std::vector<std::string> want = {"line:⚠️ LLM_API_KEY 未设置，请输入 API Key:", "text:API Key: ",
                                   "read_secret_line", "line:✅ API Key 已保存到: " + toml_path().string()};
  EXPECT_EQ(renderer_->calls(), want);
  EXPECT_EQ(read_toml(), "model_name = \"m\"\napi_key = \"sk-typed-key\"\n");
  EXPECT_EQ(permissions(toml_path()), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(logs_.text().find("sk-typed-key"), std::string::npos);

  // The next load uses the stored key without asking.
  auto again = load_llm_config(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->api_key, "sk-typed-key");
  EXPECT_EQ(renderer_->calls().size(), want.size());
}

TEST_F(LoaderTest, QuietStillPromptsAndReads) {
  write_toml("model_name = \"m\"\n");
  renderer_->answer("k");
  ASSERT_TRUE(load_llm_config(true));
  EXPECT_EQ(renderer_->calls(), (std::vector<std::string>{"text:API Key: ", "read_secret_line"}));
}

TEST_F(LoaderTest, EmptyAnswerFailsAndSavesNothing) {
  write_toml("model_name = \"m\"\n");
  auto c = load_llm_config(true);  // the renderer has no answer: end of input
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "API Key 不能为空");
  EXPECT_EQ(read_toml(), "model_name = \"m\"\n");
}

TEST_F(LoaderTest, KeyTypedInGatewayModeIsSavedWithTheGatewaySettings) {
  platform::env::set("ZEMRA_LLM_BASE_URL", "http://127.0.0.1:9/gw");
  renderer_->answer("sk-typed");
  auto c = load_llm_config(true);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(read_toml(),
            "model_name = \"juvoroute\"\n"
            "multimodal_name = \"juvoroute\"\n"
            "model_provider = \"openai\"\n"
            "api_key = \"sk-typed\"\n"
            "temperature = 0.6000000238418579\n"
            "base_url = \"http://127.0.0.1:9/gw\"\n");

  // From now on the file names a key: custom mode, same gateway, and the
  // environment is no longer read.
  platform::env::set("ZEMRA_LLM_BASE_URL", "http://127.0.0.1:8/other");
  auto next = load_llm_config(true);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->base_url, "http://127.0.0.1:9/gw");
  EXPECT_EQ(next->api_key, "sk-typed");
  EXPECT_EQ(next->model_name, "juvoroute");
  EXPECT_EQ(next->model_provider, "openai");
}

TEST_F(LoaderTest, KeyPromptThroughTheConsoleRendererIsTrimmed) {
  write_toml("model_name = \"m\"\n");
  fs::path in_path = home_.root() / "stdin.txt";
  fs::path out_path = home_.root() / "stdout.txt";
  torvik::testing::write_file(in_path, "  sk-console-key \r\n");
  std::FILE* in = std::fopen(in_path.c_str(), "rb");
  std::FILE* out = std::fopen(out_path.c_str(), "wb");
  ASSERT_TRUE(in && out);
  {
    auto console = std::make_shared<display::ConsoleRenderer>(in, out);
    display::set_display_renderer(console);
    auto c = load_llm_config(false);
    display::set_display_renderer(renderer_);
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(c->api_key, "sk-console-key");
  }
  std::fclose(in);
  std::fclose(out);
  EXPECT_EQ(torvik::testing::read_file(out_path),
            "⚠️ LLM_API_KEY 未设置，请输入 API Key:\nAPI Key: ✅ API Key 已保存到: " +
                toml_path().string() + "\n");
  EXPECT_EQ(read_toml(), "model_name = \"m\"\napi_key = \"sk-console-key\"\n");
}

// --- saves of single settings ---

TEST_F(LoaderTest, SaveApiKeyKeepsTheRecordAndDropsTheRest) {
  write_toml("# comment\nmodel_name = \"m\"\nfuture = 1\n[gui]\nclose_behavior = \"exit\"\n");
  ASSERT_TRUE(save_api_key_to_config("k2"));
  EXPECT_EQ(read_toml(), "model_name = \"m\"\napi_key = \"k2\"\n\n[gui]\nclose_behavior = \"exit\"\n");
}

TEST_F(LoaderTest, SaveRefusesToOverwriteAFileThatDoesNotParse) {
  write_toml("api_key = [\n");
  EXPECT_FALSE(save_api_key_to_config("k"));
  EXPECT_FALSE(save_close_behavior(CloseBehavior::Exit));
  EXPECT_EQ(read_toml(), "api_key = [\n");
}

TEST_F(LoaderTest, CloseBehaviorAndGuiConfig) {
  EXPECT_EQ(load_gui_config().value(), (GuiConfig{CloseBehavior::Ask, true, 0}));
  EXPECT_FALSE(fs::exists(toml_path()));

  ASSERT_TRUE(save_close_behavior(CloseBehavior::Minimize));
  EXPECT_EQ(read_toml(), "[gui]\nclose_behavior = \"minimize\"\n");
  EXPECT_EQ(permissions(toml_path()), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_gui_config().value(), (GuiConfig{CloseBehavior::Minimize, true, 0}));

  write_toml("api_key = \"k\"\n[gui]\ntarget_monitor_index = 2\ntask_notification_enabled = false\n");
  ASSERT_TRUE(save_close_behavior(CloseBehavior::Exit));
  EXPECT_EQ(load_gui_config().value(), (GuiConfig{CloseBehavior::Exit, false, 2}));

  // A file that does not parse reads as one without keys.
  write_toml("[gui]\nclose_behavior = \"Exit\"\n");
  EXPECT_EQ(load_gui_config().value(), (GuiConfig{CloseBehavior::Ask, true, 0}));
}

TEST(ConfigTomlOrDefault, DropsTheParseError) {
  EXPECT_EQ(config_toml_or_default(read_config_toml("x = ")), ConfigToml{});
  EXPECT_EQ(config_toml_or_default(read_config_toml("model_name = \"m\"")).model_name, "m");
}

TEST(ConfigDebugForm, NeverShowsTheKey) {
  Config c;
  c.api_key = "sk-very-secret";
  c.model_name = "m";
  std::string d = debug_string(c);
  EXPECT_EQ(d.find("sk-very-secret"), std::string::npos);
  EXPECT_EQ(
      d.rfind("Config { model_name: \"m\", multimodal_name: None, model_provider: \"\", api_key: <redacted>,",
              0),
      0u)
      << d;
  c.api_key.clear();
  EXPECT_NE(debug_string(c).find("api_key: \"\""), std::string::npos);
}

}  // namespace
}  // namespace torvik::config
