#include "mcp/stdio_transport.h"

#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <stop_token>

#include <gtest/gtest.h>

#include "mcp/server_entry.h"
#include "mcp_test_helpers.h"
#include "platform/environment.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace torvik::mcp {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::file_lines;
using testing::kServer;
using testing::quick_timings;
using testing::wait_for;
using torvik::testing::LogCapture;
using torvik::testing::TempHome;

// A stdio server entry connected (or not) to the test server in `mode`.
struct Connected {
  McpServerEntry entry;
  Status status;

  StdioConnection& connection() { return *std::get<std::unique_ptr<StdioConnection>>(entry.connection); }
};

McpStdioTransport server_config(const std::string& mode, std::map<std::string, std::string> env = {}) {
  McpStdioTransport config;
  config.command = kServer;
  config.args = {mode};
  config.env = std::move(env);
  return config;
}

std::unique_ptr<Connected> connect(const McpStdioTransport& config, StdioTimings timings = quick_timings()) {
  auto out = std::make_unique<Connected>();
  out->status = connect_stdio_server(out->entry, "test", config, platform::env::snapshot(), timings);
  return out;
}

std::string call_text(const Json& result) { return result["content"][0]["text"].get<std::string>(); }

Json tool_call(const std::string& name, Json arguments) {
  return Json{{"name", name}, {"arguments", std::move(arguments)}};
}

TEST(StdioTransportTest, HandshakeListsToolsAndResourcesWithIdsFromOne) {
  TempHome home;
  const auto log = home.work() / "server.log";
  LogCapture capture;
  auto c = connect(server_config("normal", {{"MCP_TEST_SERVER_LOG", log.string()}}));
  ASSERT_TRUE(c->status) << c->status.error().to_string();
  EXPECT_TRUE(c->entry.connected);
  EXPECT_FALSE(c->entry.last_error);
  ASSERT_EQ(c->entry.tools.size(), 6u);
  EXPECT_EQ(c->entry.tools[0].name, "echo");
  EXPECT_EQ(c->entry.tools[0].server_name, "test");
  ASSERT_EQ(c->entry.resources.size(), 1u);
  EXPECT_EQ(c->entry.resources[0].uri, "file:///notes.txt");
  EXPECT_EQ(c->entry.resources[0].mime_type, "text/plain");

  auto lines = file_lines(log);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(
      lines[0],
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"prompts":{},"resources":{},"tools":{}},"clientInfo":{"name":"torvik","version":"0.1.8"},"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(lines[2], R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(lines[3], R"({"id":3,"jsonrpc":"2.0","method":"resources/list","params":{}})");

  auto echoed = send_stdio_request(c->connection(), "tools/call", tool_call("echo", {{"a", 1}}));
  ASSERT_TRUE(echoed) << echoed.error().to_string();
  EXPECT_EQ(call_text(*echoed), R"({"a":1})");
  EXPECT_TRUE(capture.has("MCP服务器 test 连接成功，工具数量: 6, 资源数量: 1"));
}

TEST(StdioTransportTest, ToolListFallbacks) {
  struct Case {
    const char* mode;
    std::vector<std::string> tools;
    std::vector<std::string> methods;  // requests after initialize, in order
    bool warning;
  };
  const Case cases[] = {
      {"list-fallback",
       {"echo", "fail", "large", "hang", "env", "null-result"},
       {"tools/list", "list_tools", "resources/list"},
       false},
      {"mixed-tools", {"first", "second"}, {"tools/list", "resources/list"}, false},
      {"empty-tools", {}, {"tools/list"}, false},
      {"no-description",
       {"echo", "fail", "large", "hang", "env", "null-result", "bare"},
       {"tools/list", "resources/list"},
       false},
      {"no-tool-list", {}, {"tools/list", "list_tools", "tools", "resources/list"}, true},
  };
  for (const auto& c : cases) {
    TempHome home;
    const auto log = home.work() / "server.log";
    LogCapture capture;
    auto connected = connect(server_config(c.mode, {{"MCP_TEST_SERVER_LOG", log.string()}}));
    ASSERT_TRUE(connected->status) << c.mode << ": " << connected->status.error().to_string();
    std::vector<std::string> names;
    for (const auto& tool : connected->entry.tools) names.push_back(tool.name);
    EXPECT_EQ(names, c.tools) << c.mode;
    std::vector<std::string> methods;
    std::vector<std::uint64_t> ids;
    for (const auto& line : file_lines(log)) {
      auto message = json::parse_strict(line);
      ASSERT_TRUE(message);
      if (!message->contains("id") || (*message)["method"] == "initialize") continue;
      methods.push_back((*message)["method"]);
      ids.push_back((*message)["id"]);
    }
    EXPECT_EQ(methods, c.methods) << c.mode;
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 2) << c.mode;
    EXPECT_EQ(capture.has("未能提供工具列表"), c.warning) << c.mode;
  }
}

TEST(StdioTransportTest, AToolWithoutDescriptionIsKeptWithAnEmptyOne) {
  auto c = connect(server_config("no-description"));
  ASSERT_TRUE(c->status);
  ASSERT_FALSE(c->entry.tools.empty());
  EXPECT_EQ(c->entry.tools.back().name, "bare");
  EXPECT_EQ(c->entry.tools.back().description, "");
}

TEST(StdioTransportTest, TwoOutstandingRequestsAnsweredOutOfOrder) {
  LogCapture capture;
  auto c = connect(server_config("reorder"));
  ASSERT_TRUE(c->status);
  StdioConnection& connection = c->connection();
  auto first = std::async(std::launch::async, [&] {
    return send_stdio_request(connection, "tools/call", tool_call("echo", {{"n", "first"}}));
  });
  // The server holds the first reply until the second call arrives.
  ASSERT_TRUE(wait_for([&] { return capture.has("发送 JSON-RPC: "); }));
  ASSERT_TRUE(wait_for([&] { return capture.has("发送MCP请求: method=tools/call, id=4"); }));
  auto second = send_stdio_request(connection, "tools/call", tool_call("echo", {{"n", "second"}}));
  auto first_result = first.get();
  ASSERT_TRUE(first_result) << first_result.error().to_string();
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(call_text(*first_result), R"({"n":"first"})");
  EXPECT_EQ(call_text(*second), R"({"n":"second"})");
}

TEST(StdioTransportTest, ServerRequestsAreAnsweredAndNeverCompleteACall) {
  auto c = connect(server_config("server-request"));
  ASSERT_TRUE(c->status);
  auto result = send_stdio_request(c->connection(), "tools/call", tool_call("echo", Json::object()));
  ASSERT_TRUE(result) << result.error().to_string();
  auto answers = json::parse_strict(call_text(*result));
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 2u);
  // The request carried the call's own id (4); it got its own answer and the call still waited for its reply.
  EXPECT_EQ(
      (*answers)[0],
      (Json{{"jsonrpc", "2.0"}, {"id", 4}, {"error", {{"code", -32601}, {"message", "Method not found"}}}}));
  EXPECT_EQ((*answers)[1], (Json{{"jsonrpc", "2.0"}, {"id", "ping-1"}, {"result", Json::object()}}));
}

TEST(StdioTransportTest, RepliesAmidLogLinesAndAStderrFloodStillMatch) {
  for (const char* mode : {"log-lines", "stderr-flood"}) {
    LogCapture capture;
    auto c = connect(server_config(mode));
    ASSERT_TRUE(c->status) << mode << ": " << c->status.error().to_string();
    for (int i = 0; i < 3; ++i) {
      auto result = send_stdio_request(c->connection(), "tools/call", tool_call("echo", {{"i", i}}));
      ASSERT_TRUE(result) << mode << ": " << result.error().to_string();
      EXPECT_EQ(call_text(*result), "{\"i\":" + std::to_string(i) + "}");
    }
    EXPECT_EQ(capture.has("处理 JSON-RPC 响应失败: 解析 JSON 失败"), std::string(mode) == "log-lines")
        << mode;
  }
}

TEST(StdioTransportTest, ReplyErrorsTable) {
  auto c = connect(server_config("normal"));
  ASSERT_TRUE(c->status);
  struct Case {
    const char* method;
    Json params;
    const char* error;
  };
  const Case cases[] = {
      {"tools/call", tool_call("null-result", Json::object()), "响应既无结果也无错误"},
      {"no/such/method", Json::object(), "JSON-RPC 错误 (-32601): Method not found"},
  };
  for (const auto& e : cases) {
    auto result = send_stdio_request(c->connection(), e.method, e.params);
    ASSERT_FALSE(result) << e.method;
    EXPECT_EQ(result.error().to_string(), e.error);
  }
}

TEST(StdioTransportTest, ALineThatIsNotUtf8ClosesTheConnectionAndStopsTheServer) {
  LogCapture capture;
  auto c = connect(server_config("bad-utf8"));
  ASSERT_TRUE(c->status);
  const auto pid = c->connection().pid();
  auto result = send_stdio_request(c->connection(), "tools/call", tool_call("echo", Json::object()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "连接已关闭");
  EXPECT_TRUE(capture.has("读取 JSON-RPC 响应失败: "));
  // Later requests fail at once.
  auto later = send_stdio_request(c->connection(), "tools/call", tool_call("echo", Json::object()));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "连接已关闭");
  EXPECT_TRUE(wait_for([&] { return testing::process_gone(pid); }));
}

// A reply that arrives but does not read (nested deeper than the reader
// allows, or broken after its id and before any result) fails its request
// at once with the reader's error; the connection stays open for the next
// request.
TEST(StdioTransportTest, AnUnreadableReplyFailsItsRequestAtOnce) {
  struct Case {
    const char* mode;
    std::string line;  // the reply to the first call, id 4
  } cases[] = {
      {"deep-reply",
       R"({"jsonrpc":"2.0","result":)" + std::string(200, '[') + std::string(200, ']') + R"(,"id":4})"},
      {"cut-reply", R"({"id":4,"jsonrpc":"2.0" "result":{}})"},
  };
  for (const auto& e : cases) {
    SCOPED_TRACE(e.mode);
    StdioTimings timings = quick_timings();
    timings.request_timeout = std::chrono::seconds(120);
    auto c = connect(server_config(e.mode), timings);
    ASSERT_TRUE(c->status) << c->status.error().to_string();
    const std::string cause = json::parse_strict(e.line).error().to_string();
    for (int i = 0; i < 2; ++i) {
      auto result = send_stdio_request(c->connection(), "tools/call", tool_call("echo", Json::object()));
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().is(ErrorCode::InvalidArgument)) << result.error().to_string();
      EXPECT_EQ(result.error().to_string(), fmt::format("解析 JSON 失败: {} 字节: {}", e.line.size(), cause));
    }
    auto listed = send_stdio_request(c->connection(), "tools/list", Json::object());
    ASSERT_TRUE(listed) << listed.error().to_string();
  }
}

TEST(StdioTransportTest, AServerThatExitsAtOnceFailsTheConnect) {
  LogCapture capture;
  auto c = connect(server_config("early-exit"));
  ASSERT_FALSE(c->status);
  EXPECT_FALSE(c->entry.connected);
  ASSERT_TRUE(c->entry.last_error);
  EXPECT_EQ(*c->entry.last_error, c->status.error().to_string());
  EXPECT_TRUE(capture.has("初始化MCP连接失败: "));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(c->entry.connection));
}

TEST(StdioTransportTest, FailedHandshakesStopTheServer) {
  struct Case {
    const char* mode;
    const char* error;
    bool last_error;
    std::chrono::seconds limit;  // short only where the wait is the case
  };
  const Case cases[] = {
      {"mute", "请求超时: initialize", true, std::chrono::seconds(2)},
      {"bad-resources", "invalid type: map, expected a sequence", false, std::chrono::seconds(120)},
  };
  for (const auto& c : cases) {
    StdioTimings timings = quick_timings();
    timings.request_timeout = c.limit;
    LogCapture capture;
    auto connected = connect(server_config(c.mode), timings);
    ASSERT_FALSE(connected->status) << c.mode;
    EXPECT_EQ(connected->status.error().message(), c.error) << c.mode;
    EXPECT_FALSE(connected->entry.connected);
    EXPECT_EQ(connected->entry.last_error.has_value(), c.last_error) << c.mode;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(connected->entry.connection));
    // The server was started once and is gone.
    auto stopped = capture.matching("MCP服务器 test 已停止 (pid ");
    ASSERT_EQ(stopped.size(), 1u) << c.mode;
    const std::string& line = stopped[0].message;
    const auto pid = std::stoul(line.substr(line.rfind(' ') + 1));
    EXPECT_TRUE(testing::process_gone(static_cast<std::uint32_t>(pid))) << c.mode;
  }
}

TEST(StdioTransportTest, AProgramThatCannotStartLeavesTheEntryAlone) {
  McpStdioTransport config;
  config.command = "/nonexistent/mcp-server";
  config.args = {"--token", "secret-value"};
  auto c = connect(config);
  ASSERT_FALSE(c->status);
  EXPECT_EQ(c->status.error().contexts().front(),
            "启动MCP服务器进程失败: test (命令: /nonexistent/mcp-server)");
  EXPECT_TRUE(c->status.error().is(ErrorCode::NotFound));
  EXPECT_FALSE(c->entry.last_error);
}

TEST(StdioTransportTest, StoppedAndTimedOutWaitsLeaveTheConnectionUsable) {
  StdioTimings timings = quick_timings();
  timings.request_timeout = std::chrono::seconds(2);
  auto c = connect(server_config("normal"), timings);
  ASSERT_TRUE(c->status);
  auto timed_out = send_stdio_request(c->connection(), "tools/call", tool_call("hang", Json::object()));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().is(ErrorCode::Timeout));
  EXPECT_EQ(timed_out.error().message(), "请求超时: tools/call");

  std::stop_source stop;
  stop.request_stop();
  auto stopped =
      send_stdio_request(c->connection(), "tools/call", tool_call("hang", Json::object()), stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(ErrorCode::Aborted));

  auto echoed = send_stdio_request(c->connection(), "tools/call", tool_call("echo", {{"x", 1}}));
  ASSERT_TRUE(echoed) << echoed.error().to_string();
  EXPECT_EQ(call_text(*echoed), R"({"x":1})");
}

TEST(StdioTransportTest, ReleasingTheConnectionStopsTheServerAndItsGroup) {
  TempHome home;
  const auto pid_file = home.work() / "grandchild.pid";
  McpStdioTransport config;
  config.command = "/bin/sh";
  config.args = {"-c", "sleep 300 & echo $! > '" + pid_file.string() + "'; exec '" + kServer + "' normal"};
  auto c = connect(config);
  ASSERT_TRUE(c->status) << c->status.error().to_string();
  const auto server_pid = c->connection().pid();
  ASSERT_TRUE(wait_for([&] { return !torvik::testing::read_file(pid_file).empty(); }));
  const auto grandchild = static_cast<std::uint32_t>(std::stoul(torvik::testing::read_file(pid_file)));
  EXPECT_FALSE(testing::process_gone(grandchild));
  c.reset();
  EXPECT_TRUE(testing::process_gone(server_pid));
  EXPECT_TRUE(wait_for([&] { return testing::process_gone(grandchild); }));
}

TEST(StdioTransportTest, EnvEntriesReachTheServerWithExpansion) {
  const auto saved = platform::env::snapshot();
  platform::env::set("MCP_TEST_OUTER", "outer-value");
  auto c = connect(server_config(
      "normal", {{"PLAIN", "p"}, {"EXPANDED", "${MCP_TEST_OUTER}"}, {"LITERAL", "${MCP_TEST_UNSET_X}"}}));
  platform::env::replace_all(saved);
  ASSERT_TRUE(c->status);
  const std::pair<const char*, const char*> cases[] = {{"PLAIN", "p"},
                                                       {"EXPANDED", "outer-value"},
                                                       {"LITERAL", "${MCP_TEST_UNSET_X}"},
                                                       {"MCP_TEST_OUTER", "outer-value"}};
  for (const auto& [name, value] : cases) {
    auto result = send_stdio_request(c->connection(), "tools/call", tool_call("env", {{"name", name}}));
    ASSERT_TRUE(result);
    EXPECT_EQ(call_text(*result), value) << name;
  }
}

// A server that stops reading its input while it floods requests of its
// own: the reader keeps reading (their answers wait, up to a limit, or are
// dropped), the call ends at its limit with a clear error, the connection
// fails with it (a later call meets it at once), and the server is stopped.
TEST(StdioTransportTest, AServerThatStopsReadingFailsWithinTheLimit) {
  const std::string stalled = "MCP服务器 test 已停止读取其输入，连接已断开";
  {
    // The answers that wait pass their limit and the later ones are
    // dropped: waited for as it happens, under a time limit far longer than
    // reading the flood takes on a busy machine (each of the tens of
    // thousands of pings read is logged twice).
    StdioTimings timings = quick_timings();
    timings.request_timeout = std::chrono::seconds(300);
    LogCapture capture;
    auto c = connect(server_config("ping-flood"), timings);
    ASSERT_TRUE(c->status) << c->status.error().to_string();
    const auto pid = c->connection().pid();
    auto call = std::async(std::launch::async, [&] {
      return send_stdio_request(c->connection(), "tools/call", tool_call("echo", Json::object()));
    });
    EXPECT_TRUE(wait_for([&] { return capture.has("之后的回复将被丢弃"); }, std::chrono::seconds(200)));
    c->connection().stop();
    EXPECT_FALSE(call.get());
    EXPECT_TRUE(testing::process_gone(pid));
  }
  // With a short limit, the call ends at it with the server's stall, and so
  // do the calls after it; the server is stopped.
  StdioTimings timings = quick_timings();
  timings.request_timeout = std::chrono::seconds(2);
  LogCapture capture;
  auto c = connect(server_config("ping-flood"), timings);
  ASSERT_TRUE(c->status) << c->status.error().to_string();
  const auto pid = c->connection().pid();
  for (int i = 0; i < 3; ++i) {
    auto call = send_stdio_request(c->connection(), "tools/call", tool_call("echo", Json::object()));
    ASSERT_FALSE(call);
    EXPECT_TRUE(call.error().is(ErrorCode::Timeout));
    EXPECT_EQ(call.error().to_string(), stalled);
  }
  EXPECT_TRUE(wait_for([&] { return testing::process_gone(pid); }));
  EXPECT_TRUE(capture.has(stalled));
}

// Requests of the server's are answered in order while a call waits, even
// when the server reads the answers only after sending them all; floods of
// notifications are read past.
TEST(StdioTransportTest, FloodsOfServerMessagesAreServed) {
  struct Case {
    const char* mode;
    std::string result;
  } cases[] = {{"ping-answers", "5000"}, {"notify-flood", R"({"n":1})"}};
  for (const auto& e : cases) {
    auto c = connect(server_config(e.mode));
    ASSERT_TRUE(c->status) << e.mode;
    auto result = send_stdio_request(c->connection(), "tools/call", tool_call("echo", {{"n", 1}}));
    ASSERT_TRUE(result) << e.mode << ": " << result.error().to_string();
    EXPECT_EQ(call_text(*result), e.result) << e.mode;
  }
}

// Replies that cannot be served end the call at once with a clear error: a
// line past the size limit (the connection is dropped and the server
// stopped), a batch (the connection stays).
TEST(StdioTransportTest, AnEndlessLineOrABatchFailsTheCallAtOnce) {
  struct Case {
    const char* mode;
    std::string error;
    bool connection_kept;
  } cases[] = {
      {"endless-line", "MCP服务器 test 发来的消息超过 4194304 字节的上限，连接已断开", false},
      {"batch-reply", "MCP服务器 test 以批量消息 (JSON 数组) 回复了请求 (id=4)，不支持批量回复", true},
  };
  for (const auto& e : cases) {
    SCOPED_TRACE(e.mode);
    StdioTimings timings = quick_timings();
    timings.request_timeout = std::chrono::seconds(120);
    timings.max_message_bytes = 4 << 20;
    auto c = connect(server_config(e.mode), timings);
    ASSERT_TRUE(c->status) << c->status.error().to_string();
    const auto pid = c->connection().pid();
    auto result = send_stdio_request(c->connection(), "tools/call", tool_call("echo", Json::object()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), e.error);
    auto listed = send_stdio_request(c->connection(), "tools/list", Json::object());
    EXPECT_EQ(listed.has_value(), e.connection_kept);
    if (!e.connection_kept) {
      EXPECT_EQ(listed.error().to_string(), e.error);
      EXPECT_TRUE(wait_for([&] { return testing::process_gone(pid); }));
    }
  }
}

TEST(StdioTransportTest, ALongReplyLineArrivesWhole) {
  auto c = connect(server_config("normal"));
  ASSERT_TRUE(c->status);
  const std::size_t bytes = 3 * 1024 * 1024 + 17;
  auto result = send_stdio_request(c->connection(), "tools/call", tool_call("large", {{"bytes", bytes}}));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(call_text(*result), std::string(bytes, 'x'));
}

// A long reply of many content items taken as text is the text of its
// value, and a short one too; the connection serves the next call.
TEST(StdioTransportTest, AToolCallResultAsText) {
  auto c = connect(server_config("normal"));
  ASSERT_TRUE(c->status);
  for (const std::size_t bytes : {std::size_t{3000}, std::size_t{3} << 20}) {
    SCOPED_TRACE(bytes);
    const Json call = tool_call("large", {{"bytes", bytes}, {"items", 4099}});
    auto value = send_stdio_request(c->connection(), "tools/call", call);
    ASSERT_TRUE(value) << value.error().to_string();
    ASSERT_EQ((*value)["content"].size(), 4099u);
    const tools::ToolCallText want = tools::tool_call_text(std::move(*value));
    auto text = send_stdio_tool_call(c->connection(), call);
    ASSERT_TRUE(text) << text.error().to_string();
    EXPECT_EQ(text->text, want.text);
    EXPECT_FALSE(text->is_error);
  }
  auto failed = send_stdio_tool_call(c->connection(), tool_call("fail", Json::object()));
  ASSERT_TRUE(failed) << failed.error().to_string();
  EXPECT_TRUE(failed->is_error);
}

// Long replies under ids no request waits for are passed over without
// being read whole; the call's own reply after them arrives.
TEST(StdioTransportTest, LongRepliesNobodyWaitsForArePassedOver) {
  LogCapture capture;
  auto c = connect(server_config("normal"));
  ASSERT_TRUE(c->status);
  const std::size_t bytes = 2 * 1024 * 1024;
  auto result = send_stdio_request(c->connection(), "tools/call",
                                   tool_call("large", {{"bytes", bytes}, {"stale_lines", 3}}));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(call_text(*result), "xx");
  EXPECT_EQ(capture.matching("没有等待它的请求，已跳过").size(), 3u);
}

// A reply to a tool call taken as text may be longer than the message
// limit, up to the limit of such replies (it is kept in a file while it is
// read): the same reply to a request that takes a value, or one past that
// limit, fails the call and drops the connection.
TEST(StdioTransportTest, ALongToolReplyAsTextMayPassTheMessageLimit) {
  StdioTimings timings = quick_timings();
  timings.request_timeout = std::chrono::seconds(120);
  timings.max_message_bytes = 2 << 20;
  timings.max_spooled_reply_bytes = 4 << 20;
  const std::size_t items = 40000;
  const std::size_t bytes = 3 << 20;
  Json want = {{"content", Json::array()}};
  for (std::size_t item = 0; item < items; ++item) {
    want["content"].push_back(
        {{"type", "text"}, {"text", std::string(bytes / items + (item < bytes % items ? 1 : 0), 'x')}});
  }
  const std::string want_text = tools::tool_call_text(std::move(want)).text;
  struct Case {
    bool as_text;
    std::size_t bytes;
    std::string error;  // empty: the text arrives
  } cases[] = {
      {true, bytes, ""},
      {false, bytes, "MCP服务器 test 发来的消息超过 2097152 字节的上限，连接已断开"},
      {true, 5 << 20, "MCP服务器 test 发来的消息超过 4194304 字节的上限，连接已断开"},
  };
  for (const Case& e : cases) {
    SCOPED_TRACE(e.bytes);
    SCOPED_TRACE(e.as_text);
    auto c = connect(server_config("normal"), timings);
    ASSERT_TRUE(c->status) << c->status.error().to_string();
    const Json call = tool_call("large", {{"bytes", e.bytes}, {"items", items}});
    if (e.as_text) {
      auto text = send_stdio_tool_call(c->connection(), call);
      if (e.error.empty()) {
        ASSERT_TRUE(text) << text.error().to_string();
        EXPECT_EQ(text->text, want_text);
        EXPECT_TRUE(send_stdio_request(c->connection(), "tools/list", Json::object()));
        continue;
      }
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().to_string(), e.error);
    } else {
      auto value = send_stdio_request(c->connection(), "tools/call", call);
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error().to_string(), e.error);
    }
    auto listed = send_stdio_request(c->connection(), "tools/list", Json::object());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().to_string(), e.error);
  }
}

// A server killed half-way through a long reply: the call fails at once
// with the reader's error about the cut line, as it does for a short one,
// and the connection is closed.
TEST(StdioTransportTest, AServerKilledHalfWayThroughALongReply) {
  for (const std::size_t cut : {std::size_t{1000}, std::size_t{3} << 20}) {
    SCOPED_TRACE(cut);
    auto c = connect(server_config("normal"));
    ASSERT_TRUE(c->status) << c->status.error().to_string();
    auto text = send_stdio_tool_call(c->connection(),
                                     tool_call("large", {{"bytes", 4 << 20}, {"items", 1000}, {"cut_after", cut}}));
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().to_string().starts_with(fmt::format("解析 JSON 失败: {} 字节: ", cut)))
        << text.error().to_string();
    EXPECT_TRUE(wait_for([&] { return c->connection().rpc().closed(); }));
    auto listed = send_stdio_request(c->connection(), "tools/list", Json::object());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().to_string(), "连接已关闭");
  }
}

// A long tool reply where no temporary file can be made (the temporary
// folder missing, a file, not writable): it is read in memory, as any
// line within the message limit, and the connection serves the next call.
TEST(StdioTransportTest, ALongReplyTheTemporaryFolderCannotTakeIsReadInMemory) {
  TempHome home;
  const fs::path not_writable = home.root() / "read-only";
  fs::create_directories(not_writable);
  fs::permissions(not_writable, fs::perms::owner_read | fs::perms::owner_exec);
  const bool root = ::geteuid() == 0;  // root writes there all the same
  std::vector<std::pair<const char*, fs::path>> folders = {{"missing", home.root() / "missing"},
                                                           {"a file", home.root() / "file"}};
  torvik::testing::write_file(home.root() / "file", "x");
  if (!root) folders.push_back({"not writable", not_writable});
  const auto saved = platform::env::snapshot();
  for (const auto& [what, folder] : folders) {
    SCOPED_TRACE(what);
    platform::env::set("TMPDIR", folder.string());
    auto c = connect(server_config("normal"));
    ASSERT_TRUE(c->status) << c->status.error().to_string();
    for (const std::size_t bytes : {std::size_t{2} << 20, std::size_t{8} << 20}) {
      SCOPED_TRACE(bytes);
      auto text = send_stdio_tool_call(c->connection(), tool_call("large", {{"bytes", bytes}, {"items", 3}}));
      ASSERT_TRUE(text) << text.error().to_string();
      Json want = {{"content", Json::array()}};
      for (std::size_t item = 0; item < 3; ++item)
        want["content"].push_back(
            {{"type", "text"}, {"text", std::string(bytes / 3 + (item < bytes % 3), 'x')}});
      EXPECT_TRUE(text->text == tools::tool_call_text(std::move(want)).text);
    }
    auto listed = send_stdio_request(c->connection(), "tools/list", Json::object());
    EXPECT_TRUE(listed) << listed.error().to_string();
  }
  platform::env::replace_all(saved);
  EXPECT_TRUE(fs::is_empty(not_writable));
}

}  // namespace
}  // namespace torvik::mcp
