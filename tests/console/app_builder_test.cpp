#include "console/app_builder.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/paths.h"
#include "console_fixtures.h"
#include "support/fake_chat_server.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "uia/visual_llm_client.h"
#include "utils/json.h"

namespace torvik::console {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

json::Json stdio_server(const std::string& mode = "normal") {
  return json::Json{{"command", MCP_TEST_SERVER}, {"args", {mode}}};
}

class AppBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_usable_config(home.home(), fake.base_url());
    config = testing::usable_config(fake.base_url());
  }

  void write_mcp_servers(const json::Json& servers) {
    testing::write_file(home.work() / "config" / "mcp_servers.json",
                        json::Json{{"mcpServers", servers}}.dump());
  }

  fs::path project_folder() const {
    return testing::base_folder(home.home()) / "projects" /
           config::session_folder_name(fs::current_path().string());
  }

  testing::TempHome home;
  testing::FakeChatServer fake;
  config::Config config;
  Cli cli;
};

TEST_F(AppBuilder, RegistersTheMcpToolsAfterTheBuiltInOnes) {
  write_mcp_servers({{"test-server", stdio_server()}});
  LogCapture logs;
  auto app = build_app(cli, config);
  ASSERT_TRUE(app) << app.error().to_string();
  const AgentApp& a = **app;
  ASSERT_TRUE(a.mcp_client);
  ASSERT_TRUE(a.tool_registry && a.session_manager && a.llm_client && a.config_manager && a.scheduler);
  EXPECT_EQ(a.llm_client->config().base_url, fake.base_url());
  EXPECT_FALSE(a.scheduler->scheduler);

  std::vector<std::string> names = a.tool_registry->names();
  // Hyphens are replaced in the server part only.
  auto echo = std::find(names.begin(), names.end(), "mcp__test_server__echo");
  ASSERT_NE(echo, names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp__test_server__null-result"), names.end());
  // Every MCP tool follows every built-in tool.
  auto first_mcp =
      std::find_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("mcp__"); });
  EXPECT_TRUE(
      std::all_of(first_mcp, names.end(), [](const std::string& n) { return n.starts_with("mcp__"); }));
  EXPECT_NE(first_mcp, names.begin());

  // The adapter reaches the server.
  auto tool = a.tool_registry->get("mcp__test_server__echo");
  ASSERT_TRUE(tool);
  auto result = tool->execute(json::Json{{"text", "ping-42"}}, {});
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(result->success);
  EXPECT_NE(result->content.find("ping-42"), std::string::npos) << result->content;

  EXPECT_TRUE(
      logs.has_message(log::Level::Info, "✅ 已注册MCP工具: mcp__test_server__echo (服务器: test-server)"));
  EXPECT_TRUE(logs.has_message(log::Level::Info,
                               fmt::format("✅ MCP工具加载完成，工具注册表现有 {} 个工具", names.size())));
  EXPECT_TRUE(logs.has_message(log::Level::Info, "🚀 开始构建YelkMgr V2应用（并发优化）"));
  EXPECT_TRUE(logs.has_message(log::Level::Info, "📅 计划任务调度器已禁用"));

  // "cli-default" is bound to a file in the working directory's project folder.
  EXPECT_TRUE(fs::is_directory(project_folder()));
  EXPECT_TRUE(a.session_manager->has_session("cli-default"));
}

// "a-b" and "a_b" give their tools the same registered names: the server
// first in name order keeps them, the other's are left out with a warning,
// and only reachable tools are counted and announced.
TEST_F(AppBuilder, ClashingRegisteredNamesKeepTheLaterServersToolAtTheFirstPosition) {
  // The configured environment applies to entries that name their type.
  json::Json first = stdio_server();
  first["type"] = "stdio";
  first["env"] = {{"WHO", "first"}};
  json::Json second = first;
  second["env"] = {{"WHO", "second"}};
  write_mcp_servers({{"a_b", second}, {"a-b", first}});
  auto client = mcp::build_mcp_clients(true);
  ASSERT_TRUE(client);
  ASSERT_EQ(client->list_server_names(), (std::vector<std::string>{"a-b", "a_b"}));
  auto tools_of_one = client->server_tools("a-b");
  ASSERT_TRUE(tools_of_one);

  LogCapture logs;
  tools::ToolRegistry registry(home.work());
  auto count = load_mcp_tools(registry, client);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, tools_of_one->size());
  EXPECT_EQ(registry.len(), tools_of_one->size());
  EXPECT_EQ(registry.names().front(), "mcp__a_b__" + tools_of_one->front().name);

  auto tool = registry.get("mcp__a_b__env");
  ASSERT_TRUE(tool);
  auto result = tool->execute(json::Json{{"name", "WHO"}}, {});
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_NE(result->content.find("second"), std::string::npos) << result->content;

  EXPECT_TRUE(logs.has_message(
      log::Level::Warn,
      "⚠️ MCP工具名冲突: mcp__a_b__env 保留服务器 a_b 的工具 env，服务器 a-b 的工具 env 被替换，无法调用"));
  EXPECT_TRUE(logs.has_message(log::Level::Info, "✅ 已注册MCP工具: mcp__a_b__env (服务器: a_b)"));
  EXPECT_FALSE(logs.has_message(log::Level::Info, "✅ 已注册MCP工具: mcp__a_b__env (服务器: a-b)"));
  EXPECT_TRUE(logs.has_message(log::Level::Info,
                               fmt::format("✅ MCP工具加载完成，共注册 {} 个工具", tools_of_one->size())));
}

TEST_F(AppBuilder, WindowModeBindsNoSessionAndConnectsNoServer) {
  write_mcp_servers({{"test-server", stdio_server()}});
  cli.gui = true;
  LogCapture logs;
  auto app = build_app(cli, config);
  ASSERT_TRUE(app) << app.error().to_string();
  EXPECT_FALSE((*app)->mcp_client);
  EXPECT_FALSE(fs::exists(project_folder()));
  EXPECT_TRUE(logs.has_prefix(log::Level::Info, "🔧 工具注册表构建完成（无MCP工具），注册了 "));
  auto names = (*app)->tool_registry->names();
  EXPECT_TRUE(
      std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("mcp__"); }));
}

TEST_F(AppBuilder, QuietBuildLeavesOutItsProgressLines) {
  cli.question = "q";
  LogCapture logs(kAppBuilderLogTarget);
  auto app = build_app(cli, config);
  ASSERT_TRUE(app) << app.error().to_string();
  for (const char* line : {"💬 构建 SessionManager", "初始化最小化工具注册表", "💬 SessionManager 已就绪",
                           "📅 计划任务调度器已禁用"}) {
    EXPECT_TRUE(logs.has_message(log::Level::Info, line)) << line;
  }
  EXPECT_TRUE(logs.has_prefix(log::Level::Info, "🔧 工具注册表构建完成（无MCP工具），注册了 "));
  for (const char* line : {"🚀 开始构建YelkMgr V2应用（并发优化）", "🔧 构建包含MCP工具的工具注册表",
                           "🔧 正在加载MCP工具到工具注册表..."}) {
    EXPECT_FALSE(logs.has_message(line)) << line;
  }
}

TEST_F(AppBuilder, AMultimodalModelMakesTheClientTheVisualClient) {
  auto plain = build_app(cli, config);
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_NE(uia::get_visual_llm_client(), (*plain)->llm_client);

  config.multimodal_name = "qwen3-vl-plus";
  auto app = build_app(cli, config);
  ASSERT_TRUE(app) << app.error().to_string();
  EXPECT_EQ(uia::get_visual_llm_client(), (*app)->llm_client);
  EXPECT_EQ(uia::get_visual_llm_model_name(), "qwen3-vl-plus");
}

TEST_F(AppBuilder, EmptyKeyFailsTheBuild) {
  config.api_key.clear();
  auto app = build_app(cli, config);
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().to_string(), "无法创建LLM客户端: API Key 未设置");
}

TEST_F(AppBuilder, EnabledSchedulerIsStartedAndKeptInTheSlot) {
  config.scheduler.enabled = true;
  LogCapture logs;
  auto app = build_app(cli, config);
  ASSERT_TRUE(app) << app.error().to_string();
  EXPECT_TRUE((*app)->scheduler->scheduler);
  EXPECT_TRUE(logs.has("📅 已加载 0 个计划任务"));
  EXPECT_EQ(testing::read_file(testing::base_folder(home.home()) / "scheduled_tasks.json"), "[]");
}

TEST_F(AppBuilder, SchedulerThatCannotStartLeavesTheSlotEmpty) {
  config.scheduler.enabled = true;
  testing::write_file(testing::base_folder(home.home()) / "scheduled_tasks.json", "{}");
  LogCapture logs(kAppBuilderLogTarget);
  auto app = build_app(cli, config);
  ASSERT_TRUE(app) << app.error().to_string();
  EXPECT_FALSE((*app)->scheduler->scheduler);
  EXPECT_TRUE(logs.has_prefix(log::Level::Error, "启动计划任务调度器失败: "));
  EXPECT_FALSE(logs.has_message("📅 计划任务调度器已禁用"));
}

}  // namespace
}  // namespace torvik::console
