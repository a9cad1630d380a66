#include "mcp/http_transport.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "mcp/mcp_client_set.h"
#include "mcp/server_entry.h"
#include "mcp_test_helpers.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace torvik::mcp {
namespace {

using json::Json;
using testing::parse;
using torvik::testing::LogCapture;
using torvik::testing::LoopbackServer;
using torvik::testing::RecordedRequest;
using torvik::testing::Reply;
using torvik::testing::TempHome;

// Generous limits: a test that goes wrong fails instead of hanging.
HttpTimings test_timings() {
  HttpTimings t;
  t.connect_timeout = std::chrono::seconds(10);
  t.request_timeout = std::chrono::seconds(30);
  return t;
}

Reply events(std::string body) {
  Reply reply = Reply::text(200, std::move(body));
  reply.headers = {{"Content-Type", "text/event-stream"}};
  return reply;
}

std::string data_line(const Json& value) { return "data: " + value.dump() + "\n\n"; }

// Stands for the id of the request a reply answers: ScriptedServer writes
// that id in its place.
const std::string kThisId = "<the request's id>";

Json response(const Json& result) { return {{"jsonrpc", "2.0"}, {"id", kThisId}, {"result", result}}; }

const Json kInitResult = {{"protocolVersion", "2024-11-05"},
                          {"capabilities", {{"tools", Json::object()}, {"resources", Json::object()}}},
                          {"serverInfo", {{"name", "test"}}}};

const Json kTools = Json::array({
    {{"name", "echo"}, {"description", "Echo"}, {"inputSchema", {{"type", "object"}}}},
    {{"name", "numeric-description"}, {"description", 5}},
    {{"name", "bare"}, {"description", "no schema"}},
});

// The answer of servers built on the official MCP SDK to a body that is no
// valid JSON-RPC message, such as one with a null "params".
const Reply kInvalidMessage = Reply::json(
    400,
    R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: Invalid JSON-RPC message"},"id":null})");

// An MCP server on one loopback URL: each POST is answered by the handler
// of its JSON-RPC method (404 for a method without one), with kThisId in
// the reply replaced by the request's id. A POST that answers a request of
// the server's (an id and no method) gets 202. Like the SDK's servers it
// refuses a message whose "params" is present but null.
class ScriptedServer {
 public:
  using MethodHandler = std::function<Reply(const Json& request)>;
  // A handler that also sees the request's headers.
  using FullHandler = std::function<Reply(const Json& request, const RecordedRequest& raw)>;

  ScriptedServer() {
    server_.on("POST", "/mcp", [this](const RecordedRequest& r) {
      auto request = json::parse_strict(r.body);
      if (request && request->is_object() && !request->contains("method") && request->contains("id"))
        return Reply::text(202, "");
      if (!request || !request->contains("method")) return Reply::text(400, "bad request");
      if (auto params = request->find("params"); params != request->end() && params->is_null())
        return kInvalidMessage;
      FullHandler handler;
      {
        std::lock_guard lock(mutex_);
        auto it = handlers_.find((*request)["method"].get<std::string>());
        if (it == handlers_.end()) return Reply::text(404, "no such method");
        handler = it->second;
      }
      Reply reply = handler(*request, r);
      if (auto id = request->find("id"); id != request->end()) {
        const std::string placeholder = Json(kThisId).dump();
        for (std::string* text : pieces(reply)) {
          for (std::size_t at; (at = text->find(placeholder)) != std::string::npos;)
            text->replace(at, placeholder.size(), id->dump());
        }
      }
      return reply;
    });
  }

  void on(const std::string& method, MethodHandler handler) {
    on_request(method, [handler = std::move(handler)](const Json& request, const RecordedRequest&) {
      return handler(request);
    });
  }
  void on_request(const std::string& method, FullHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_[method] = std::move(handler);
  }
  void reply(const std::string& method, Reply reply) {
    on(method, [reply](const Json&) { return reply; });
  }

  // A server that completes the handshake with session id "sess-1" and lists
  // kTools and one resource.
  void standard() {
    Reply init = Reply::json(200, response(kInitResult).dump());
    init.headers.emplace_back("Mcp-Session-Id", "sess-1");
    reply("initialize", init);
    reply("notifications/initialized", Reply::text(202, ""));
    reply("tools/list", Reply::json(200, response({{"tools", kTools}}).dump()));
    reply("resources/list",
          Reply::json(
              200, response({{"resources", Json::array({{{"uri", "file:///a"}, {"name", "a"}}})}}).dump()));
  }

  std::string url() const { return server_.url("/mcp"); }
  LoopbackServer& http() { return server_; }

  // The recorded requests with their parsed bodies.
  std::vector<std::pair<RecordedRequest, Json>> requests() const {
    std::vector<std::pair<RecordedRequest, Json>> out;
    for (auto& r : server_.requests()) out.emplace_back(r, parse(r.body));
    return out;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (auto& [r, body] : requests()) out.push_back(body.value("method", ""));
    return out;
  }
  // The POSTs that answered requests of the server's.
  std::vector<std::pair<RecordedRequest, Json>> answers() const {
    std::vector<std::pair<RecordedRequest, Json>> out;
    for (auto& [r, body] : requests()) {
      if (body.is_object() && !body.contains("method")) out.emplace_back(r, body);
    }
    return out;
  }

 private:
  static std::vector<std::string*> pieces(Reply& reply) {
    std::vector<std::string*> out = {&reply.body};
    for (auto& chunk : reply.chunks) out.push_back(&chunk);
    return out;
  }

  LoopbackServer server_;
  std::mutex mutex_;
  std::map<std::string, FullHandler> handlers_;
};

McpHttpTransport transport(const std::string& url, std::map<std::string, std::string> headers = {}) {
  McpHttpTransport t;
  t.url = url;
  t.headers = std::move(headers);
  return t;
}

// What McpHttpClient makes of `reply` to a request of method "m".
Result<Json> ask(const Reply& reply, HttpTimings timings = test_timings()) {
  ScriptedServer server;
  server.reply("m", reply);
  auto client = McpHttpClient::create(server.url(), {}, timings);
  if (!client) return fail(std::move(client).error());
  return (*client)->send_http_jsonrpc_request("m", Json::object());
}

// `got` is `value` or, when that is nullopt, the error `error`.
void expect_outcome(const Result<Json>& got, const std::optional<Json>& value, const std::string& error) {
  if (value) {
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, *value);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), error);
  }
}

bool is_uuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

TEST(McpHttpTransportTest, ConnectKeepsTheSessionIdAndSendsItAfterInitialize) {
  ScriptedServer server;
  server.standard();
  McpServerEntry entry;
  ASSERT_TRUE(connect_http_server(
      entry, "remote", transport(server.url(), {{"Authorization", "Bearer tok-9"}}), test_timings()));
  EXPECT_TRUE(entry.connected);
  EXPECT_FALSE(entry.last_error);
  ASSERT_EQ(entry.tools.size(), 2u);  // the tool with a numeric description is dropped
  EXPECT_EQ(entry.tools[0].name, "echo");
  EXPECT_EQ(entry.tools[1].input_schema, Json::object());
  EXPECT_EQ(entry.tools[1].server_name, "remote");
  ASSERT_EQ(entry.resources.size(), 1u);
  EXPECT_EQ(entry.resources[0].uri, "file:///a");
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<McpHttpClient>>(entry.connection));

  auto& client = *std::get<std::unique_ptr<McpHttpClient>>(entry.connection);
  server.reply("tools/call", Reply::json(200, response({{"content", Json::array()}}).dump()));
  auto called =
      client.send_http_jsonrpc_request("tools/call", Json{{"name", "echo"}, {"arguments", {{"x", 1}}}});
  ASSERT_TRUE(called) << called.error().to_string();
  EXPECT_EQ(*called, Json({{"content", Json::array()}}));

  EXPECT_EQ(server.methods(), (std::vector<std::string>{"initialize", "notifications/initialized",
                                                        "tools/list", "resources/list", "tools/call"}));
  std::set<std::string> ids;
  for (const auto& [request, body] : server.requests()) {
    const std::string method = body["method"];
    SCOPED_TRACE(method);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-9");
    EXPECT_EQ(body["jsonrpc"], "2.0");
    if (method == "initialize") {
      EXPECT_FALSE(request.header("Mcp-Session-Id"));
      EXPECT_EQ(
          body["params"]["capabilities"],
          Json({{"tools", Json::object()}, {"resources", Json::object()}, {"prompts", Json::object()}}));
    } else {
      EXPECT_EQ(request.header("Mcp-Session-Id"), "sess-1");
    }
    if (method == "notifications/initialized") {
      EXPECT_FALSE(body.contains("id"));
      EXPECT_EQ(body["params"], Json::object());
    } else {
      ASSERT_TRUE(body["id"].is_string());
      EXPECT_TRUE(is_uuid(body["id"])) << body["id"];
      EXPECT_TRUE(ids.insert(body["id"].get<std::string>()).second);
    }
    if (method == "tools/list" || method == "resources/list") {
      EXPECT_FALSE(body.contains("params"));
    }
  }
}

TEST(McpHttpTransportTest, ASecondInitializeGoesWithoutTheSessionAndReplacesIt) {
  ScriptedServer server;
  int n = 0;
  server.on("initialize", [&](const Json&) {
    Reply r = Reply::json(200, response(kInitResult).dump());
    r.headers.emplace_back("Mcp-Session-Id", "sess-" + std::to_string(++n));
    return r;
  });
  server.reply("ping", Reply::json(200, response(Json::object()).dump()));
  auto client = McpHttpClient::create(server.url(), {}, test_timings());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->initialize());
  ASSERT_TRUE((*client)->initialize());
  EXPECT_EQ((*client)->session_id(), "sess-2");
  ASSERT_TRUE((*client)->send_http_jsonrpc_request("ping", std::nullopt));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[1].first.header("Mcp-Session-Id"));
  EXPECT_EQ(requests[2].first.header("Mcp-Session-Id"), "sess-2");
}

// A 404 to a request that carried the session id means the server lost
// the session: the client starts a new one (initialize without the id, the
// initialized notification) and sends the request once more; it never tries
// a third time.
TEST(McpHttpTransportTest, ALostSessionIsStartedAgainAndTheRequestSentOnceMore) {
  const Reply gone = Reply::json(
      404, R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})");
  const Reply done = Reply::json(200, response({{"done", true}}).dump());
  Reply second_init = Reply::json(200, response(kInitResult).dump());
  second_init.headers.emplace_back("Mcp-Session-Id", "sess-2");
  struct Case {
    const char* name;
    Reply second_init;
    std::vector<Reply> calls;  // the replies to tools/call, in turn
    std::optional<Json> value;
    std::string error;
    std::vector<std::optional<std::string>> call_sessions;  // the session id each tools/call carried
  } cases[] = {
      {"the retry succeeds", second_init, {gone, done}, Json({{"done", true}}), "", {"sess-1", "sess-2"}},
      {"the retry is lost too",
       second_init,
       {gone, gone},
       std::nullopt,
       std::string("HTTP请求失败 404 Not Found: ") + gone.body,
       {"sess-1", "sess-2"}},
      {"the new session has no id",
       Reply::json(200, response(kInitResult).dump()),
       {gone, done},
       Json({{"done", true}}),
       "",
       {"sess-1", std::nullopt}},
      {"the new session is refused",
       Reply::text(503, "down"),
       {gone, done},
       std::nullopt,
       "HTTP请求失败 503 Service Unavailable: down",
       {"sess-1"}},
      {"another status is no lost session",
       second_init,
       {Reply::text(400, "bad"), done},
       std::nullopt,
       "HTTP请求失败 400 Bad Request: bad",
       {"sess-1"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.standard();
    McpServerEntry entry;
    ASSERT_TRUE(connect_http_server(entry, "remote", transport(server.url()), test_timings()));
    int initializes = 0;
    server.on("initialize", [&](const Json&) {
      ++initializes;
      return c.second_init;
    });
    std::size_t next_call = 0;
    server.on("tools/call",
              [&](const Json&) { return c.calls.at(std::min(next_call++, c.calls.size() - 1)); });
    auto& client = *std::get<std::unique_ptr<McpHttpClient>>(entry.connection);
    expect_outcome(client.send_http_jsonrpc_request("tools/call", Json{{"name", "echo"}}), c.value, c.error);

    std::vector<std::optional<std::string>> call_sessions;
    std::vector<std::string> after_connect;
    const auto requests = server.requests();
    for (std::size_t i = 4; i < requests.size(); ++i) {
      const auto& [request, body] = requests[i];
      after_connect.push_back(body["method"]);
      if (body["method"] == "tools/call") call_sessions.push_back(request.header("Mcp-Session-Id"));
      if (body["method"] == "initialize") {
        EXPECT_FALSE(request.header("Mcp-Session-Id"));
      }
    }
    EXPECT_EQ(call_sessions, c.call_sessions);
    if (c.call_sessions.size() == 2) {
      EXPECT_EQ(after_connect, (std::vector<std::string>{"tools/call", "initialize",
                                                         "notifications/initialized", "tools/call"}));
      EXPECT_EQ(requests[6].first.header("Mcp-Session-Id"), c.call_sessions[1]);
    }
  }
}

// A data line that does not read as JSON is passed over, but not when its
// id shows it is this request's reply (an id and no method before the
// fault): then the call fails at once with the reader's cause, even while
// the server keeps the stream open. A stream that ends with no reply names
// the cause too.
TEST(McpHttpTransportTest, AnUnreadableReplyFailsTheRequestWithItsCause) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += '[';
  for (int i = 0; i < 200; ++i) deep += ']';
  const auto deep_result = [&](const Json& id) {
    return R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":)" + deep + "}";
  };
  // The fault comes after the id and before the result.
  const auto cut_before_result = [](const Json& id) {
    return R"({"id":)" + id.dump() + R"(,"jsonrpc":"2.0" "result":{}})";
  };
  struct Case {
    const char* name;
    std::function<std::string(const Json&)> line;
    bool same_id;      // the unreadable line carries the request's id
    bool stream_open;  // the server keeps the stream open after it
  } cases[] = {
      {"the reply to this request", deep_result, true, true},
      {"the reply, cut before its result", cut_before_result, true, true},
      {"another message, then the stream ends", deep_result, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.on("m", [&](const Json& request) {
      Reply reply = events("");
      reply.chunks = {"data: " + c.line(c.same_id ? request["id"] : Json("other")) + "\n\n"};
      if (c.stream_open) reply.ending = Reply::Ending::StallAfterBody;
      return reply;
    });
    HttpTimings timings = test_timings();
    timings.request_timeout = std::chrono::seconds(120);
    auto client = McpHttpClient::create(server.url(), {}, timings);
    ASSERT_TRUE(client);
    auto got = (*client)->send_http_jsonrpc_request("m", Json::object());
    ASSERT_FALSE(got);
    const Json id = c.same_id ? server.requests().at(0).second["id"] : Json("other");
    const std::string line = c.line(id);
    const std::string cause = json::parse_strict(line).error().to_string();
    const std::string text = got.error().to_string();
    EXPECT_TRUE(text.starts_with("SSE JSON解析失败: " + cause + " (内容: " + line.substr(0, 20))) << text;
  }
  auto plain = ask(events("data: [not json\n\n"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(
      plain.error().to_string(),
      "SSE JSON解析失败: " + json::parse_strict("[not json").error().to_string() + " (内容: [not json)");
}

// A request or notification without params, absent or null, carries no
// "params" member, which servers built on the official SDK refuse when null.
TEST(McpHttpTransportTest, RequestsWithoutParamsLeaveTheMemberOut) {
  ScriptedServer server;
  server.reply("ping", Reply::json(200, response(Json::object()).dump()));
  server.reply("notifications/note", Reply::text(202, ""));
  auto client = McpHttpClient::create(server.url(), {}, test_timings());
  ASSERT_TRUE(client);
  auto absent = (*client)->send_http_jsonrpc_request("ping", std::nullopt);
  EXPECT_TRUE(absent) << absent.error().to_string();
  auto null = (*client)->send_http_jsonrpc_request("ping", Json());
  EXPECT_TRUE(null) << null.error().to_string();
  auto empty = (*client)->send_http_jsonrpc_request("ping", Json::object());
  EXPECT_TRUE(empty) << empty.error().to_string();
  ASSERT_TRUE((*client)->send_http_notification("notifications/note", Json()));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_FALSE(requests[0].second.contains("params"));
  EXPECT_FALSE(requests[1].second.contains("params"));
  EXPECT_EQ(requests[2].second["params"], Json::object());
  EXPECT_FALSE(requests[3].second.contains("params"));
  for (const auto& [request, body] : requests) EXPECT_EQ(body["jsonrpc"], "2.0");
}

TEST(McpHttpTransportTest, WithoutASessionHeaderNoneIsSent) {
  ScriptedServer server;
  server.standard();
  server.reply("initialize", Reply::json(200, response(kInitResult).dump()));
  McpServerEntry entry;
  ASSERT_TRUE(connect_http_server(entry, "remote", transport(server.url()), test_timings()));
  for (const auto& [request, body] : server.requests()) EXPECT_FALSE(request.header("Mcp-Session-Id"));
}

// What one reply to a request gives, as a value or as an error text.
TEST(McpHttpTransportTest, ReplyBodies) {
  const std::string ok = response({{"ok", true}}).dump();
  const Json notification = {
      {"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {{"p", 1}}}};
  // Ids are the sender's own: a request of the server's may carry the id of
  // the client's request, and is no reply all the same.
  const Json server_request = {{"jsonrpc", "2.0"}, {"id", kThisId}, {"method", "ping"}};
  const Json other_reply = {{"jsonrpc", "2.0"}, {"id", "other"}, {"result", {{"other", true}}}};
  const std::string long_ascii(500, 'x');
  std::string long_chinese;
  for (int i = 0; i < 67; ++i) long_chinese += "中";  // 201 bytes
  struct Case {
    const char* name;
    Reply reply;
    std::optional<Json> value;  // nullopt: an error
    std::string error;
  } cases[] = {
      {"json", Reply::json(200, ok), Json{{"ok", true}}, ""},
      {"event", events("event: message\ndata: " + ok + "\n\n"), Json{{"ok", true}}, ""},
      {"crlf event", events("event: message\r\ndata: " + ok + "\r\n\r\n"), Json{{"ok", true}}, ""},
      {"event without the closing blank line", events("data: " + ok), Json{{"ok", true}}, ""},
      {"notification before the reply", events(data_line(notification) + "data: " + ok + "\n\n"),
       Json{{"ok", true}}, ""},
      {"server request before the reply", events(data_line(server_request) + "data: " + ok + "\n\n"),
       Json{{"ok", true}}, ""},
      {"non-JSON data before the reply", events("data: [not json\n\ndata: " + ok + "\n\n"),
       Json{{"ok", true}}, ""},
      {"events without content type", Reply::text(200, "data: " + ok + "\n\n"), Json{{"ok", true}}, ""},
      {"first reply decides", events("data: " + ok + "\n\n" + data_line(response(2))), Json{{"ok", true}},
       ""},
      {"null result", Reply::json(200, response(nullptr).dump()), Json(nullptr), ""},
      {"error", events(data_line({{"jsonrpc", "2.0"}, {"error", {{"code", -1}, {"message", "boom"}}}})),
       std::nullopt, "JSON-RPC错误: boom"},
      {"error wins over result",
       Reply::json(200, Json{{"error", {{"code", 1}, {"message", "bad"}}}, {"result", 1}}.dump()),
       std::nullopt, "JSON-RPC错误: bad"},
      {"null error", Reply::json(200, Json{{"error", nullptr}, {"result", 1}}.dump()), std::nullopt,
       "JSON-RPC错误: 未知错误"},
      {"error without message", Reply::json(200, Json{{"error", {{"code", 1}}}}.dump()), std::nullopt,
       "JSON-RPC错误: 未知错误"},
      {"no result", Reply::json(200, Json{{"jsonrpc", "2.0"}, {"id", kThisId}}.dump()), std::nullopt,
       "响应缺少result字段"},
      {"first data line neither result nor error",
       events(data_line({{"id", kThisId}}) + "data: " + ok + "\n\n"), std::nullopt, "响应缺少result字段"},
      {"another request's reply first", events(data_line(other_reply) + "data: " + ok + "\n\n"),
       Json{{"ok", true}}, ""},
      {"a numeric id is no text id",
       events(data_line({{"jsonrpc", "2.0"}, {"id", 1}, {"result", 1}}) + "data: " + ok + "\n\n"),
       Json{{"ok", true}}, ""},
      {"another request's reply as the body", Reply::json(200, other_reply.dump()), std::nullopt,
       "响应的id与请求不符: \"other\""},
      {"a reply without id as the body", Reply::json(200, Json{{"jsonrpc", "2.0"}, {"result", 1}}.dump()),
       std::nullopt, "响应缺少id字段"},
      {"a server request as the body", Reply::json(200, server_request.dump()), std::nullopt,
       "收到服务器消息而非响应: ping"},
      {"a server request with a result",
       events(data_line({{"jsonrpc", "2.0"}, {"id", kThisId}, {"method", "tools/call"}, {"result", 1}}) +
              "data: " + ok + "\n\n"),
       Json{{"ok", true}}, ""},
      {"marker only inside a line", Reply::json(200, Json{{"text", "data: x"}}.dump()), std::nullopt,
       "SSE格式响应中未找到有效的data行"},
      {"only notifications", events(data_line(notification)), std::nullopt, "SSE流已结束，未收到响应: m"},
      {"only another request's reply", events(data_line(other_reply)), std::nullopt,
       "SSE流已结束，未收到响应: m"},
      {"an event stream of comments only", events(": keep-alive\n\n"), std::nullopt,
       "SSE流已结束，未收到响应: m"},
      {"an empty event stream", events(""), std::nullopt, "SSE流已结束，未收到响应: m"},
      {"status", Reply::text(500, "oops"), std::nullopt, "HTTP请求失败 500 Internal Server Error: oops"},
      {"not found", Reply::text(404, ""), std::nullopt, "HTTP请求失败 404 Not Found: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(ask(c.reply), c.value, c.error);
  }

  struct Cut {
    std::string body;
    std::string shown;
  } cuts[] = {
      {long_ascii, std::string(200, 'x') + "..."},
      {long_chinese, long_chinese.substr(0, 198) + "..."},
      {"data:" + Json{{"id", "1"}, {"result", 1}}.dump(), "data:" + Json{{"id", "1"}, {"result", 1}}.dump()},
  };
  for (const auto& c : cuts) {
    auto got = ask(Reply::text(200, c.body));
    ASSERT_FALSE(got);
    const std::string text = got.error().to_string();
    EXPECT_TRUE(text.starts_with("JSON解析失败: ")) << text;
    EXPECT_TRUE(text.ends_with(" (响应内容: " + c.shown + ")")) << text;
  }
}

TEST(McpHttpTransportTest, AReplySplitAcrossChunksIsReadAsItComes) {
  Reply reply = events("");
  reply.chunks = {"data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\nda",
                  "ta: {\"jsonrpc\":\"2.0\",\"id\":" + Json(kThisId).dump() + ",\"res",
                  "ult\":{\"text\":\"中", "文\"}}\r", "\n\r\n"};
  auto got = ask(reply);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, Json({{"text", "中文"}}));
}

TEST(McpHttpTransportTest, AStreamLeftOpenAfterTheReplyDoesNotHoldTheCall) {
  Reply reply = events("");
  reply.chunks = {data_line({{"jsonrpc", "2.0"}, {"method", "notifications/message"}}),
                  data_line(response({{"done", true}}))};
  reply.ending = Reply::Ending::StallAfterBody;
  // Were the stream read to its end, the call would wait for the limit.
  HttpTimings timings = test_timings();
  timings.request_timeout = std::chrono::seconds(120);
  auto got = ask(reply, timings);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, Json({{"done", true}}));
}

TEST(McpHttpTransportTest, AStalledReplyEndsAtTheTimeLimit) {
  Reply stalled = events("");
  stalled.ending = Reply::Ending::StallBeforeHead;
  HttpTimings timings = test_timings();
  timings.request_timeout = std::chrono::milliseconds(300);
  auto got = ask(stalled, timings);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorCode::Timeout));
  EXPECT_EQ(got.error().to_string(), "请求超时: m");
}

// A reply body longer than the limit fails the request with a clear error
// and ends the transfer, whatever form it takes: a JSON body, an event
// whose data line never ends, a stream of data lines that never ends its
// event, an error body; the server need not end it. A body within the
// limit is read.
TEST(McpHttpTransportTest, RepliesPastTheSizeLimitFailTheRequest) {
  HttpTimings timings = test_timings();
  timings.max_message_bytes = 64 << 10;
  const std::string half(40 << 10, 'x');
  const std::string head = R"({"jsonrpc":"2.0","id":)" + Json(kThisId).dump() + R"(,"result":")";
  auto endless = [&](Reply reply, std::vector<std::string> chunks) {
    reply.chunks = std::move(chunks);
    reply.ending = Reply::Ending::StallAfterBody;
    return reply;
  };
  std::string data_lines;
  for (int i = 0; i < 2000; ++i) data_lines += "data: " + std::string(40, 'd') + "\n";
  const std::string too_long = "MCP服务器的回复超过 65536 字节的上限，连接已断开: m";
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // empty: the reply is read
  } cases[] = {
      {"JSON body", endless(Reply::json(200, ""), {head, half, half}), too_long},
      {"event with an endless data line", endless(events(""), {"data: " + head, half, half}), too_long},
      {"event that never ends", endless(events(""), {data_lines}), too_long},
      {"error body", endless(Reply::text(500, ""), {half, half}), too_long},
      {"JSON body within the limit", Reply::json(200, head + half + "\"}"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ask(c.reply, timings);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, Json(half));
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(ErrorCode::Protocol)) << got.error().to_string();
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
}

// Requests of the server's are answered within the limit of the request
// whose reply is being read: a server that holds every answer cannot make
// the request outlast its limit, and once the limit has passed no more
// answers go out.
TEST(McpHttpTransportTest, AnswersToTheServerEndWithTheRequestsLimit) {
  std::string pings;
  for (int i = 0; i < 20; ++i) pings += data_line({{"jsonrpc", "2.0"}, {"id", i}, {"method", "ping"}});
  LoopbackServer server;
  server.on("POST", "/mcp", [&](const RecordedRequest& r) {
    auto body = json::parse_strict(r.body);
    if (body && body->contains("method")) {
      Reply stream = events("");
      stream.chunks = {pings};
      stream.ending = Reply::Ending::StallAfterBody;
      return stream;
    }
    Reply held = Reply::text(202, "");
    held.delay = std::chrono::seconds(60);
    return held;
  });
  HttpTimings timings = test_timings();
  timings.request_timeout = std::chrono::seconds(1);
  auto client = McpHttpClient::create(server.url("/mcp"), {}, timings);
  ASSERT_TRUE(client);
  auto got = (*client)->send_http_jsonrpc_request("m", Json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "请求超时: m");
  // The request, and at most the one answer the server holds (on a busy
  // machine the limit may pass before it goes out): no answer after it.
  EXPECT_GE(server.requests().size(), 1u);
  EXPECT_LE(server.requests().size(), 2u);
}

// A session id longer than a few KiB is refused with a clear error by both
// clients, also one longer than the HTTP library takes at all.
TEST(McpHttpTransportTest, AnOverlongSessionIdIsRefused) {
  struct Case {
    std::size_t bytes;
    std::string error;  // empty: the session is kept
  } cases[] = {
      {kMaxSessionIdBytes, ""},
      {kMaxSessionIdBytes + 1,
       "服务器的会话标识 (Mcp-Session-Id) 过长 (4097 字节，上限 4096 字节)，已拒绝此会话"},
      {300 << 10, "the response's header is too large (a header line over 100 KiB)"},
  };
  for (const auto& c : cases) {
    for (const char* name : {"remote", "streamable"}) {
      SCOPED_TRACE(std::to_string(c.bytes) + " " + name);
      ScriptedServer server;
      server.standard();
      Reply init = std::string_view(name) == "remote" ? Reply::json(200, response(kInitResult).dump())
                                                      : events(data_line(response(kInitResult)));
      init.headers.emplace_back("Mcp-Session-Id", std::string(c.bytes, 's'));
      server.reply("initialize", init);
      McpServerEntry entry;
      auto connected = connect_http_server(entry, name, transport(server.url()), test_timings());
      if (c.error.empty()) {
        ASSERT_TRUE(connected) << connected.error().to_string();
      } else {
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().to_string(), c.error);
        EXPECT_EQ(entry.last_error, c.error);
      }
    }
  }
}

TEST(McpHttpTransportTest, FailedNotificationAndToolListDoNotFailTheConnect) {
  ScriptedServer server;
  server.standard();
  server.reply("notifications/initialized", Reply::text(404, "not here"));
  server.reply("tools/list", Reply::text(500, "broken"));
  Reply init = Reply::json(
      200, response({{"protocolVersion", "2024-11-05"}, {"capabilities", Json::object()}}).dump());
  server.reply("initialize", init);
  LogCapture capture;
  McpServerEntry entry;
  entry.tools.push_back(McpTool{"old", "kept", Json::object(), "remote"});
  ASSERT_TRUE(connect_http_server(entry, "remote", transport(server.url()), test_timings()));
  EXPECT_TRUE(entry.connected);
  ASSERT_EQ(entry.tools.size(), 1u);
  EXPECT_EQ(entry.tools[0].name, "old");
  EXPECT_TRUE(capture.has("获取HTTP服务器工具列表失败: HTTP请求失败 500 Internal Server Error: <6 字节>"));
  // No resources capability: no resources/list.
  EXPECT_EQ(server.methods(),
            (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list"}));
}

TEST(McpHttpTransportTest, FailedHandshakesAndBadHeaders) {
  ScriptedServer server;
  server.reply("initialize", Reply::text(503, "down"));
  McpServerEntry entry;
  auto failed = connect_http_server(entry, "remote", transport(server.url()), test_timings());
  ASSERT_FALSE(failed);
  EXPECT_EQ(entry.last_error, "HTTP请求失败 503 Service Unavailable: down");
  EXPECT_FALSE(entry.connected);

  // A result that is no initialize result fails without touching last_error.
  server.reply("initialize", Reply::json(200, response({{"capabilities", Json::object()}}).dump()));
  McpServerEntry unread;
  ASSERT_FALSE(connect_http_server(unread, "remote", transport(server.url()), test_timings()));
  EXPECT_FALSE(unread.last_error);

  struct Header {
    std::string name;
    std::string value;
    std::string error;
  } headers[] = {
      {"Bad Name", "x", "无效的请求头名称: Bad Name"},
      {"", "x", "无效的请求头名称: "},
      {"X-Key", "a\r\nInjected: 1", "无效的请求头值: X-Key"},
  };
  for (const auto& h : headers) {
    McpServerEntry untouched;
    auto bad = connect_http_server(untouched, "remote", transport(server.url(), {{h.name, h.value}}),
                                   test_timings());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(ErrorCode::InvalidArgument));
    EXPECT_EQ(bad.error().to_string(), h.error);
    EXPECT_FALSE(untouched.last_error);
  }
}

TEST(McpHttpTransportTest, ConfiguredHeadersAndPerRequestHeaders) {
  ScriptedServer server;
  server.reply("m", Reply::json(200, response(1).dump()));
  auto client = McpHttpClient::create(
      server.url(), {{"content-type", "text/plain"}, {"accept", "application/json"}, {"X-Trace", "t"}},
      test_timings());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->send_http_jsonrpc_request("m", std::nullopt));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first.header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].first.header("Accept"), "application/json");
  EXPECT_EQ(requests[0].first.header("X-Trace"), "t");
}

TEST(McpHttpTransportTest, ListToolsNeedsInitialize) {
  auto client = McpHttpClient::create("http://127.0.0.1:1/mcp", {}, test_timings());
  ASSERT_TRUE(client);
  auto tools = (*client)->list_tools();
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().to_string(), "MCP客户端未初始化，请先调用initialize()");
}

TEST(McpHttpTransportTest, TheSseClientIsChosenByPortOrName) {
  struct Case {
    const char* name;
    const char* url;
    bool sse;
  } cases[] = {
      {"a", "http://127.0.0.1:12306/mcp", true},
      {"a", "http://localhost:12306/mcp", true},
      {"my-streamable-server", "http://example.com/mcp", true},
      {"a", "http://LOCALHOST:12306/mcp", false},
      {"Streamable", "http://example.com/mcp", false},
      {"a", "http://127.0.0.1:1230/mcp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.url);
    EXPECT_EQ(uses_sse_client(c.name, c.url), c.sse);
  }
}

// A server for McpSseClient: replies in events, session id "s-7".
void sse_standard(ScriptedServer& server) {
  Reply init = events(data_line({{"jsonrpc", "2.0"}, {"method", "notifications/message"}}) +
                      data_line(response(kInitResult)));
  init.headers.emplace_back("mcp-session-id", "s-7");
  server.reply("initialize", init);
  server.reply("tools/list", events("data: not json\n\n" + data_line(response({{"tools", kTools}}))));
}

TEST(McpSseClientTest, StreamableServersConnectThroughTheSseClient) {
  ScriptedServer server;
  sse_standard(server);
  McpServerEntry entry;
  entry.resources.push_back(McpResource{"file:///kept", "kept", std::nullopt, std::nullopt, "x"});
  ASSERT_TRUE(connect_http_server(
      entry, "my-streamable", transport(server.url(), {{"Authorization", "Bearer tok"}}), test_timings()));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<McpSseClient>>(entry.connection));
  EXPECT_TRUE(entry.connected);
  ASSERT_EQ(entry.tools.size(), 2u);
  EXPECT_EQ(entry.resources.size(), 1u);  // not listed by this client

  auto& client = *std::get<std::unique_ptr<McpSseClient>>(entry.connection);
  server.reply("tools/call", events(data_line(response({{"content", "hi"}}))));
  auto called = client.call_tool("echo", Json{{"x", 1}});
  ASSERT_TRUE(called) << called.error().to_string();
  EXPECT_EQ(*called, Json({{"content", "hi"}}));

  auto requests = server.requests();
  ASSERT_EQ(server.methods(), (std::vector<std::string>{"initialize", "tools/list", "tools/call"}));
  EXPECT_EQ(requests[0].second["id"], "init");
  EXPECT_EQ(requests[0].second["params"]["capabilities"], Json::object());
  EXPECT_EQ(requests[0].second["params"]["clientInfo"], Json({{"name", "torvik"}, {"version", "0.1.8"}}));
  EXPECT_EQ(requests[1].second["id"], "tools");
  EXPECT_EQ(requests[1].second["params"], Json::object());
  const std::string call_id = requests[2].second["id"];
  EXPECT_TRUE(call_id.starts_with("call-") && is_uuid(call_id.substr(5))) << call_id;
  EXPECT_EQ(requests[2].second["params"], Json({{"name", "echo"}, {"arguments", {{"x", 1}}}}));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i].first;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Accept"), "application/json, text/event-stream");
    EXPECT_FALSE(r.header("Authorization"));
    if (i == 0) {
      EXPECT_FALSE(r.header("mcp-session-id"));
    } else {
      EXPECT_EQ(r.header("mcp-session-id"), "s-7");
    }
  }
}

TEST(McpSseClientTest, InitializeReplies) {
  struct Case {
    const char* name;
    Reply init;
    Reply tools;
    std::optional<std::size_t> tool_count;  // nullopt: the connect fails
    std::string error;
  } cases[] = {
      {"plain JSON body", Reply::json(200, response(kInitResult).dump()), events(""), std::nullopt,
       "初始化响应无效"},
      {"first data line not JSON", events("data: {oops\n\n" + data_line(response(kInitResult))), events(""),
       std::nullopt, ""},
      {"status", Reply::text(500, "down"), events(""), std::nullopt,
       "SSE连接失败 500 Internal Server Error: down"},
      {"tool list status", events(data_line(response(kInitResult))), Reply::text(500, "x"), 0, ""},
      {"tool list without tools", events(data_line(response(kInitResult))), events(data_line(response(1))), 0,
       ""},
      {"another reply's tool list first", events(data_line(response(kInitResult))),
       events(data_line({{"id", "other"}, {"result", {{"tools", Json::array({kTools[0]})}}}}) +
              data_line(response({{"tools", kTools}}))),
       2, ""},
      {"only another reply's result", events(data_line({{"id", "tools"}, {"result", kInitResult}})),
       events(data_line(response({{"tools", kTools}}))), std::nullopt, "初始化响应无效"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.reply("initialize", c.init);
    server.reply("tools/list", c.tools);
    McpServerEntry entry;
    auto connected = connect_http_server(entry, "streamable", transport(server.url()), test_timings());
    if (c.tool_count) {
      ASSERT_TRUE(connected) << connected.error().to_string();
      EXPECT_EQ(entry.tools.size(), *c.tool_count);
    } else {
      ASSERT_FALSE(connected);
      EXPECT_FALSE(entry.connected);
      EXPECT_EQ(entry.last_error, connected.error().to_string());
      if (!c.error.empty()) {
        EXPECT_EQ(connected.error().to_string(), c.error);
      }
    }
  }
}

TEST(McpSseClientTest, ToolCallReplies) {
  const Json error_line = {{"jsonrpc", "2.0"}, {"error", {{"code", -1}, {"message", "nope"}}}};
  struct Case {
    const char* name;
    Reply reply;
    std::optional<Json> value;
    std::string error;
  } cases[] = {
      {"error first", events(data_line(error_line) + data_line(response(1))), std::nullopt,
       "工具调用错误: nope"},
      {"error without message", events(data_line({{"error", 1}})), std::nullopt, "工具调用错误: 未知错误"},
      {"result wins over error", events(data_line({{"error", 1}, {"result", 2}})), Json(2), ""},
      {"null result", events(data_line(response(nullptr))), Json(nullptr), ""},
      {"lines passed over", events("data: x\n\n" + data_line({{"method", "m"}}) + data_line(response(3))),
       Json(3), ""},
      {"another call's reply first",
       events(data_line({{"id", "call-other"}, {"result", 9}}) + data_line(response(3))), Json(3), ""},
      {"nothing decides", events(data_line({{"method", "m"}})), std::nullopt, "工具调用响应无效"},
      {"plain JSON", Reply::json(200, response(1).dump()), std::nullopt, "工具调用响应无效"},
      {"status", Reply::text(502, "gw"), std::nullopt, "工具调用失败 502 Bad Gateway: gw"},
  };
  ScriptedServer server;
  sse_standard(server);
  McpSseClient client(server.url(), test_timings());
  auto before = client.call_tool("echo", Json::object());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().to_string(), "SSE客户端未初始化");
  ASSERT_TRUE(client.initialize());
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply("tools/call", c.reply);
    expect_outcome(client.call_tool("echo", Json::object()), c.value, c.error);
  }
}

TEST(McpSseClientTest, ALostSessionIsStartedAgainAndTheCallSentOnceMore) {
  ScriptedServer server;
  sse_standard(server);
  McpSseClient client(server.url(), test_timings());
  ASSERT_TRUE(client.initialize());
  Reply init = events(data_line(response(kInitResult)));
  init.headers.emplace_back("mcp-session-id", "s-8");
  server.reply("initialize", init);
  int calls = 0;
  server.on("tools/call", [&](const Json&) {
    return ++calls == 1 ? Reply::text(404, "Session not found") : events(data_line(response(5)));
  });
  auto called = client.call_tool("echo", Json::object());
  ASSERT_TRUE(called) << called.error().to_string();
  EXPECT_EQ(*called, Json(5));
  EXPECT_EQ(client.session_id(), "s-8");
  const auto requests = server.requests();
  ASSERT_EQ(server.methods(),
            (std::vector<std::string>{"initialize", "tools/list", "tools/call", "initialize", "tools/call"}));
  EXPECT_EQ(requests[2].first.header("mcp-session-id"), "s-7");
  EXPECT_FALSE(requests[3].first.header("mcp-session-id"));
  EXPECT_EQ(requests[4].first.header("mcp-session-id"), "s-8");

  // Lost again: no third try.
  calls = 0;
  server.on("tools/call", [&](const Json&) { return Reply::text(404, "Session not found"); });
  auto lost = client.call_tool("echo", Json::object());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().to_string(), "工具调用失败 404 Not Found: Session not found");
  EXPECT_EQ(server.methods().size(), 8u);
}

TEST(McpSseClientTest, AnUnreadableReplyToTheCallFailsItAtOnce) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += '{' + std::string("\"a\":");
  deep += "1";
  for (int i = 0; i < 200; ++i) deep += '}';
  const std::string cause = json::parse_strict(deep).error().to_string();
  ScriptedServer server;
  sse_standard(server);
  McpSseClient client(server.url(), test_timings());
  ASSERT_TRUE(client.initialize());
  server.on("tools/call", [&](const Json& request) {
    Reply reply = events("");
    reply.chunks = {"data: {\"id\":" + request["id"].dump() + ",\"result\":" + deep + "}\n\n"};
    reply.ending = Reply::Ending::StallAfterBody;
    return reply;
  });
  auto called = client.call_tool("echo", Json::object());
  ASSERT_FALSE(called);
  EXPECT_TRUE(called.error().to_string().starts_with("SSE JSON解析失败: " + cause + " (内容: {\"id\":"))
      << called.error().to_string();
}

// ---------------------------------------------------------------------------
// Both HTTP clients: "remote" is served by McpHttpClient, "streamable" by
// McpSseClient.

constexpr const char* kBothClients[] = {"remote", "streamable"};

// A tool call of "echo" through whichever client `entry` holds.
Result<Json> call_echo(McpServerEntry& entry) {
  if (auto* http = std::get_if<std::unique_ptr<McpHttpClient>>(&entry.connection))
    return (*http)->send_http_jsonrpc_request("tools/call",
                                              Json{{"name", "echo"}, {"arguments", Json::object()}});
  return std::get<std::unique_ptr<McpSseClient>>(entry.connection)->call_tool("echo", Json::object());
}

// A server that keeps one session at a time, as a server built on the SDK
// does: each initialize opens session "sess-<n>" (n from 1), unless a
// refusal is queued; a tools/call of the open session gets {"done": true},
// one of another session 404 and one without a session 400. restart()
// forgets the open session.
class SessionServer {
 public:
  SessionServer() {
    server_.on("initialize", [this](const Json&) {
      std::unique_lock lock(mutex_);
      if (!refusals_.empty()) {
        Reply refused = refusals_.front();
        refusals_.erase(refusals_.begin());
        return refused;
      }
      const std::string id = "sess-" + std::to_string(++opened_);
      const auto delay = init_delay_;
      lock.unlock();
      std::this_thread::sleep_for(delay);
      lock.lock();
      open_ = id;
      Reply reply = events(data_line(response(kInitResult)));
      reply.headers.emplace_back("Mcp-Session-Id", id);
      return reply;
    });
    server_.reply("notifications/initialized", Reply::text(202, ""));
    server_.reply("tools/list", events(data_line(response({{"tools", kTools}}))));
    server_.reply("resources/list", events(data_line(response({{"resources", Json::array()}}))));
    server_.on_request("tools/call", [this](const Json&, const RecordedRequest& raw) {
      const auto session = raw.header("Mcp-Session-Id");
      std::lock_guard lock(mutex_);
      if (!session) return Reply::text(400, "Bad Request: No valid session ID provided");
      if (session != open_) return Reply::text(404, "Session not found");
      return events(data_line(response({{"done", true}})));
    });
  }

  void restart() {
    std::lock_guard lock(mutex_);
    open_.reset();
  }
  void refuse_next_initialize(Reply refusal) {
    std::lock_guard lock(mutex_);
    refusals_.push_back(std::move(refusal));
  }
  void set_init_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    init_delay_ = delay;
  }

  ScriptedServer& scripted() { return server_; }

 private:
  ScriptedServer server_;
  std::mutex mutex_;
  std::optional<std::string> open_;
  int opened_ = 0;
  std::vector<Reply> refusals_;
  std::chrono::milliseconds init_delay_{0};
};

Status connect_to(McpServerEntry& entry, const char* name, const ScriptedServer& server,
                  HttpTimings timings = test_timings()) {
  return connect_http_server(entry, name, transport(server.url()), timings);
}

// The requests from the `from`-th on, as "<method> <session id or ->".
std::vector<std::string> exchanges(const ScriptedServer& server, std::size_t from) {
  std::vector<std::string> out;
  const auto requests = server.requests();
  for (std::size_t i = from; i < requests.size(); ++i) {
    const auto& [request, body] = requests[i];
    out.push_back(body.value("method", "") + " " + request.header("Mcp-Session-Id").value_or("-"));
  }
  return out;
}

std::size_t count_of(const std::vector<std::string>& list, std::string_view prefix) {
  return std::count_if(list.begin(), list.end(), [&](const std::string& s) { return s.starts_with(prefix); });
}

// After a lost session, a new session that could not be started is tried
// again by each later call, before the call is sent: never is a call sent
// without a session the server would refuse.
TEST(McpHttpSessionTest, AFailedRenewalIsTriedAgainByTheNextCall) {
  for (const std::string name : kBothClients) {
    SCOPED_TRACE(name);
    const bool http = name == "remote";
    SessionServer server;
    McpServerEntry entry;
    ASSERT_TRUE(connect_to(entry, name.c_str(), server.scripted()));
    const std::size_t connected = server.scripted().requests().size();
    server.restart();
    server.refuse_next_initialize(Reply::text(503, "down"));
    server.refuse_next_initialize(Reply::text(503, "down"));
    const std::string refused =
        std::string(http ? "HTTP请求失败" : "SSE连接失败") + " 503 Service Unavailable: down";
    for (int i = 0; i < 2; ++i) {
      auto failed = call_echo(entry);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().to_string(), refused);
    }
    for (int i = 0; i < 2; ++i) {
      auto called = call_echo(entry);
      ASSERT_TRUE(called) << called.error().to_string();
      EXPECT_EQ(*called, Json({{"done", true}}));
    }
    std::vector<std::string> expected = {"tools/call sess-1", "initialize -", "initialize -", "initialize -"};
    if (http) expected.push_back("notifications/initialized sess-2");
    expected.insert(expected.end(), {"tools/call sess-2", "tools/call sess-2"});
    EXPECT_EQ(exchanges(server.scripted(), connected), expected);
  }
}

// Calls that meet a lost session at once, or come after a renewal that
// failed, open one new session between them.
TEST(McpHttpSessionTest, CallsMeetingALostSessionTogetherOpenOneNewSession) {
  for (const char* name : kBothClients) {
    for (const bool after_refusal : {false, true}) {
      SCOPED_TRACE(std::string(name) + (after_refusal ? " after a refused renewal" : ""));
      SessionServer server;
      McpServerEntry entry;
      ASSERT_TRUE(connect_to(entry, name, server.scripted()));
      server.restart();
      if (after_refusal) {
        server.refuse_next_initialize(Reply::text(503, "down"));
        ASSERT_FALSE(call_echo(entry));
      }
      const std::size_t before = server.scripted().requests().size();
      server.set_init_delay(std::chrono::milliseconds(300));
      std::vector<std::future<Result<Json>>> calls;
      for (int i = 0; i < 4; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return call_echo(entry); }));
      for (auto& call : calls) {
        auto called = call.get();
        ASSERT_TRUE(called) << called.error().to_string();
        EXPECT_EQ(*called, Json({{"done", true}}));
      }
      const auto sent = exchanges(server.scripted(), before);
      EXPECT_EQ(count_of(sent, "initialize "), 1u) << ::testing::PrintToString(sent);
      EXPECT_EQ(count_of(sent, "tools/call - "), 0u);
    }
  }
}

// A request of the server's on the reply stream, even one that carries the
// call's own id, is answered at once ("ping" with an empty result, any
// other method with "Method not found") in a POST of its own with the
// session id, and the call goes on to wait for its reply. The server here
// sends the reply only once it has the answer.
TEST(McpHttpSessionTest, RequestsOfTheServerAreAnsweredAndNeverTakenForTheReply) {
  struct Case {
    const char* method;
    Json answer;  // without "jsonrpc" and "id"
  } cases[] = {
      {"ping", {{"result", Json::object()}}},
      {"sampling/createMessage", {{"error", {{"code", -32601}, {"message", "Method not found"}}}}},
  };
  for (const char* name : kBothClients) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + c.method);
      SessionServer server;
      HttpTimings timings = test_timings();
      timings.request_timeout = std::chrono::seconds(5);
      McpServerEntry entry;
      ASSERT_TRUE(connect_to(entry, name, server.scripted(), timings));
      ScriptedServer& scripted = server.scripted();
      scripted.on("tools/call", [&](const Json& request) {
        Reply reply = events("");
        reply.chunks = {data_line({{"jsonrpc", "2.0"}, {"id", request["id"]}, {"method", c.method}}),
                        data_line(response({{"done", true}}))};
        const std::size_t seen = scripted.http().request_count();
        reply.before_chunk = [&scripted, seen](std::size_t i) {
          if (i == 1) scripted.http().wait_for_requests(seen + 1, std::chrono::seconds(10));
        };
        return reply;
      });
      auto called = call_echo(entry);
      ASSERT_TRUE(called) << called.error().to_string();
      EXPECT_EQ(*called, Json({{"done", true}}));
      const auto answers = scripted.answers();
      ASSERT_EQ(answers.size(), 1u);
      Json expected = c.answer;
      expected["jsonrpc"] = "2.0";
      for (const auto& [request, body] : scripted.requests()) {
        if (body.value("method", "") == "tools/call") expected["id"] = body["id"];
      }
      EXPECT_EQ(answers[0].second, expected);
      EXPECT_EQ(answers[0].first.header("Mcp-Session-Id"), "sess-1");
      EXPECT_EQ(answers[0].first.header("Content-Type"), "application/json");
    }
  }
}

// ---------------------------------------------------------------------------
// Through the client object

McpClientOptions http_options(const TempHome& home) {
  McpClientOptions options;
  options.config_path = home.work() / "config/mcp_servers.json";
  options.stdio = testing::quick_timings();
  options.http = test_timings();
  return options;
}

void write_config(const TempHome& home, const Json& servers) {
  torvik::testing::write_file(home.work() / "config/mcp_servers.json", Json{{"mcpServers", servers}}.dump());
}

TEST(McpHttpClientSetTest, HttpServersConnectAndAnswerToolCalls) {
  TempHome home;
  ScriptedServer plain;
  plain.standard();
  plain.reply("tools/call", events(data_line(response({{"via", "http"}}))));
  ScriptedServer streamable;
  sse_standard(streamable);
  streamable.reply("tools/call", events(data_line(response({{"via", "sse"}}))));
  write_config(home, Json{{"plain", {{"type", "sse"}, {"url", plain.url()}}},
                          {"x-streamable", {{"type", "streamable-http"}, {"url", streamable.url()}}}});
  LogCapture capture;
  auto client = build_mcp_clients(true, http_options(home));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->list_server_names(), (std::vector<std::string>{"plain", "x-streamable"}));
  EXPECT_TRUE(capture.has("MCP服务器 plain 连接成功，工具数量: 2, 资源数量: 1"));

  auto http = client->call_mcp_tool("plain", "echo", Json::object(), {});
  ASSERT_TRUE(http) << http.error().to_string();
  EXPECT_EQ(*http, Json({{"via", "http"}}));
  EXPECT_TRUE(capture.has("HTTP MCP工具调用成功: echo"));
  auto sse = client->call_mcp_tool("x-streamable", "echo", Json::object(), {});
  ASSERT_TRUE(sse) << sse.error().to_string();
  EXPECT_EQ(*sse, Json({{"via", "sse"}}));
  EXPECT_TRUE(capture.has("SSE MCP工具调用成功: echo"));

  plain.reply("tools/call", Reply::text(500, "bad"));
  auto failed = client->call_mcp_tool("plain", "echo", Json::object(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(client->last_error("plain"), "HTTP请求失败 500 Internal Server Error: bad");
  EXPECT_TRUE(capture.has("HTTP MCP工具调用失败: echo - HTTP请求失败 500 Internal Server Error: <3 字节>"));
  // The plain server (type "sse", ordinary name and URL) went through the
  // streamable-HTTP client, which sends the initialized notification.
  EXPECT_EQ(plain.methods()[1], "notifications/initialized");
}

TEST(McpHttpClientSetTest, AStalledServerIsEndedByAnInterrupt) {
  TempHome home;
  ScriptedServer server;
  server.standard();
  Reply stalled = events("");
  stalled.ending = Reply::Ending::StallBeforeHead;
  server.reply("tools/call", stalled);
  write_config(home, Json{{"remote", {{"type", "streamable-http"}, {"url", server.url()}}}});
  McpClientOptions options = http_options(home);
  options.http.request_timeout = std::chrono::seconds(120);
  auto client = build_mcp_clients(true, options);
  ASSERT_NE(client, nullptr);
  const std::size_t before = server.http().request_count();

  std::stop_source stop;
  std::jthread interrupter([&] {
    if (server.http().wait_for_requests(before + 1)) stop.request_stop();
  });
  auto got = client->call_mcp_tool("remote", "echo", Json::object(), stop.get_token());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorCode::Aborted));
  EXPECT_EQ(got.error().to_string(), "请求已取消: tools/call");
  EXPECT_FALSE(client->last_error("remote"));
}

TEST(McpHttpClientSetTest, LogsAboveTraceKeepSessionBodiesAndUrlSecretsOut) {
  TempHome home;
  ScriptedServer server;
  server.standard();
  server.reply("tools/call", events(data_line(response({{"secret_payload", "p-123"}}))));
  const std::string url = "http://user:pw-42@" + server.url().substr(7) + "?key=q-77";
  write_config(home, Json{{"remote", {{"type", "streamable-http"}, {"url", url}}}});
  LogCapture capture;
  auto client = build_mcp_clients(true, http_options(home));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->call_mcp_tool("remote", "echo", Json{{"arg", "a-555"}}, {}));
  EXPECT_TRUE(capture.has("连接到HTTP MCP服务器: remote (" + server.url() + ")"));
  // Failures that quote the reply: the caller gets the body, the log its size.
  server.reply("tools/call", Reply::text(500, "echo b-88"));
  auto status = client->call_mcp_tool("remote", "echo", Json::object(), {});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "HTTP请求失败 500 Internal Server Error: echo b-88");
  server.reply("tools/call", Reply::text(200, "not json b-99"));
  auto unreadable = client->call_mcp_tool("remote", "echo", Json::object(), {});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().to_string().ends_with(" (响应内容: not json b-99)"));
  EXPECT_EQ(client->last_error("remote"), unreadable.error().to_string());
  for (const auto& line : capture.lines()) {
    if (line.level == log::Level::Trace) continue;
    for (const char* secret : {"sess-1", "p-123", "a-555", "pw-42", "q-77", "inputSchema", "b-88", "b-99"}) {
      EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    }
  }
}

}  // namespace
}  // namespace torvik::mcp
