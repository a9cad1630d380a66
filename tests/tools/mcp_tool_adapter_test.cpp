#include "tools/mcp_tool_adapter.h"

#include <mutex>
#include <stop_token>
#include <vector>

#include <gtest/gtest.h>

#include "tools/tool_registry.h"

namespace torvik::tools {
namespace {

using json::Json;

// An MCP client holding a fixed set of server tools; each tool answers with a
// scripted value or error. Records every call it receives.
class ScriptedMcpClient : public McpClient {
 public:
  struct Call {
    std::string server;
    std::string tool;
    Json arguments;
  };

  void add(std::string server, std::string tool, Result<Json> answer) {
    answers_.push_back({std::move(server), std::move(tool), std::move(answer)});
  }

  Result<Json> call_mcp_tool(std::string_view server_name, std::string_view tool_name, const Json& arguments,
                             std::stop_token stop) override {
    std::lock_guard lock(mu_);
    calls_.push_back({std::string(server_name), std::string(tool_name), arguments});
    if (stop.stop_requested()) return fail(ErrorCode::Aborted, "stopped");
    bool server_known = false;
    for (const auto& a : answers_) {
      if (a.server != server_name) continue;
      server_known = true;
      if (a.tool == tool_name) return a.answer;
    }
    if (!server_known) return fail("未找到MCP服务器: " + std::string(server_name));
    return fail("未找到工具: " + std::string(tool_name));
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  struct Answer {
    std::string server;
    std::string tool;
    Result<Json> answer;
  };
  std::vector<Answer> answers_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

std::shared_ptr<McpToolAdapter> adapter_for(std::shared_ptr<McpClient> client, const std::string& server,
                                            const std::string& tool, Json schema = Json::object()) {
  return std::make_shared<McpToolAdapter>(mcp_tool_registered_name(server, tool), "desc of " + tool, tool,
                                          server, std::move(schema), std::move(client));
}

TEST(McpToolAdapterTest, RegisteredNames) {
  struct Case {
    const char* server;
    const char* tool;
    const char* name;
  };
  const Case cases[] = {
      {"files", "read", "mcp__files__read"},
      {"windows-mcp", "Powershell-Tool", "mcp__windows_mcp__Powershell-Tool"},
      {"a--b-", "x_y", "mcp__a__b___x_y"},
      {"服务", "工具", "mcp__服务__工具"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_tool_registered_name(c.server, c.tool), c.name);
}

TEST(McpToolAdapterTest, ForwardsToTheServerAsConfiguredAndShowsIndentedJson) {
  auto client = std::make_shared<ScriptedMcpClient>();
  client->add("my-server", "get-weather",
              Json{{"content", Json::array({Json{{"type", "text"}, {"text", "晴"}}})}, {"isError", false}});
  ToolRegistry registry(".");
  auto adapter = adapter_for(client, "my-server", "get-weather");
  registry.register_tool(adapter->name(), adapter);

  auto tool = registry.get("mcp__my_server__get-weather");
  ASSERT_NE(tool, nullptr);
  const Json args = {{"city", "北京"}, {"days", 2}};
  auto result = tool->execute(args, {});
  ASSERT_TRUE(result);

  const std::string expected =
      "{\n"
      "  \"content\": [\n"
      "    {\n"
      "      \"text\": \"晴\",\n"
      "      \"type\": \"text\"\n"
      "    }\n"
      "  ],\n"
      "  \"isError\": false\n"
      "}";
  EXPECT_EQ(result->content, expected);
  EXPECT_EQ(result->display_content, expected);
  EXPECT_TRUE(result->success);
  EXPECT_FALSE(result->metadata);
  EXPECT_FALSE(result->media_content);

  auto calls = client->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].server, "my-server");
  EXPECT_EQ(calls[0].tool, "get-weather");
  EXPECT_EQ(calls[0].arguments, args);
}

TEST(McpToolAdapterTest, ScalarResultsAreWrittenAsJson) {
  auto client = std::make_shared<ScriptedMcpClient>();
  client->add("s", "text", Json("plain"));
  client->add("s", "null", Json(nullptr));
  client->add("s", "empty", Json::object());
  const std::pair<std::string, std::string> cases[] = {
      {"text", "\"plain\""}, {"null", "null"}, {"empty", "{}"}};
  for (const auto& [tool, text] : cases) {
    auto result = adapter_for(client, "s", tool)->execute(Json::object(), {});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->content, text);
    EXPECT_TRUE(result->success);
  }
}

TEST(McpToolAdapterTest, AResultFlaggedAsErrorIsAFailedResultShowingTheServersText) {
  auto client = std::make_shared<ScriptedMcpClient>();
  const Json flagged = {{"content", Json::array({Json{{"type", "text"}, {"text", "磁盘已满"}}})},
                        {"isError", true}};
  client->add("s", "flagged", flagged);
  client->add("s", "flag-text", Json{{"isError", "true"}});
  client->add("s", "flag-false", Json{{"isError", false}});
  struct Case {
    const char* tool;
    Json value;
    bool success;
  };
  const Case cases[] = {
      {"flagged", flagged, false},
      {"flag-text", Json{{"isError", "true"}}, true},
      {"flag-false", Json{{"isError", false}}, true},
  };
  for (const auto& c : cases) {
    auto result = adapter_for(client, "s", c.tool)->execute(Json::object(), {});
    ASSERT_TRUE(result) << c.tool;
    EXPECT_EQ(result->success, c.success) << c.tool;
    EXPECT_EQ(result->content, c.value.dump(2)) << c.tool;
    EXPECT_EQ(result->display_content, result->content) << c.tool;
  }
}

// A long result is shown as its content itself, not held twice: the
// display text is left empty and marked so, success or failure as the
// server says, and the JSON form (which crosses to a sandbox worker) still
// carries the text shown. A short one keeps its own copy.
TEST(McpToolAdapterTest, ALongResultIsShownAsItsContentItself) {
  auto client = std::make_shared<ScriptedMcpClient>();
  const std::string long_text(70000, 'x');
  client->add("s", "long", Json{{"content", Json::array({Json{{"type", "text"}, {"text", long_text}}})}});
  client->add("s", "long-failed", Json{{"isError", true}, {"text", long_text}});
  client->add("s", "short", Json{{"text", "x"}});
  struct Case {
    const char* tool;
    bool shared;
    bool success;
  } cases[] = {{"long", true, true}, {"long-failed", true, false}, {"short", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    auto result = adapter_for(client, "s", c.tool)->execute(Json::object(), {});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->success, c.success);
    EXPECT_EQ(result->display_is_content, c.shared);
    EXPECT_EQ(result->display_content, c.shared ? std::string() : result->content);
    EXPECT_EQ(tool_result_to_json(*result)["display_content"], result->content);
  }
}

TEST(McpToolAdapterTest, FailuresBecomeFailedResults) {
  auto client = std::make_shared<ScriptedMcpClient>();
  client->add("my-server", "slow", fail("请求超时"));
  struct Case {
    const char* server;
    const char* tool;
    const char* cause;
  };
  const Case cases[] = {
      {"my-server", "slow", "请求超时"},
      {"my-server", "gone", "未找到工具: gone"},
      {"other-server", "x", "未找到MCP服务器: other-server"},
  };
  for (const auto& c : cases) {
    auto adapter = adapter_for(client, c.server, c.tool);
    auto result = adapter->execute(Json{{"a", 1}}, {});
    ASSERT_TRUE(result) << "the adapter reported an error instead of a failed result";
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->content, "");
    EXPECT_EQ(result->display_content,
              "Error: ❌ MCP工具 " + mcp_tool_registered_name(c.server, c.tool) + " 执行失败: " + c.cause);
  }
}

TEST(McpToolAdapterTest, AStoppedCallPassesTheTokenOnAndReturnsTheAbortedError) {
  auto client = std::make_shared<ScriptedMcpClient>();
  client->add("s", "t", Json("done"));
  std::stop_source stop;
  stop.request_stop();
  auto result = adapter_for(client, "s", "t")->execute(Json::object(), {"session", stop.get_token()});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrorCode::Aborted));
  EXPECT_EQ(result.error().message(), "stopped");
  EXPECT_EQ(client->calls().size(), 1u);
}

TEST(McpToolAdapterTest, UnwritableValueShowsTheRenderingError) {
  auto client = std::make_shared<ScriptedMcpClient>();
  client->add("s", "bad", Json{{"text", std::string("\xff\xfe")}});
  auto result = adapter_for(client, "s", "bad")->execute(Json::object(), {});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->success);
  EXPECT_NE(result->content.find("UTF-8"), std::string::npos) << result->content;
}

TEST(McpToolAdapterTest, DescribesItselfWithTheWrappedSchema) {
  auto client = std::make_shared<ScriptedMcpClient>();
  const Json schema = {{"type", "object"},
                       {"properties", {{"path", {{"type", "string"}}}}},
                       {"required", Json::array({"path"})}};
  auto adapter = adapter_for(client, "fs-server", "read", schema);

  EXPECT_EQ(adapter->name(), "mcp__fs_server__read");
  EXPECT_EQ(adapter->description(), "desc of read");
  EXPECT_EQ(
      adapter->parameters(),
      (Json{{"name", "mcp__fs_server__read"}, {"description", "desc of read"}, {"parameters", schema}}));
  EXPECT_EQ(adapter->confirmation_prompt(Json{{"path", "x"}}), std::nullopt);
  EXPECT_TRUE(adapter->validate_params(Json::object()));
  EXPECT_TRUE(client->calls().empty()) << "describing the tool must not call the server";
}

}  // namespace
}  // namespace torvik::tools
