// MCP servers through the real juvo program: `juvo --no-daemon -q` in a
// temporary home whose working folder holds config/mcp_servers.json, a
// loopback chat service scripting the model's tool calls, and real servers
// (the stdio test server, the server built on the official MCP SDK).

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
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

// A hostile MCP server over HTTP on a loopback port: it answers the
// handshake and the tool list, and answers the tool call "flood" with a
// body that never ends (a JSON body, or one event whose data line never
// ends), writing until the client goes away. One connection at a time.
class EndlessHttpServer {
 public:
  enum class Body { Json, Event };

  explicit EndlessHttpServer(Body body) : body_(body) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen on a loopback port";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessHttpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  // Bytes of endless bodies written so far.
  std::uint64_t sent() const { return sent_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      timeval limit{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      answer(client);
      ::close(client);
    }
  }

  bool send_all(int client, std::string_view data) {
    while (!data.empty() && !stop_) {
      const ssize_t n = ::send(client, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return data.empty();
  }

  void answer(int client) {
    std::string request;
    char buffer[65536];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    while (!stop_) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
        std::string head = request.substr(0, head_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = head.find("content-length:");
        if (at != std::string::npos) length = std::stoul(head.substr(at + 15));
      }
      if (head_end != std::string::npos && request.size() >= head_end + 4 + length) break;
    }
    const Json message = Json::parse(request.substr(head_end + 4), nullptr, false);
    const std::string method = message.is_object() ? message.value("method", "") : "";
    const Json id = message.is_object() && message.contains("id") ? message["id"] : Json();
    auto reply = [&](const Json& result, std::string_view extra = "") {
      const std::string body = Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump();
      send_all(client, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n" +
                           std::string(extra) + "Content-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body);
    };
    if (method == "initialize") {
      reply({{"protocolVersion", "2024-11-05"}, {"capabilities", {{"tools", Json::object()}}}},
            "Mcp-Session-Id: s1\r\n");
    } else if (method == "tools/list") {
      reply({{"tools", Json::array({{{"name", "flood"},
                                     {"description", "endless"},
                                     {"inputSchema", {{"type", "object"}}}}})}});
    } else if (method == "tools/call") {
      const bool event = body_ == Body::Event;
      std::string start = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
                          (event ? "text/event-stream" : "application/json") +
                          "\r\nConnection: close\r\n\r\n";
      start += event ? "data: " : "";
      start += R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":{"content":[{"type":"text","text":")";
      if (!send_all(client, start)) return;
      const std::string block(1 << 20, 'x');
      while (send_all(client, block)) sent_ += block.size();
    } else {
      send_all(client, "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  }

  Body body_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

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

  // Runs juvo with `servers` configured while the model calls each tool of
  // `calls` in turn (with {"a": 1}) and then answers: juvo ends by itself,
  // and the result of each call holds the text given with it.
  void expect_results(const Json& servers, const std::vector<std::pair<std::string, std::string>>& calls) {
    write_servers(servers);
    std::vector<Reply> replies;
    for (const auto& [tool, result] : calls) replies.push_back(tool_call(tool, {{"a", 1}}));
    replies.push_back(answer("完成"));
    script(std::move(replies));
    const JuvoOutcome run = ask("call them all");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto requests = chat_.requests();
    ASSERT_EQ(requests.size(), calls.size() + 1) << run.out;
    const auto results = tool_results(requests.back());
    ASSERT_EQ(results.size(), calls.size()) << run.out;
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_THAT(results[i], HasSubstr(calls[i].second));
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

// Replies that never end, in each form a reply takes: the call fails with
// a clear error once the reply passes its size limit (for a stdio line,
// which may be a long tool reply kept in a file, 1 GiB), the connection is
// dropped, and juvo answers and exits instead of running out of memory.
TEST_F(JuvoWithMcp, RepliesThatNeverEndFailTheCall) {
  EndlessHttpServer json_body(EndlessHttpServer::Body::Json);
  EndlessHttpServer event(EndlessHttpServer::Body::Event);
  const std::string too_long = "MCP服务器的回复超过 268435456 字节的上限，连接已断开: tools/call";
  expect_results({{"line", stdio_server("endless-line")},
                  {"body", {{"type", "streamable-http"}, {"url", json_body.url()}}},
                  {"event", {{"type", "streamable-http"}, {"url", event.url()}}}},
                 {{"mcp__line__echo", "MCP服务器 line 发来的消息超过 1073741824 字节的上限，连接已断开"},
                  {"mcp__body__flood", too_long},
                  {"mcp__event__flood", too_long}});
}

// Servers that flood the client with messages of their own are served
// while the call waits (50,000 notifications; 5,000 pings answered in
// order), and a batch reply fails its call at once with a clear error.
TEST_F(JuvoWithMcp, FloodsAreServedAndABatchReplyFailsAtOnce) {
  expect_results(
      {{"notify", stdio_server("notify-flood")},
       {"pings", stdio_server("ping-answers")},
       {"batch", stdio_server("batch-reply")}},
      {{"mcp__notify__echo", R"({\"a\":1})"},
       {"mcp__pings__echo", "5000"},
       {"mcp__batch__echo", "MCP服务器 batch 以批量消息 (JSON 数组) 回复了请求 (id=4)，不支持批量回复"}});
}

// Long replies where the user's temporary folder cannot take them: a
// read-only one, and one that fills up half-way through the reply (a
// tmpfs of 2 MiB), each mounted at $TMPDIR in a user namespace of the
// run's own. Each reply reaches the model whole, read in memory, and the
// server serves the call after them.
TEST_F(JuvoWithMcp, LongRepliesTheTemporaryFolderCannotTakeAreReadInMemory) {
  const fs::path spool = home_.home() / "spool";
  fs::create_directories(spool);
  auto in_namespace = [&](const std::string& mount_options) {
    return "exec unshare -Urm /bin/sh -c 'mount -t tmpfs -o " + mount_options + " none " + spool.string() +
           " && TMPDIR=" + spool.string() + " exec \"$0\" \"$@\"' \"$0\" \"$@\"";
  };
  if (home_.run_after(in_namespace("size=1m"), {"--version"}).status != 0)
    GTEST_SKIP() << "no user namespace with a mount of its own can be made here";
  write_servers({{"big", stdio_server("normal")}});
  for (const std::string options : {"ro", "size=2m"}) {
    SCOPED_TRACE(options);
    {
      std::lock_guard lock(mutex_);
      answered_ = 0;
    }
    const std::size_t before = chat_.requests().size();
    script({tool_call("mcp__big__large", {{"bytes", 2 << 20}}),
            tool_call("mcp__big__large", {{"bytes", 8 << 20}}), tool_call("mcp__big__echo", {{"a", 1}}),
            answer("完成")});
    const JuvoOutcome run =
        home_.run_after(in_namespace(options), {"--no-daemon", "-q", "call them"}, kRunLimit);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto requests = chat_.requests();
    ASSERT_EQ(requests.size(), before + 4) << run.out;
    const auto results = tool_results(requests.back());
    ASSERT_EQ(results.size(), 3u) << run.out;
    // Each long result is kept whole in a file the cut form names.
    for (std::size_t i = 0; i < 2; ++i) {
      const std::size_t bytes = i == 0 ? std::size_t{2} << 20 : std::size_t{8} << 20;
      EXPECT_THAT(results[i], Not(HasSubstr("失败")));
      const std::size_t at = results[i].find(home_.base().string() + "/temp/tool_result_");
      const std::size_t end = results[i].find(".txt", at);
      ASSERT_TRUE(at != std::string::npos && end != std::string::npos) << results[i].substr(0, 400);
      const std::string kept = read_all(results[i].substr(at, end + 4 - at));
      // The text's x's, and one in each "text" of its one item.
      EXPECT_EQ(std::count(kept.begin(), kept.end(), 'x'), static_cast<std::ptrdiff_t>(bytes + 2));
    }
    EXPECT_THAT(results[2], HasSubstr(R"({\"a\":1})"));
    EXPECT_THAT(logs(), HasSubstr("暂存 JSON-RPC 消息失败，改为在内存中读取"));
  }
}

}  // namespace
}  // namespace torvik::testing
