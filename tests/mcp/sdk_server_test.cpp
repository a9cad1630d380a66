// juvo's streamable-HTTP client against a server built on the official MCP
// SDK (tests/mcp/sdk_server, installed by scripts/install-deps), run by node
// on loopback.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "mcp/http_transport.h"
#include "mcp/server_entry.h"
#include "platform/process.h"

namespace torvik::mcp {
namespace {

using json::Json;

// The SDK server started on a port of the system's choice; killed at the end.
class SdkServer {
 public:
  SdkServer() {
    platform::SpawnOptions options;
    options.program = JUVO_NODE_PROGRAM;
    options.args = {"server.js"};
    options.cwd = MCP_SDK_SERVER_DIR;
    options.stdin_mode = platform::StdioMode::Null;
    options.stderr_mode = platform::StdioMode::Inherit;
    auto child = platform::ChildProcess::spawn(options);
    if (!child) {
      ADD_FAILURE() << "cannot start node: " << child.error().message;
      return;
    }
    child_.emplace(std::move(*child));
    auto out = child_->take_stdout();
    std::string line;
    auto read = out->read_line(line);
    if (!read || !*read || !line.starts_with("listening on ")) {
      ADD_FAILURE() << "the SDK server did not start: " << line;
      return;
    }
    url_ = "http://127.0.0.1:" + line.substr(13) + "/mcp";
  }
  ~SdkServer() {
    if (child_) {
      (void)child_->kill_tree();
      (void)child_->wait();
    }
  }
  const std::string& url() const { return url_; }

 private:
  std::optional<platform::ChildProcess> child_;
  std::string url_;
};

TEST(McpSdkServerTest, ConnectsListsTheToolsAndCallsOne) {
  SdkServer server;
  ASSERT_FALSE(server.url().empty());
  McpHttpTransport transport;
  transport.url = server.url();
  HttpTimings timings;
  timings.connect_timeout = std::chrono::seconds(10);
  timings.request_timeout = std::chrono::seconds(30);

  McpServerEntry entry;
  ASSERT_TRUE(connect_http_server(entry, "sdk", transport, timings));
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

}  // namespace
}  // namespace torvik::mcp
