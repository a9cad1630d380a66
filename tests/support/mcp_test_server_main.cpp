// mcp_test_server: a small MCP server on standard streams for the MCP client
// tests and benchmarks. One JSON-RPC message per line in and out.
//
//   mcp_test_server [mode]
//
// Modes:
//   normal         handshake, tools and one resource; answers every request
//   slow           as normal, but waits 200 ms before each tools/call reply
//   reorder        holds the reply to a tools/call until the next one
//                  arrives, then answers the later call first
//   log-lines      prints a plain text line on standard output before every
//                  reply
//   stderr-flood   writes 8 MiB to standard error before each reply
//   bad-utf8       answers tools/call with a line that is not UTF-8, then
//                  keeps reading
//   deep-reply     answers tools/call with a reply nested 200 levels deep
//                  (valid JSON, its id after the result), then keeps reading
//   cut-reply      answers tools/call with a line that breaks after its id,
//                  before any result, then keeps reading
//   early-exit     exits at once, before reading anything
//   server-request answers tools/call only after sending its own request
//                  (with the call's id) and a "ping", and reports the
//                  client's answers to them in the result
//   no-description lists a tool without "description"
//   list-fallback  answers "tools/list" with an error and "list_tools" with
//                  the tools
//   mixed-tools    lists two valid tools and one without "name"
//   empty-tools    lists no tools; announces no resources
//   no-tool-list   answers every tool-list method with an error
//   bad-resources  answers "resources/list" with a malformed list
//   mute           reads everything and answers nothing
//   ping-flood     on tools/call stops reading its input, sends 200,000
//                  "ping" requests and then waits to be killed
//   ping-answers   on tools/call sends 5,000 "ping" requests, only then
//                  reads their answers, and replies with how many came
//                  whole and in order
//   notify-flood   on tools/call sends 50,000 notifications, then replies
//   endless-line   on tools/call starts a reply line that never ends
//   batch-reply    answers tools/call inside a JSON array (a batch)
//
// Tools: "echo" returns its arguments as text; "fail" returns "isError":
// true; "large" returns a text of arguments.bytes bytes (in arguments.items
// content items, one by default; with
// arguments.stale_lines, first that many replies of that size under ids
// no request waits for, then a reply of 2 bytes; with arguments.cut_after,
// the server kills itself after that many bytes of the reply); "hang" never
// answers; "env" returns the value of the variable arguments.name;
// "null-result" answers with a null result.
//
// When MCP_TEST_SERVER_LOG names a file, every line received is appended to
// it.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

std::string g_mode = "normal";

void send(const Json& message) { std::cout << message.dump() << '\n' << std::flush; }

void send_raw(const std::string& line) { std::cout << line << '\n' << std::flush; }

std::optional<std::string> read_line() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  if (const char* log = std::getenv("MCP_TEST_SERVER_LOG")) {
    std::ofstream(log, std::ios::app) << line << '\n';
  }
  return line;
}

Json tool(const std::string& name, const std::string& description) {
  return Json{{"name", name},
              {"description", description},
              {"inputSchema", {{"type", "object"}, {"properties", Json::object()}}}};
}

Json tool_list() {
  Json tools = Json::array({tool("echo", "returns its arguments"), tool("fail", "reports a failed run"),
                            tool("large", "returns a long text"), tool("hang", "never answers"),
                            tool("env", "reads a variable"), tool("null-result", "answers null")});
  if (g_mode == "no-description") tools.push_back(Json{{"name", "bare"}, {"inputSchema", Json::object()}});
  if (g_mode == "mixed-tools") {
    return Json::array({tool("first", "one"),
                        Json{{"description", "no name"}, {"inputSchema", Json::object()}},
                        tool("second", "two")});
  }
  if (g_mode == "empty-tools") return Json::array();
  return tools;
}

Json text_result(const std::string& text, bool is_error = false) {
  Json result = {{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
  if (is_error) result["isError"] = true;
  return result;
}

void before_reply() {
  if (g_mode == "log-lines") send_raw("server log: working on it");
  if (g_mode == "stderr-flood") {
    const std::string block(64 * 1024, 'e');
    for (int i = 0; i < 128; ++i) std::cerr << block;
    std::cerr << std::flush;
  }
}

void reply(const Json& id, Json result) {
  before_reply();
  send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void reply_error(const Json& id, int code, const std::string& message) {
  before_reply();
  send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

// The answer to a tools/call; nullopt for a call that is never answered.
std::optional<Json> call_result(const Json& request) {
  const Json& params = request.value("params", Json::object());
  const std::string name = params.value("name", "");
  const Json arguments = params.value("arguments", Json::object());
  if (name == "echo") return text_result(arguments.dump());
  if (name == "fail") return text_result("磁盘已满", true);
  if (name == "hang") return std::nullopt;
  if (name == "env") {
    const char* value = std::getenv(arguments.value("name", "").c_str());
    return text_result(value != nullptr ? value : "<unset>");
  }
  if (name == "null-result") return Json(nullptr);
  return std::nullopt;
}

void answer_call(const Json& request) {
  if (g_mode == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (g_mode == "bad-utf8") {
    send_raw("{\"jsonrpc\":\"2.0\",\"id\":" + request["id"].dump() + ",\"result\":\"\xff\xfe\"}");
    return;
  }
  if (g_mode == "deep-reply") {
    send_raw(R"({"jsonrpc":"2.0","result":)" + std::string(200, '[') + std::string(200, ']') + R"(,"id":)" +
             request["id"].dump() + "}");
    return;
  }
  if (g_mode == "cut-reply") {
    send_raw(R"({"id":)" + request["id"].dump() + R"(,"jsonrpc":"2.0" "result":{}})");
    return;
  }
  if (g_mode == "ping-flood") {
    for (int i = 0; i < 200000; ++i)
      send_raw(R"({"jsonrpc":"2.0","id":"p)" + std::to_string(i) + R"(","method":"ping"})");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (g_mode == "ping-answers") {
    constexpr int kPings = 5000;
    for (int i = 0; i < kPings; ++i)
      send_raw(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})");
    int in_order = 0;
    for (int i = 0; i < kPings; ++i) {
      auto line = read_line();
      if (!line) return;
      Json answer = Json::parse(*line, nullptr, false);
      if (!answer.is_discarded() && answer.value("id", -1) == i && answer.contains("result")) ++in_order;
    }
    reply(request["id"], text_result(std::to_string(in_order)));
    return;
  }
  if (g_mode == "notify-flood") {
    for (int i = 0; i < 50000; ++i) {
      send_raw(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":)" +
               std::to_string(i) + "}}");
    }
  }
  if (g_mode == "endless-line") {
    std::cout << R"({"jsonrpc":"2.0","id":)" << request["id"].dump()
              << R"(,"result":{"content":[{"type":"text","text":")";
    const std::string block(1 << 20, 'x');
    while (std::cout.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
    std::exit(0);
  }
  if (g_mode == "batch-reply") {
    send(Json::array({Json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", text_result("batched")}}}));
    return;
  }
  if (g_mode == "server-request") {
    send(Json{
        {"jsonrpc", "2.0"}, {"id", request["id"]}, {"method", "sampling/createMessage"}, {"params", {}}});
    send(Json{{"jsonrpc", "2.0"}, {"id", "ping-1"}, {"method", "ping"}});
    Json answers = Json::array();
    while (answers.size() < 2) {
      auto line = read_line();
      if (!line) return;
      answers.push_back(Json::parse(*line));
    }
    reply(request["id"], text_result(answers.dump()));
    return;
  }
  const Json& params = request.value("params", Json::object());
  if (params.value("name", "") == "large") {
    // Written directly, from a buffer kept for the next call: a long line
    // is the point, not how fast this program writes JSON or gets memory.
    const Json arguments = params.value("arguments", Json::object());
    const auto bytes = arguments.value("bytes", std::size_t{0});
    static std::string line;
    // With arguments.items, the text is cut into that many content items.
    const auto items = std::max<std::size_t>(arguments.value("items", std::size_t{1}), 1);
    const auto cut_after = arguments.value("cut_after", std::size_t{0});
    auto write_reply = [&](const std::string& id, std::size_t size) {
      line.clear();
      line += R"({"jsonrpc":"2.0","id":)";
      line += id;
      line += R"(,"result":{"content":[)";
      for (std::size_t item = 0; item < items; ++item) {
        if (item > 0) line += ',';
        line += R"({"type":"text","text":")";
        line.append(size / items + (item < size % items ? 1 : 0), 'x');
        line += "\"}";
      }
      line += "]}}\n";
      if (cut_after > 0 && cut_after < line.size()) {
        // Killed half-way through the line.
        std::cout.write(line.data(), static_cast<std::streamsize>(cut_after));
        std::cout.flush();
        std::raise(SIGKILL);
      }
      std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
      std::cout.flush();
    };
    // Replies under ids no request waits for, to be passed over.
    const auto stale = arguments.value("stale_lines", 0);
    for (int i = 0; i < stale; ++i) write_reply(std::to_string(1000000 + i), bytes);
    write_reply(request["id"].dump(), stale > 0 ? 2 : bytes);
    return;
  }
  auto result = call_result(request);
  if (!result) return;
  if (result->is_null()) {
    send(Json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", nullptr}});
    return;
  }
  reply(request["id"], std::move(*result));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_mode = argv[1];
  if (g_mode == "early-exit") return 3;
  std::ios::sync_with_stdio(false);

  std::vector<Json> held_calls;
  while (auto line = read_line()) {
    Json message = Json::parse(*line, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("method")) continue;
    const std::string method = message["method"];
    if (!message.contains("id") || g_mode == "mute") continue;  // notifications, or a mute server
    const Json& id = message["id"];
    if (method == "initialize") {
      Json capabilities = {{"tools", Json::object()}};
      if (g_mode != "empty-tools") capabilities["resources"] = Json::object();
      reply(id, Json{{"protocolVersion", "2024-11-05"},
                     {"capabilities", capabilities},
                     {"serverInfo", {{"name", "mcp-test-server"}, {"version", "1.0"}}}});
    } else if (method == "tools/list" && (g_mode == "list-fallback" || g_mode == "no-tool-list")) {
      reply_error(id, -32601, "Method not found");
    } else if (method == "tools/list" || (method == "list_tools" && g_mode == "list-fallback")) {
      reply(id, Json{{"tools", tool_list()}});
    } else if (method == "resources/list" && g_mode == "bad-resources") {
      reply(id, Json{{"resources", Json::object()}});
    } else if (method == "resources/list") {
      reply(id, Json{{"resources",
                      Json::array({Json{
                          {"uri", "file:///notes.txt"}, {"name", "notes"}, {"mimeType", "text/plain"}}})}});
    } else if (method == "tools/call" && g_mode == "reorder") {
      held_calls.push_back(message);
      if (held_calls.size() == 2) {
        answer_call(held_calls[1]);
        answer_call(held_calls[0]);
        held_calls.clear();
      }
    } else if (method == "tools/call") {
      answer_call(message);
    } else {
      reply_error(id, -32601, "Method not found");
    }
  }
  return 0;
}
