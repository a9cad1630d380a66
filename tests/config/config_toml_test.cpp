#include "config/config_toml.h"

#include <string>

#include <gtest/gtest.h>

namespace torvik::config {
namespace {

ConfigToml full_record() {
  ConfigToml c;
  c.model_name = "m \"quoted\" \\ back";
  c.multimodal_name = "qwen3-vl-plus";
  c.model_provider = "openrouter";
  c.api_key = "sk-秘密\tkey";
  c.temperature = 0.7f;
  c.max_tokens = 9223372036854775807ull;
  c.base_url = "https://example.test/v1";
  c.gateway_check = "gc";
  c.timeout = 0;
  c.tls_spki_sha256 = "pin=";
  c.compression_mode = CompressionMode::Disabled;
  c.compression_threshold = 0.92f;
  c.target_compression_ratio = 1.0f;
  c.log_level = "debug";
  c.log_target = LogTarget::Both;
  c.session = SessionConfigToml{1, 2, 3};
  c.gui = GuiConfigToml{CloseBehavior::Minimize, false, -2147483648};
  c.scheduler = SchedulerConfigToml{true, 7};
  c.collaboration = CollaborationConfigToml{true, 0};
  c.window_whitelist = WindowWhitelistConfigToml{true, std::vector<std::string>{"a", "哔哩哔哩"}, "desc"};
  c.window_blacklist = WindowBlacklistConfigToml{false, std::vector<std::string>{}, std::nullopt};
  return c;
}

TEST(ConfigToml, RoundTripsEveryKey) {
  ConfigToml c = full_record();
  auto text = write_config_toml(c);
  ASSERT_TRUE(text) << text.error().to_string();
  auto back = read_config_toml(*text);
  ASSERT_TRUE(back) << back.error().to_string() << "\n" << *text;
  EXPECT_EQ(*back, c);
  // Writing again gives the same text.
  EXPECT_EQ(write_config_toml(*back).value(), *text);
}

TEST(ConfigToml, RoundTripsEveryEnumerationSpelling) {
  for (auto m : {CompressionMode::LLM, CompressionMode::LocalOnly, CompressionMode::Disabled}) {
    for (auto t : {LogTarget::Console, LogTarget::File, LogTarget::Both}) {
      for (auto b : {CloseBehavior::Ask, CloseBehavior::Minimize, CloseBehavior::Exit}) {
        ConfigToml c;
        c.compression_mode = m;
        c.log_target = t;
        c.gui = GuiConfigToml{b, std::nullopt, std::nullopt};
        auto text = write_config_toml(c).value();
        EXPECT_NE(text.find(std::string("\"") + std::string(to_string(m)) + "\""), std::string::npos);
        EXPECT_EQ(read_config_toml(text).value(), c) << text;
      }
    }
  }
  EXPECT_EQ(to_string(CompressionMode::LocalOnly), "LocalOnly");
  EXPECT_EQ(to_string(LogTarget::Console), "Console");
  EXPECT_EQ(to_string(CloseBehavior::Minimize), "minimize");
}

TEST(ConfigToml, WritesTheFixedLayout) {
  ConfigToml c;
  c.model_name = "m";
  c.temperature = 0.7f;
  c.max_tokens = 10;
  c.compression_threshold = 0.92f;
  c.target_compression_ratio = 0.3f;
  c.log_target = LogTarget::File;
  c.gui = GuiConfigToml{};
  c.window_whitelist = WindowWhitelistConfigToml{true, std::vector<std::string>{"a", "b"}, std::nullopt};
  c.window_blacklist =
      WindowBlacklistConfigToml{std::nullopt, std::vector<std::string>{"only"}, std::nullopt};
  EXPECT_EQ(write_config_toml(c).value(),
            "model_name = \"m\"\n"
            "temperature = 0.699999988079071\n"
            "max_tokens = 10\n"
            "compression_threshold = 0.9200000166893005\n"
            "target_compression_ratio = 0.30000001192092896\n"
            "log_target = \"File\"\n"
            "\n[gui]\n"
            "\n[window_whitelist]\n"
            "enabled = true\n"
            "processes = [\n"
            "    \"a\",\n"
            "    \"b\",\n"
            "]\n"
            "\n[window_blacklist]\n"
            "processes = [\"only\"]\n");
  EXPECT_EQ(write_config_toml(ConfigToml{}).value(), "");
}

TEST(ConfigToml, FloatSpelling) {
  EXPECT_EQ(format_toml_float(0.7f), "0.699999988079071");
  EXPECT_EQ(format_toml_float(0.92f), "0.9200000166893005");
  EXPECT_EQ(format_toml_float(0.3f), "0.30000001192092896");
  EXPECT_EQ(format_toml_float(1.0f), "1.0");
  EXPECT_EQ(format_toml_float(-2.0f), "-2.0");
  // Values whose shortest form uses an exponent still read back.
  for (float f : {1e20f, 1e-7f, 3.4028235e38f, std::numeric_limits<float>::infinity()}) {
    ConfigToml c;
    c.temperature = f;
    EXPECT_EQ(read_config_toml(write_config_toml(c).value()).value().temperature, f) << format_toml_float(f);
  }
}

TEST(ConfigToml, ReadsIntegersAsFloatsAndNarrowsFloats) {
  auto c = read_config_toml("temperature = 1\ncompression_threshold = 0.7\n").value();
  EXPECT_EQ(c.temperature, 1.0f);
  EXPECT_EQ(c.compression_threshold, 0.7f);
  // 0.7 and its written 64-bit form are the same 32-bit value.
  EXPECT_EQ(read_config_toml("temperature = 0.699999988079071").value().temperature, 0.7f);
}

TEST(ConfigToml, AbsentDiffersFromEmptyTable) {
  auto none = read_config_toml("").value();
  EXPECT_FALSE(none.scheduler);
  EXPECT_FALSE(none.gui);
  auto empty = read_config_toml("[scheduler]\n[gui]\n").value();
  ASSERT_TRUE(empty.scheduler);
  EXPECT_FALSE(empty.scheduler->enabled);
  EXPECT_EQ(write_config_toml(empty).value(), "[gui]\n\n[scheduler]\n");
}

TEST(ConfigToml, UnknownKeysAreIgnoredAndDroppedOnSave) {
  auto c = read_config_toml(
      "# note\nfuture = [1, 2]\nmodel_name = \"m\"\n[gui]\nnew_key = true\n[other]\nx = 1\n");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->model_name, "m");
  EXPECT_EQ(write_config_toml(*c).value(), "model_name = \"m\"\n\n[gui]\n");
}

TEST(ConfigToml, AcceptsBoundaryValues) {
  auto c = read_config_toml(
               "max_tokens = 0\ntimeout = 9223372036854775807\n[gui]\ntarget_monitor_index = -1\n"
               "close_behavior = \"ask\"\n")
               .value();
  EXPECT_EQ(c.max_tokens, 0u);
  EXPECT_EQ(c.timeout, 9223372036854775807ull);
  EXPECT_EQ(c.gui->target_monitor_index, -1);
  EXPECT_EQ(c.gui->close_behavior, CloseBehavior::Ask);
  EXPECT_EQ(read_config_toml("[gui]\ntarget_monitor_index = 2147483647").value().gui->target_monitor_index,
            2147483647);
}

TEST(ConfigToml, RefusesWrongTypesSpellingsAndRanges) {
  struct Case {
    const char* text;
    const char* cause;  // part of the message
  };
  const Case cases[] = {
      {"temperature = \"0.5\"", "temperature"},
      {"model_name = 5", "model_name"},
      {"api_key = [\"a\"]", "api_key"},
      {"max_tokens = -1", "max_tokens"},
      {"timeout = 1.5", "timeout"},
      {"log_target = \"console\"", "log_target"},
      {"compression_mode = \"llm\"", "compression_mode"},
      {"[gui]\nclose_behavior = \"Ask\"", "close_behavior"},
      {"[gui]\ntarget_monitor_index = 2147483648", "target_monitor_index"},
      {"[gui]\ntarget_monitor_index = -2147483649", "target_monitor_index"},
      {"[gui]\ntask_notification_enabled = \"yes\"", "task_notification_enabled"},
      {"[window_whitelist]\nprocesses = [\"a\", 1]", "processes"},
      {"[window_blacklist]\nprocesses = \"a\"", "processes"},
      {"session = 5", "struct SessionConfigToml"},
      {"gui = \"x\"", "struct GuiConfigToml"},
      {"scheduler = [1]", "struct SchedulerConfigToml"},
      {"collaboration = true", "struct CollaborationConfigToml"},
      {"window_whitelist = 1", "struct WindowWhitelistConfigToml"},
      {"[[window_blacklist]]\nenabled = true", "struct WindowBlacklistConfigToml"},
      {"model_name = \"a\"\nmodel_name = \"b\"", ""},
      {"not toml at all", ""},
      {"max_tokens = 9223372036854775808", ""},
  };
  for (const auto& c : cases) {
    auto r = read_config_toml(c.text);
    ASSERT_FALSE(r) << c.text;
    const std::string& m = r.error().message();
    EXPECT_EQ(m.rfind("TOML parse error at line ", 0), 0u) << m;
    EXPECT_NE(m.find(", column "), std::string::npos) << m;
    EXPECT_NE(m.find(c.cause), std::string::npos) << c.text << " -> " << m;
  }
}

TEST(ConfigToml, ErrorsNameThePositionButNeverTheValue) {
  auto r = read_config_toml("model_name = \"m\"\napi_key = 123456789\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("TOML parse error at line 2, column ", 0), 0u) << r.error().message();
  EXPECT_EQ(r.error().message().find("123456789"), std::string::npos);
}

TEST(ConfigToml, WriteRefusesValuesTomlCannotHold) {
  ConfigToml c;
  c.max_tokens = 9223372036854775808ull;
  EXPECT_FALSE(write_config_toml(c));
  ConfigToml s;
  s.session = SessionConfigToml{std::nullopt, std::nullopt, UINT64_MAX};
  EXPECT_FALSE(write_config_toml(s));
  ConfigToml bad;
  bad.model_name = std::string("\xff\xfe");
  EXPECT_FALSE(write_config_toml(bad));
}

TEST(ConfigToml, EscapesControlCharacters) {
  ConfigToml c;
  c.model_name = std::string("a\x01\x7f\n\"b", 6);
  auto text = write_config_toml(c).value();
  EXPECT_EQ(text.find('\x01'), std::string::npos);
  EXPECT_EQ(read_config_toml(text).value(), c);
}

}  // namespace
}  // namespace torvik::config
