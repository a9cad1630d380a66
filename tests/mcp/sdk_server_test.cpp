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

// Connects `entry` to `server` as the server "sdk".
Status connect(McpServerEntry& entry, const SdkServer& server) {
  McpHttpTransport transport;
  transport.url = server.url();
  HttpTimings timings;
  timings.connect_timeout = std::chrono::seconds(10);
  timings.request_timeout = std::chrono::seconds(30);
  return connect_http_server(entry, "sdk", transport, timings);
}

TEST(McpSdkServerTest, ConnectsListsTheToolsAndCallsOne) {
  SdkServer server;
  ASSERT_FALSE(server.url().empty());
  McpServerEntry entry;
  ASSERT_TRUE(connect(entry, server));
  EXPECT_TRUE(entry.connected);
  EXPECT_FALSE(entry.last_error) << *entry.last_error;
  ASSERT_EQ(entry.tools.size(), 1u);
  EXPECT_EQ(entry.tools[0].name, "echo");

  auto& client = *std::get<std::unique_ptr<McpHttpClient>>(entry.connection);
  auto called =
      client.send_http_jsonrpc_request("tools/call", Json{{"name", "echo"}, {"arguments", {{"text", "hi"}}}});
  ASSERT_TRUE(called) << called.error().to_string();
  EXPECT_EQ((*called)["content"][0]["text"], "echo: hi");
  // A request without params is a valid message to the SDK as well.
  auto listed = client.send_http_jsonrpc_request("tools/list", std::nullopt);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ((*listed)["tools"].size(), 1u);
}

// A server that restarted knows none of the old sessions and answers 404
// to a request that carries one: the client starts a new session and sends
// the request again, once.
TEST(McpSdkServerTest, ARestartedServerGetsANewSessionAndTheCallIsSentAgain) {
  SdkServer server;
  ASSERT_FALSE(server.url().empty());
  McpServerEntry entry;
  ASSERT_TRUE(connect(entry, server));
  auto& client = *std::get<std::unique_ptr<McpHttpClient>>(entry.connection);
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
  EXPECT_EQ((*listed)["tools"].size(), 1u);
}

}  // namespace
}  // namespace torvik::mcp
