#include "mcp/mcp_client_set.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "mcp_test_helpers.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "tools/mcp_tool_adapter.h"

namespace torvik::mcp {
namespace {

using json::Json;
using testing::kServer;
using testing::quick_timings;
using testing::wait_for;
using torvik::testing::LogCapture;
using torvik::testing::TempHome;

McpClientOptions quick_options() {
  McpClientOptions options;
  options.stdio = quick_timings();
  return options;
}

Json server(const std::string& mode) { return Json{{"command", kServer}, {"args", {mode}}}; }

void write_config(const TempHome& home, const Json& servers) {
  torvik::testing::write_file(home.work() / "config/mcp_servers.json", Json{{"mcpServers", servers}}.dump());
}

std::vector<std::string> messages_containing(const LogCapture& capture, std::string_view part) {
  std::vector<std::string> out;
  for (const auto& line : capture.matching(part)) out.push_back(line.message);
  return out;
}

TEST(McpClientSetTest, ServersConnectInKeyOrderAndFailuresStayUnconnected) {
  TempHome home;
  LogCapture capture;
  write_config(home, Json{{"zeta", server("normal")},
                          {"alpha", server("normal")},
                          {"broken", server("early-exit")},
                          {"off", {{"command", kServer}, {"disabled", true}}},
                          {"remote-no-url", {{"type", "sse"}}},
                          {"@scope/alpha", server("empty-tools")},
                          {"remote", {{"type", "streamable-http"}, {"url", "http://127.0.0.1:1/mcp"}}}});
  auto client = build_mcp_clients(true, quick_options());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->list_server_names(), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(messages_containing(capture, "成功连接到MCP服务器: "),
            (std::vector<std::string>{"成功连接到MCP服务器: alpha", "成功连接到MCP服务器: alpha",
                                      "成功连接到MCP服务器: zeta"}));
  // "@scope/alpha" (empty-tools) came first and was replaced by "alpha".
  auto tools = client->server_tools("alpha");
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->size(), 6u);
  EXPECT_TRUE(capture.has("成功连接到 2 个MCP服务器"));
  EXPECT_TRUE(capture.has("跳过已禁用的MCP服务器: off"));
  EXPECT_TRUE(capture.has("HTTP服务器缺少URL配置"));
  EXPECT_TRUE(client->last_error("broken"));
  EXPECT_TRUE(client->last_error("remote"));
  auto unknown = client->server_tools("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "未找到MCP服务器: nope");
}

TEST(McpClientSetTest, NoClientWithoutAConnectedServer) {
  struct Case {
    const char* file;  // nullptr: no file
    const char* line;
  };
  const Case cases[] = {
      {nullptr, "⚠️ 加载MCP服务器配置失败: 无法读取MCP服务器配置文件"},
      {"{\"mcpServers\": {},}",
       "⚠️ 加载MCP服务器配置失败: 无法解析MCP服务器配置文件"},
      {"{\"mcpServers\": {}}", "⚠️ 没有可用的MCP服务器"},
      {"{\"other\": 1}", "⚠️ 没有可用的MCP服务器"},
  };
  for (const auto& c : cases) {
    TempHome home;
    LogCapture capture;
    if (c.file != nullptr) torvik::testing::write_file(home.work() / "config/mcp_servers.json", c.file);
    EXPECT_EQ(build_mcp_clients(false, quick_options()), nullptr);
    EXPECT_TRUE(capture.has(c.line)) << c.line;
    EXPECT_TRUE(capture.has("⚠️ 没有MCP服务器连接，返回None"));
  }
}

TEST(McpClientSetTest, ToolCallsAndTheirFailures) {
  TempHome home;
  write_config(home, Json{{"srv", server("normal")}, {"dead", server("early-exit")}});
  auto client = build_mcp_clients(true, quick_options());
  ASSERT_NE(client, nullptr);

  auto echoed = client->call_mcp_tool("srv", "echo", Json{{"q", "天气"}}, {});
  ASSERT_TRUE(echoed) << echoed.error().to_string();
  EXPECT_EQ((*echoed)["content"][0]["text"], R"({"q":"天气"})");

  auto flagged = client->call_mcp_tool("srv", "fail", Json::object(), {});
  ASSERT_TRUE(flagged);
  EXPECT_EQ((*flagged)["isError"], true);

  const std::string dead_error = client->last_error("dead").value_or("");
  struct Case {
    const char* server;
    const char* tool;
    const char* error;
  };
  const Case cases[] = {
      {"nope", "echo", "未找到MCP服务器: nope"},
      {"dead", "echo", "MCP服务器 dead 未连接"},
      {"srv", "nope", "未找到工具: nope"},
  };
  for (const auto& c : cases) {
    auto result = client->call_mcp_tool(c.server, c.tool, Json::object(), {});
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().message(), c.error);
  }
  EXPECT_EQ(client->last_error("dead"), dead_error);
  EXPECT_FALSE(client->last_error("srv"));

  auto null_result = client->call_mcp_tool("srv", "null-result", Json::object(), {});
  ASSERT_FALSE(null_result);
  EXPECT_TRUE(client->call_mcp_tool("srv", "echo", Json::object(), {}));
  EXPECT_EQ(client->last_error("srv"), "响应既无结果也无错误");
}

TEST(McpClientSetTest, AStoppedCallGivesUpAndReleasesTheClient) {
  TempHome home;
  write_config(home, Json{{"srv", server("normal")}});
  auto client = build_mcp_clients(true, quick_options());
  ASSERT_NE(client, nullptr);
  LogCapture capture;
  std::stop_source stop;
  auto hanging = std::async(std::launch::async, [&] {
    return client->call_mcp_tool("srv", "hang", Json::object(), stop.get_token());
  });
  ASSERT_TRUE(wait_for([&] { return capture.has("发送MCP请求: method=tools/call"); }));
  stop.request_stop();
  auto stopped = hanging.get();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(ErrorCode::Aborted));
  EXPECT_FALSE(client->last_error("srv"));

  auto echoed = client->call_mcp_tool("srv", "echo", Json{{"after", true}}, {});
  ASSERT_TRUE(echoed) << echoed.error().to_string();
  EXPECT_EQ((*echoed)["content"][0]["text"], R"({"after":true})");
}

TEST(McpClientSetTest, CallsToTwoServersRunOneAfterTheOther) {
  TempHome home;
  write_config(home, Json{{"one", server("slow")}, {"two", server("slow")}});
  auto client = build_mcp_clients(true, quick_options());
  ASSERT_NE(client, nullptr);
  LogCapture capture;
  auto first = std::async(std::launch::async,
                          [&] { return client->call_mcp_tool("one", "echo", Json::object(), {}); });
  auto second = std::async(std::launch::async,
                           [&] { return client->call_mcp_tool("two", "echo", Json::object(), {}); });
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  std::vector<std::string> order;
  for (const auto& line : capture.lines()) {
    if (line.level != log::Level::Info) continue;
    if (line.message.starts_with("[调试] 发送MCP请求: method=tools/call")) order.push_back("send");
    if (line.message.starts_with("MCP工具调用成功: ")) order.push_back("done");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"send", "done", "send", "done"}));
}

TEST(McpClientSetTest, ACallWaitingForTheClientCanBeStopped) {
  TempHome home;
  write_config(home, Json{{"srv", server("normal")}});
  auto client = build_mcp_clients(true, quick_options());
  ASSERT_NE(client, nullptr);
  LogCapture capture;
  std::stop_source hang_stop;
  auto hanging = std::async(std::launch::async, [&] {
    return client->call_mcp_tool("srv", "hang", Json::object(), hang_stop.get_token());
  });
  ASSERT_TRUE(wait_for([&] { return capture.has("发送MCP请求: method=tools/call"); }));
  // The hanging call holds the client; a second call waits for it until stopped.
  std::stop_source waiting_stop;
  auto waiting = std::async(std::launch::async, [&] {
    return client->call_mcp_tool("srv", "echo", Json::object(), waiting_stop.get_token());
  });
  waiting_stop.request_stop();
  auto stopped = waiting.get();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(ErrorCode::Aborted));
  EXPECT_EQ(capture.matching("发送MCP请求: method=tools/call, id=4").size(), 2u)
      << "one info and one trace line";
  EXPECT_TRUE(capture.matching("发送MCP请求: method=tools/call, id=5").empty());
  hang_stop.request_stop();
  EXPECT_FALSE(hanging.get());
}

TEST(McpClientSetTest, TheAdapterShowsAFlaggedResultAsAFailure) {
  TempHome home;
  write_config(home, Json{{"my-srv", server("normal")}});
  std::shared_ptr<McpClientSet> client = build_mcp_clients(true, quick_options());
  ASSERT_NE(client, nullptr);
  auto tools = client->server_tools("my-srv");
  ASSERT_TRUE(tools);
  for (const auto& [tool_name, success] : {std::pair{"fail", false}, std::pair{"echo", true}}) {
    auto it =
        std::find_if(tools->begin(), tools->end(), [&](const McpTool& t) { return t.name == tool_name; });
    ASSERT_NE(it, tools->end());
    tools::McpToolAdapter adapter(tools::mcp_tool_registered_name("my-srv", it->name), it->description,
                                  it->name, "my-srv", it->input_schema, client);
    EXPECT_EQ(adapter.name(), std::string("mcp__my_srv__") + tool_name);
    auto result = adapter.execute(Json::object(), {});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->success, success) << tool_name;
    EXPECT_NE(result->content.find(success ? "{}" : "磁盘已满"), std::string::npos) << result->content;
  }
}

TEST(McpClientSetTest, LogsKeepArgumentsAndPayloadsOutOfInfoAndDebug) {
  TempHome home;
  LogCapture capture;
  write_config(home, Json{{"srv", {{"command", kServer}, {"args", {"normal", "--api-key", "sk-secret-1"}}}}});
  auto client = build_mcp_clients(true, quick_options());
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(
      client->call_mcp_tool("srv", "echo", Json{{"token", "tok-secret-2"}, {"city", "payload-city"}}, {}));
  for (const auto& line : capture.lines()) {
    if (line.level == log::Level::Trace) {
      EXPECT_EQ(line.message.find("sk-secret-1"), std::string::npos) << line.message;
      EXPECT_EQ(line.message.find(R"("token":"tok-secret-2")"), std::string::npos) << line.message;
      continue;
    }
    EXPECT_EQ(line.message.find("sk-secret-1"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("tok-secret-2"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("payload-city"), std::string::npos) << line.message;
  }
  EXPECT_TRUE(capture.has("启动MCP服务器进程: " + kServer));
}

}  // namespace
}  // namespace torvik::mcp
