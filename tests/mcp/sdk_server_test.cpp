// juvo's streamable-HTTP client against a server built on the official MCP
// SDK (tests/mcp/sdk_server, installed by scripts/install-deps), run by node
// on loopback.

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "mcp/http_transport.h"
#include "mcp/sdk_server_process.h"
#include "mcp/server_entry.h"

namespace torvik::mcp {
namespace {

using json::Json;

using testing::SdkServer;

// A running SDK server and the entry "sdk" connected to it.
class McpSdkServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server.url().empty());
    McpHttpTransport transport;
    transport.url = server.url();
    HttpTimings timings;
    timings.connect_timeout = std::chrono::seconds(10);
    timings.request_timeout = std::chrono::seconds(30);
    ASSERT_TRUE(connect_http_server(entry, "sdk", transport, timings));
  }

  McpHttpClient& client() { return *std::get<std::unique_ptr<McpHttpClient>>(entry.connection); }

  SdkServer server;
  McpServerEntry entry;
};

TEST_F(McpSdkServerTest, ConnectsListsTheToolsAndCallsOne) {
  EXPECT_TRUE(entry.connected);
  EXPECT_FALSE(entry.last_error) << *entry.last_error;
  ASSERT_EQ(entry.tools.size(), 2u);
  EXPECT_EQ(entry.tools[0].name, "echo");

  auto called = client().send_http_jsonrpc_request("tools/call",
                                                   Json{{"name", "echo"}, {"arguments", {{"text", "hi"}}}});
  ASSERT_TRUE(called) << called.error().to_string();
  EXPECT_EQ((*called)["content"][0]["text"], "echo: hi");
  // A request without params is a valid message to the SDK as well.
  auto listed = client().send_http_jsonrpc_request("tools/list", std::nullopt);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ((*listed)["tools"].size(), 2u);
}

// The server pings the client in the middle of a tool call and answers the
// call only once the client has answered the ping.
TEST_F(McpSdkServerTest, AServersPingDuringACallIsAnswered) {
  auto called = client().send_http_jsonrpc_request("tools/call", Json{{"name", "ping-client"}});
  ASSERT_TRUE(called) << called.error().to_string();
  EXPECT_EQ((*called)["content"][0]["text"], "the client answered");
}

// A server that restarted knows none of the old sessions and answers 404
// to a request that carries one: the client starts a new session and sends
// the request again, once.
TEST_F(McpSdkServerTest, ARestartedServerGetsANewSessionAndTheCallIsSentAgain) {
  McpHttpClient& client = this->client();
  const auto first_session = client.session_id();
  ASSERT_TRUE(first_session);

  for (const std::string text : {"after restart", "and again"}) {
    ASSERT_TRUE(server.restart());
    auto called = client.send_http_jsonrpc_request("tools/call",
                                                   Json{{"name", "echo"}, {"arguments", {{"text", text}}}});
    ASSERT_TRUE(called) << called.error().to_string();
    EXPECT_EQ((*called)["content"][0]["text"], "echo: " + text);
    ASSERT_TRUE(client.session_id());
    EXPECT_NE(client.session_id(), first_session);
  }
  // The new session serves the later requests as well.
  auto listed = client.send_http_jsonrpc_request("tools/list", std::nullopt);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ((*listed)["tools"].size(), 2u);
}

// The restarted server refuses the first new session (503): that call
// fails, and the next one starts a session again instead of going out
// without one.
TEST_F(McpSdkServerTest, ARefusedNewSessionIsTriedAgainByTheNextCall) {
  McpHttpClient& client = this->client();
  ASSERT_TRUE(server.restart(1));
  const Json params = {{"name", "echo"}, {"arguments", {{"text", "again"}}}};
  auto refused = client.send_http_jsonrpc_request("tools/call", params);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "HTTP请求失败 503 Service Unavailable: down");
  auto called = client.send_http_jsonrpc_request("tools/call", params);
  ASSERT_TRUE(called) << called.error().to_string();
  EXPECT_EQ((*called)["content"][0]["text"], "echo: again");
}

}  // namespace
}  // namespace torvik::mcp
