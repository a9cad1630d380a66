#include "config/unified_config.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config_fixture.h"

namespace torvik::config {
namespace {

namespace fs = std::filesystem;
using testing::ConfigTest;

constexpr const char* kFullJson = R"({
  "llm": {"provider": "openai", "api_key": "sk-unified-secret", "base_url": "http://x", "model": "m",
          "temperature": 1, "max_tokens": 4294967295, "timeout": 60,
          "multimodal_model": null, "extra": true},
  "tools": {"execution_timeout": 1, "enable_parallel_execution": false, "max_parallel_tools": 2,
            "blacklisted_tools": ["shell"], "tool_configs": {"shell": {"a": [1, 2]}, "n": null}},
  "agents": {"default_pattern": "no-such-mode", "max_iterations": 9, "enable_context_compression": false,
             "compression_mode": "local", "max_context_length": 100, "agent_timeout": 7},
  "system": {"working_dir": "w", "log_level": "debug", "debug_mode": true, "temp_dir": "t", "backup_dir": "b"},
  "unknown": 1
}
)";

constexpr const char* kFullToml = R"(
[llm]
provider = "p"
api_key = ""
base_url = ""
model = "m"
temperature = 0.5
max_tokens = 10
timeout = 5
spki_sha256 = "pin"
[tools]
execution_timeout = 1
enable_parallel_execution = true
max_parallel_tools = 1
blacklisted_tools = []
tool_configs = { shell = { when = 1979-05-27 } }
[agents]
default_pattern = "memory"
max_iterations = 3
enable_context_compression = true
compression_mode = "llm"
max_context_length = 1
agent_timeout = 1
[system]
working_dir = "."
log_level = "info"
debug_mode = false
temp_dir = "temp"
backup_dir = "backups"
)";

class UnifiedConfigTest : public ConfigTest {
 protected:
  UnifiedConfig current(const UnifiedConfigManager& m) {
    std::shared_lock lock(m.config->mutex);
    return m.config->value;
  }
  std::string last_log() {
    auto l = logs_.lines();
    return l.empty() ? "" : l.back().message;
  }
};

TEST_F(UnifiedConfigTest, MissingFileGivesDefaults) {
  auto m = load_unified_config("config.json");
  EXPECT_EQ(m.config_path, fs::path("config.json"));
  EXPECT_EQ(current(m), UnifiedConfig{});
  AgentConfig a = get_agent_config(*m.config);
  EXPECT_EQ(a.default_pattern, "custom:default-agent");
  EXPECT_EQ(a.max_iterations, 5u);
  EXPECT_TRUE(a.enable_context_compression);
  EXPECT_EQ(a.compression_mode, "llm");
  EXPECT_EQ(a.max_context_length, 8000u);
  EXPECT_EQ(a.agent_timeout, 300u);
  auto l = logs_.lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].level, log::Level::Info);
  EXPECT_EQ(l[0].target, "torvik::core::unified_config_manager");
  EXPECT_EQ(l[0].message, "配置文件不存在，使用默认配置: \"config.json\"");

  RealLLMConfig d;
  EXPECT_EQ(d.provider, "claude");
  EXPECT_EQ(d.model, "claude-3-5-sonnet-20241022");
  EXPECT_EQ(d.timeout, std::chrono::seconds(120));
  EXPECT_EQ(ToolsConfig{}.max_parallel_tools, 5u);
  EXPECT_EQ(SystemConfig{}.backup_dir, "backups");
}

TEST_F(UnifiedConfigTest, FullFileIsTakenOver) {
  torvik::testing::write_file("config.json", kFullJson);
  auto m = load_unified_config("config.json");
  UnifiedConfig c = current(m);
  EXPECT_EQ(c.llm.provider, "openai");
  EXPECT_EQ(c.llm.temperature, 1.0f);
  EXPECT_EQ(c.llm.max_tokens, 4294967295u);
  EXPECT_EQ(c.llm.timeout, std::chrono::seconds(60));
  EXPECT_EQ(c.llm.multimodal_model, std::nullopt);
  EXPECT_EQ(c.llm.spki_sha256, std::nullopt);
  EXPECT_EQ(c.tools.blacklisted_tools, std::vector<std::string>{"shell"});
  EXPECT_EQ(c.tools.tool_configs.at("shell"), nlohmann::json::parse(R"({"a": [1, 2]})"));
  EXPECT_TRUE(c.tools.tool_configs.at("n").is_null());
  EXPECT_EQ(c.agents.default_pattern, "no-such-mode");  // not checked here
  EXPECT_FALSE(c.agents.enable_context_compression);
  EXPECT_TRUE(c.system.debug_mode);
  EXPECT_EQ(last_log(), "✅ 配置文件加载成功: \"config.json\"");
  EXPECT_EQ(logs_.text().find("sk-unified-secret"), std::string::npos);
  EXPECT_EQ(debug_string(c.llm).find("sk-unified-secret"), std::string::npos);
}

TEST_F(UnifiedConfigTest, RejectedFilesFallBackWhole) {
  nlohmann::json full = nlohmann::json::parse(kFullJson);
  auto without = [&](const char* section, const char* key) {
    nlohmann::json j = full;
    if (key) {
      j[section].erase(key);
    } else {
      j.erase(section);
    }
    return j.dump();
  };
  auto with = [&](const char* section, const char* key, nlohmann::json v) {
    nlohmann::json j = full;
    j[section][key] = std::move(v);
    return j.dump();
  };
  struct Case {
    std::string text;
    std::string named;  // part of the warning
  };
  const Case cases[] = {
      {R"({"agents": {"default_pattern": "simple", "max_iterations": 1, "enable_context_compression": true,
          "compression_mode": "llm", "max_context_length": 1, "agent_timeout": 1}})",
       "llm"},
      {without("agents", "agent_timeout"), "agent_timeout"},
      {without("system", nullptr), "system"},
      {with("llm", "timeout", -1), "timeout"},
      {with("llm", "timeout", 1.5), "timeout"},
      {with("llm", "max_tokens", 4294967296ull), "max_tokens"},
      {with("agents", "max_iterations", 4294967296ull), "max_iterations"},
      {with("tools", "max_parallel_tools", "5"), "max_parallel_tools"},
      {with("llm", "multimodal_model", 5), "multimodal_model"},
      {with("tools", "blacklisted_tools", nlohmann::json::array({1})), "blacklisted_tools"},
      {with("llm", "api_key", nullptr), "api_key"},
      {std::string(kFullJson) + "x", "invalid JSON"},
      {R"({"llm": {}, "llm": {}})", "llm"},
      {"[]", ""},
  };
  for (const auto& k : cases) {
    torvik::testing::write_file("config.json", k.text);
    auto m = load_unified_config("config.json");
    EXPECT_EQ(current(m), UnifiedConfig{}) << k.text;
    auto l = logs_.lines().back();
    EXPECT_EQ(l.level, log::Level::Warn);
    EXPECT_EQ(l.message.rfind("加载配置失败，使用默认配置: ", 0), 0u) << l.message;
    EXPECT_NE(l.message.find(k.named), std::string::npos) << k.text << " -> " << l.message;
  }
}

TEST_F(UnifiedConfigTest, DirectoryAndNonUtf8AreRejected) {
  fs::create_directories("config.json");
  EXPECT_EQ(current(load_unified_config("config.json")), UnifiedConfig{});
  EXPECT_EQ(logs_.lines().back().level, log::Level::Warn);
  torvik::testing::write_file("bad.json", "{\"llm\": \"\xff\"}");
  EXPECT_EQ(current(load_unified_config("bad.json")), UnifiedConfig{});
  EXPECT_EQ(logs_.lines().back().level, log::Level::Warn);
}

// config.json lies in the working folder, where anyone may put anything:
// what is no regular file, or is larger than the limit, is refused at once
// with a line that says why, and the start goes on with the defaults. A
// file of exactly the limit is read.
TEST_F(UnifiedConfigTest, WhatIsNoSmallRegularFileIsRefusedAtOnce) {
  std::string padded = kFullJson;
  padded.pop_back();  // the final line feed
  padded += std::string(kMaxUnifiedConfigBytes - padded.size(), ' ');
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string said;  // empty: read
  } cases[] = {
      {"a FIFO without a writer", [] { ASSERT_EQ(::mkfifo("config.json", 0600), 0); },
       "⚠️ 配置文件 config.json 不是普通文件 (FIFO、设备或文件夹)，未读取，使用默认配置"},
      {"a link to a device", [] { fs::create_symlink("/dev/zero", "config.json"); },
       "⚠️ 配置文件 config.json 不是普通文件 (FIFO、设备或文件夹)，未读取，使用默认配置"},
      {"a sparse file of 20 GiB",
       [] {
         torvik::testing::write_file("config.json", kFullJson);
         fs::resize_file("config.json", std::uintmax_t{20} << 30);
       },
       "⚠️ 配置文件 config.json 过大 (21474836480 字节，上限 1048576 字节)，未读取，使用默认配置"},
      {"one byte over the limit", [&] { torvik::testing::write_file("config.json", padded + " "); },
       "⚠️ 配置文件 config.json 过大 (1048577 字节，上限 1048576 字节)，未读取，使用默认配置"},
      {"exactly the limit", [&] { torvik::testing::write_file("config.json", padded); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove("config.json");
    c.make();
    const std::size_t shown = renderer_->lines().size();
    auto loaded = current(load_unified_config("config.json"));
    const std::vector<std::string> lines = renderer_->lines();
    if (c.said.empty()) {
      EXPECT_NE(loaded, UnifiedConfig{});
      EXPECT_EQ(lines.size(), shown);
    } else {
      EXPECT_EQ(loaded, UnifiedConfig{});
      ASSERT_EQ(lines.size(), shown + 1);
      EXPECT_EQ(lines.back(), c.said);
      EXPECT_EQ(logs_.lines().back().level, log::Level::Warn);
    }
  }
  fs::remove("config.json");
}

TEST_F(UnifiedConfigTest, TomlFormOnlyForLowerCaseExtension) {
  const char* toml = kFullToml;
  torvik::testing::write_file("settings.toml", toml);
  auto m = load_unified_config("settings.toml");
  UnifiedConfig c = current(m);
  EXPECT_EQ(c.agents.default_pattern, "memory");
  EXPECT_EQ(c.llm.spki_sha256, "pin");
  EXPECT_EQ(c.tools.tool_configs.at("shell").at("when"), "1979-05-27");

  torvik::testing::write_file("settings.TOML", toml);
  EXPECT_EQ(current(load_unified_config("settings.TOML")), UnifiedConfig{});  // read as JSON
  EXPECT_NE(logs_.lines().back().message.find("invalid JSON"), std::string::npos);

  torvik::testing::write_file("dup.toml", "[llm]\nprovider = \"a\"\nprovider = \"b\"\n");
  EXPECT_EQ(current(load_unified_config("dup.toml")), UnifiedConfig{});
  EXPECT_EQ(logs_.lines().back().level, log::Level::Warn);
}

// TOML dates and times are not text: a key that wants text refuses them and
// the whole file falls back; in the free-form tool settings they are kept
// as their TOML text.
TEST_F(UnifiedConfigTest, TomlDatesAreNotText) {
  struct Case {
    std::string from;
    std::string to;
    std::string warning;  // empty: accepted
  };
  const Case cases[] = {
      {R"(default_pattern = "memory")", "default_pattern = 1979-05-27",
       "agents: field \"default_pattern\" must be a string"},
      {R"(working_dir = ".")", "working_dir = 07:32:00", "system: field \"working_dir\" must be a string"},
      {R"(log_level = "info")", "log_level = 1979-05-27T07:32:00",
       "system: field \"log_level\" must be a string"},
      {R"(api_key = "")", "api_key = 1979-05-27T07:32:00Z", "llm: field \"api_key\" must be a string"},
      {R"(spki_sha256 = "pin")", "spki_sha256 = 1979-05-27", "llm: field \"spki_sha256\" must be a string"},
      {"blacklisted_tools = []", "blacklisted_tools = [1979-05-27]",
       "tools: field \"blacklisted_tools\" must be an array of strings"},
      {"timeout = 5", "timeout = 1979-05-27", "llm: field \"timeout\" must be an integer from 0 to"},
      {"tool_configs = { shell = { when = 1979-05-27 } }", "tool_configs = 1979-05-27",
       "tools: field \"tool_configs\" must be an object"},
      {"tool_configs = { shell = { when = 1979-05-27 } }",
       "tool_configs = { shell = { at = [07:32:00, { on = 1979-05-27T07:32:00 }] } }", ""},
  };
  for (const auto& c : cases) {
    std::string text = kFullToml;
    const auto at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    torvik::testing::write_file("dates.toml", text);
    UnifiedConfig loaded = current(load_unified_config("dates.toml"));
    if (c.warning.empty()) {
      EXPECT_EQ(loaded.agents.default_pattern, "memory");
      EXPECT_EQ(loaded.tools.tool_configs.at("shell"),
                nlohmann::json::parse(R"({"at": ["07:32:00", {"on": "1979-05-27T07:32:00"}]})"));
      continue;
    }
    EXPECT_EQ(loaded, UnifiedConfig{}) << c.to;
    EXPECT_EQ(logs_.lines().back().level, log::Level::Warn);
    EXPECT_EQ(logs_.lines().back().message.rfind("加载配置失败，使用默认配置: " + c.warning, 0), 0u)
        << logs_.lines().back().message;
  }
}

TEST_F(UnifiedConfigTest, SetDefaultPatternChangesMemoryOnly) {
  torvik::testing::write_file("config.json", kFullJson);
  auto m = load_unified_config("config.json");
  set_default_pattern(*m.config, "memory");
  AgentConfig a = get_agent_config(*m.config);
  EXPECT_EQ(a.default_pattern, "memory");
  EXPECT_EQ(a.max_iterations, 9u);  // the rest is kept
  EXPECT_EQ(logs_.lines().back().message, "Agent配置已更新");
  EXPECT_EQ(logs_.lines().back().level, log::Level::Debug);
  EXPECT_EQ(torvik::testing::read_file("config.json"), kFullJson);
}

TEST_F(UnifiedConfigTest, ReadersSeeOldOrNewPatternNeverAMixture) {
  auto m = load_unified_config("config.json");
  const std::string a(200, 'a');
  const std::string b(300, 'b');
  std::jthread writer([&] {
    for (int i = 0; i < 2000; ++i) set_default_pattern(*m.config, i % 2 ? a : b);
  });
  for (int i = 0; i < 2000; ++i) {
    std::string p = get_agent_config(*m.config).default_pattern;
    ASSERT_TRUE(p == a || p == b || p == "custom:default-agent") << p.substr(0, 20);
  }
}

TEST_F(UnifiedConfigTest, GlobalManagerIsCreatedOnce) {
  std::vector<std::shared_ptr<UnifiedConfigManager>> got(8);
  {
    std::vector<std::jthread> threads;
    for (auto& slot : got) threads.emplace_back([&slot] { slot = global_config_manager(); });
  }
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_EQ(got[0]->config_path, fs::path("config.json"));
  EXPECT_EQ(global_config_manager().get(), got[0].get());
}

}  // namespace
}  // namespace torvik::config
