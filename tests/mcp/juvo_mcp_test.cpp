// MCP servers through the real juvo program: `juvo --no-daemon -q` in a
// temporary home whose working folder holds config/mcp_servers.json, a
// loopback chat service scripting the model's tool calls, and real servers
// (the stdio test server, the server built on the official MCP SDK).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/juvo_process.h"
#include "mcp/sdk_server_process.h"
#include "support/fake_chat_server.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"
#include "utils/json.h"

namespace torvik::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kRunLimit = std::chrono::seconds(120);

// The fake chat service's answer as a reply of this test's own service.
Reply reply_of(const FakeAnswer& answer) {
  Reply reply = Reply::text(answer.status, answer.body);
  reply.headers = {{"Content-Type", answer.content_type}};
  return reply;
}

// The model calls `tool` with `arguments`.
Reply tool_call(std::string_view tool, const Json& arguments) {
  return reply_of(FakeAnswer::streamed_tool_call(tool, json::dump(arguments)));
}

// The model answers `text`.
Reply answer(std::string_view text) { return reply_of(FakeAnswer::streamed_text(text)); }

// The contents of the "tool" messages of a chat request.
std::vector<std::string> tool_results(const RecordedRequest& request) {
  std::vector<std::string> out;
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("messages")) return out;
  for (const Json& message : body["messages"]) {
    if (message.value("role", "") == "tool" && message["content"].is_string())
      out.push_back(message["content"].get<std::string>());
  }
  return out;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Json stdio_server(const std::string& mode, const Json& env = Json::object()) {
  // The configured environment applies to entries that name their type.
  return Json{{"type", "stdio"}, {"command", MCP_TEST_SERVER}, {"args", {mode}}, {"env", env}};
}

class JuvoWithMcp : public ::testing::Test {
 protected:
  void SetUp() override { home_.write_config(chat_.url("/v1")); }

  void write_servers(const Json& servers) const {
    write_file(home_.work() / "config" / "mcp_servers.json", json::dump(Json{{"mcpServers", servers}}));
  }

  // The chat service answers with `replies` in turn, the last one for every
  // later request; `before(n)` runs before the n-th answer (from 0).
  void script(std::vector<Reply> replies, std::function<void(std::size_t)> before = {}) {
    chat_.on("POST", "/v1/chat/completions",
             [this, replies = std::move(replies), before = std::move(before)](const RecordedRequest&) {
               std::size_t n = 0;
               {
                 std::lock_guard lock(mutex_);
                 n = answered_++;
               }
               if (before) before(n);
               return replies.at(std::min(n, replies.size() - 1));
             });
  }

  JuvoOutcome ask(const std::string& task) const {
    return home_.run({"--no-daemon", "-q", task}, {}, "", kRunLimit);
  }

  // The tool results the model was shown in the chat request after the call.
  std::vector<std::string> shown_results() const {
    const auto requests = chat_.requests();
    if (requests.size() < 2) return {};
    return tool_results(requests[1]);
  }

  // Every log file of the run.
  std::string logs() const {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home_.base() / "logs", ec))
      text += read_all(entry.path());
    return text;
  }

  JuvoHome home_;
  LoopbackServer chat_;
  std::mutex mutex_;
  std::size_t answered_ = 0;
};

// The server restarts between juvo's connect and its tool call: the call
// finds the session gone, and juvo starts a new one and calls again.
TEST_F(JuvoWithMcp, AToolCallReachesAServerThatRestartedSinceTheConnect) {
  SdkServer sdk;
  ASSERT_FALSE(sdk.url().empty());
  write_servers({{"sdk", {{"type", "streamable-http"}, {"url", sdk.url()}}}});
  bool restarted = false;
  script({tool_call("mcp__sdk__echo", {{"text", "after restart"}}), answer("完成")}, [&](std::size_t n) {
    if (n == 0) restarted = sdk.restart();
  });
  const JuvoOutcome run = ask("echo after restart");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(restarted);
  const auto results = shown_results();
  ASSERT_EQ(results.size(), 1u) << run.out;
  EXPECT_THAT(results[0], HasSubstr("echo: after restart"));
  EXPECT_THAT(results[0], Not(HasSubstr("404")));
}

// The server restarts before the first tool call and refuses the first new
// session (503): the first call fails with that refusal, and the second
// call of the same run starts a new session and is answered, where it used
// to go out without a session and be refused (400) like every later call.
TEST_F(JuvoWithMcp, AToolCallAfterARefusedNewSessionStartsOneAgain) {
  SdkServer sdk;
  ASSERT_FALSE(sdk.url().empty());
  write_servers({{"sdk", {{"type", "streamable-http"}, {"url", sdk.url()}}}});
  bool restarted = false;
  script({tool_call("mcp__sdk__echo", {{"text", "first"}}), tool_call("mcp__sdk__echo", {{"text", "second"}}),
          answer("完成")},
         [&](std::size_t n) {
           if (n == 0) restarted = sdk.restart(1);
         });
  const JuvoOutcome run = ask("echo twice");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(restarted);
  const auto requests = chat_.requests();
  ASSERT_EQ(requests.size(), 3u) << run.out;
  const auto results = tool_results(requests[2]);
  ASSERT_EQ(results.size(), 2u) << run.out;
  EXPECT_THAT(results[0], HasSubstr("HTTP请求失败 503 Service Unavailable: down"));
  EXPECT_THAT(results[1], HasSubstr("echo: second"));
  EXPECT_THAT(results[1], Not(HasSubstr("400")));
}

// "clash-a" and "clash_a" give their tools the same names: the later server
// (in name order) replaces the earlier one's tools, and the log says so
// instead of claiming both.
TEST_F(JuvoWithMcp, ClashingToolNamesKeepTheLaterServersToolAndSaySo) {
  write_servers({{"clash_a", stdio_server("normal", {{"WHO", "second"}})},
                 {"clash-a", stdio_server("normal", {{"WHO", "first"}})}});
  script({tool_call("mcp__clash_a__env", {{"name", "WHO"}}), answer("完成")});
  const JuvoOutcome run = ask("who answers");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const auto results = shown_results();
  ASSERT_EQ(results.size(), 1u) << run.out;
  EXPECT_THAT(results[0], HasSubstr("second"));
  const std::string log = logs();
  const auto logged = [&](std::string_view line) { return log.find(line) != std::string::npos; };
  EXPECT_TRUE(logged(
      "WARN ⚠️ MCP工具名冲突: mcp__clash_a__env 保留服务器 clash_a 的工具 env，服务器 clash-a 的工具 env "
      "被替换，无法调用"));
  EXPECT_TRUE(logged("✅ 已注册MCP工具: mcp__clash_a__env (服务器: clash_a)"));
  EXPECT_FALSE(logged("✅ 已注册MCP工具: mcp__clash_a__env (服务器: clash-a)"));
}

// The server's reply is valid JSON nested deeper than the reader takes: the
// call fails at once with the reader's error instead of waiting out its
// five-minute limit (the run's limit is shorter).
TEST_F(JuvoWithMcp, AnUnreadableStdioReplyFailsTheCallAtOnce) {
  write_servers({{"deep", stdio_server("deep-reply")}});
  script({tool_call("mcp__deep__echo", Json::object()), answer("完成")});
  const JuvoOutcome run = ask("call the deep server");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const auto results = shown_results();
  ASSERT_EQ(results.size(), 1u) << run.out;
  EXPECT_THAT(results[0], HasSubstr("nesting deeper than 128 levels"));
}

}  // namespace
}  // namespace torvik::testing
