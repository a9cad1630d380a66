#include <gtest/gtest.h>

#include "mcp_test_helpers.h"

#include "mcp/log_redaction.h"
#include "mcp/server_config.h"
#include "support/temp_home.h"

namespace torvik::mcp {
namespace {

using json::Json;
using testing::parse;

TEST(McpServerConfigTest, FormsTable) {
  struct Case {
    const char* key;
    const char* json;
    const char* name;
    bool http;
    const char* command;
    std::vector<std::string> args;
    std::size_t env_entries;
  };
  const Case cases[] = {
      {"fs", R"({"args":["a",3,"b"]})", "fs", false, "npx", {"a", "b"}, 0},
      {"@scope/pkg", R"({"command":"node","env":{"A":"1"}})", "pkg", false, "node", {}, 0},
      {"full",
       R"({"type":"stdio","command":"uv","env":{"A":"1","B":2},"timeout":30})",
       "full",
       false,
       "uv",
       {},
       1},
      {"numeric-type", R"({"type":1,"env":{"A":"1"}})", "numeric-type", false, "npx", {}, 0},
      {"trailing/", R"({"command":7})", "", false, "npx", {}, 0},
      {"remote", R"({"type":"SSE","url":"http://127.0.0.1:9/sse"})", "remote", true, nullptr, {}, 0},
      {"remote2",
       R"({"type":"streamableHttp","url":"http://127.0.0.1:9/mcp","env":{"K":"v"}})",
       "remote2",
       true,
       nullptr,
       {},
       1},
  };
  for (const auto& c : cases) {
    auto config = parse_server_config(c.key, parse(c.json));
    ASSERT_TRUE(config) << c.json;
    EXPECT_EQ(config->name, c.name) << c.json;
    EXPECT_EQ(config->description, std::string("MCP Server: ") + c.key);
    if (c.http) {
      auto* http = std::get_if<McpHttpTransport>(&config->transport);
      ASSERT_NE(http, nullptr) << c.json;
      EXPECT_EQ(http->env.size(), c.env_entries);
      continue;
    }
    auto* stdio = std::get_if<McpStdioTransport>(&config->transport);
    ASSERT_NE(stdio, nullptr) << c.json;
    EXPECT_EQ(stdio->command, c.command) << c.json;
    EXPECT_EQ(stdio->args, c.args) << c.json;
    EXPECT_EQ(stdio->env.size(), c.env_entries) << c.json;
  }
  auto full = parse_server_config("full", parse(R"({"type":"x","timeout":30,"autoApprove":["t",1]})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(std::get<McpStdioTransport>(full->transport).timeout, 30u);
  EXPECT_EQ(std::get<McpStdioTransport>(full->transport).auto_approve, std::vector<std::string>{"t"});

  auto no_url = parse_server_config("remote", parse(R"({"type":"sse"})"));
  ASSERT_FALSE(no_url);
  EXPECT_EQ(no_url.error().message(), "HTTP服务器缺少URL配置");
}

TEST(McpServerConfigTest, DisabledOnlyByTheBooleanTrue) {
  EXPECT_TRUE(server_disabled(parse(R"({"disabled":true})")));
  EXPECT_FALSE(server_disabled(parse(R"({"disabled":"true"})")));
  EXPECT_FALSE(server_disabled(parse(R"({})")));
}

TEST(McpServerConfigTest, ServersComeInKeyOrder) {
  auto servers = configured_servers(parse(R"({"mcpServers":{"zeta":{},"alpha":{},"Beta":{}},"other":1})"));
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].first, "Beta");
  EXPECT_EQ(servers[1].first, "alpha");
  EXPECT_EQ(servers[2].first, "zeta");
  EXPECT_TRUE(configured_servers(parse(R"({"mcpServers":[]})")).empty());
  EXPECT_TRUE(configured_servers(parse(R"({})")).empty());
}

TEST(McpServerConfigTest, EnvExpansion) {
  const std::map<std::string, std::string> env = {{"HOME_DIR", "/home/u"}};
  const std::pair<const char*, const char*> cases[] = {
      {"${HOME_DIR}", "/home/u"},
      {"${UNSET_VAR}", "${UNSET_VAR}"},
      {"x${HOME_DIR}", "x${HOME_DIR}"},
      {"${HOME_DIR}/x", "${HOME_DIR}/x"},
      {"plain", "plain"},
      {"${}", "${}"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(expand_env_value(value, env), expected) << value;
}

TEST(McpServerConfigTest, FileErrors) {
  torvik::testing::TempHome home;
  auto missing = read_mcp_servers_file(home.work() / "config/mcp_servers.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().contexts().front(), "无法读取MCP服务器配置文件");
  EXPECT_TRUE(missing.error().is(ErrorCode::NotFound));

  const std::pair<const char*, const char*> cases[] = {
      {"{\"mcpServers\": {\"a\": \"\xff\"}}", "无法读取MCP服务器配置文件"},
      {"{\"mcpServers\": {}, }", "无法解析MCP服务器配置文件"},
      {"{\"mcpServers\": {}} // note", "无法解析MCP服务器配置文件"},
  };
  for (const auto& [text, context] : cases) {
    torvik::testing::write_file(home.work() / "config/mcp_servers.json", text);
    auto read = read_mcp_servers_file(home.work() / "config/mcp_servers.json");
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().contexts().front(), context) << text;
  }
}

TEST(McpLogRedactionTest, SecretsAndAudioAreHidden) {
  const Json value = parse(
      R"({"arguments":{"api_key":"sk-1","Authorization":"Bearer x","nested":[{"accessToken":"t"}],"city":"北京","audio_data":"0123456789012345678901234"}})");
  EXPECT_EQ(
      redacted_text(value),
      R"({"arguments":{"Authorization":"[已隐藏]","api_key":"[已隐藏]","audio_data":"01234567890123456789...","city":"北京","nested":[{"accessToken":"[已隐藏]"}]}})");
  EXPECT_EQ(
      redacted_args({"-y", "server", "--api-key", "sk-1", "--token=abc", "GITHUB_TOKEN=ghp", "--port", "80"}),
      "-y server --api-key [已隐藏] --token=[已隐藏] GITHUB_TOKEN=[已隐藏] --port 80");
}

}  // namespace
}  // namespace torvik::mcp
