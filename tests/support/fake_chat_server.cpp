#include "support/fake_chat_server.h"

#include <algorithm>
#include <stdexcept>

#include <httplib.h>

#include "utils/json.h"

namespace torvik::testing {

FakeAnswer FakeAnswer::json(int status, std::string body) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

FakeAnswer FakeAnswer::text(int status, std::string body) {
  FakeAnswer a = json(status, std::move(body));
  a.content_type = "text/plain";
  return a;
}

FakeAnswer FakeAnswer::chat_reply(std::string_view content) {
  nlohmann::json reply = {
      {"id", "fake-1"},
      {"object", "chat.completion"},
      {"choices",
       {{{"index", 0},
         {"message", {{"role", "assistant"}, {"content", content}}},
         {"finish_reason", "stop"}}}},
  };
  return json(200, json::dump(reply));
}

FakeAnswer FakeAnswer::sse(const std::vector<std::string>& data, std::string_view eol) {
  std::string body;
  for (const auto& d : data) {
    body += "data: ";
    body += d;
    body += eol;
    body += eol;
  }
  FakeAnswer a = json(200, std::move(body));
  a.content_type = "text/event-stream";
  return a;
}

FakeAnswer FakeAnswer::streamed_text(std::string_view content) {
  return sse({json::dump(nlohmann::json{{"choices", {{{"delta", {{"content", content}}}}}}}), "[DONE]"});
}

FakeAnswer FakeAnswer::streamed_tool_call(std::string_view tool, std::string_view arguments) {
  const nlohmann::json call = {{"index", 0},
                               {"id", "call_1"},
                               {"type", "function"},
                               {"function", {{"name", tool}, {"arguments", arguments}}}};
  return sse({json::dump(nlohmann::json{{"choices", {{{"delta", {{"tool_calls", {call}}}}}}}}),
              json::dump(nlohmann::json{
                  {"choices", {{{"delta", nlohmann::json::object()}, {"finish_reason", "tool_calls"}}}}}),
              "[DONE]"});
}

FakeAnswer FakeAnswer::embedding(const std::vector<double>& vector) {
  nlohmann::json reply = {{"object", "list"},
                          {"data", {{{"object", "embedding"}, {"index", 0}, {"embedding", vector}}}},
                          {"model", "fake"}};
  return json(200, json::dump(reply));
}

FakeAnswer FakeAnswer::stall() {
  FakeAnswer a;
  a.ending = Ending::StallBeforeHead;
  return a;
}

FakeAnswer FakeAnswer::echo(std::string prefix) {
  FakeAnswer a;
  a.echo_prefix = std::move(prefix);
  return a;
}

FakeAnswer& FakeAnswer::split_every(std::size_t size) {
  pieces.clear();
  if (size == 0) size = body.size();
  for (std::size_t i = 0; i < body.size(); i += size) pieces.push_back(body.substr(i, size));
  return *this;
}

FakeAnswer& FakeAnswer::split_at(const std::vector<std::size_t>& offsets) {
  pieces.clear();
  std::size_t from = 0;
  for (std::size_t at : offsets) {
    at = std::min(at, body.size());
    if (at > from) pieces.push_back(body.substr(from, at - from));
    from = std::max(from, at);
  }
  if (from < body.size()) pieces.push_back(body.substr(from));
  return *this;
}

FakeAnswer& FakeAnswer::hold() {
  held = true;
  return *this;
}

// ---------------------------------------------------------------------------

namespace {

using json::Json;

Result<FakeAnswer> parse_answer(const Json& v) {
  if (!v.is_object()) return fail("an answer must be an object");
  static const std::vector<std::string> known = {
      "status", "content_type", "headers",    "body",     "json",         "reply",    "embedding", "sse",
      "eol",    "pieces",       "piece_size", "split_at", "piece_gap_ms", "delay_ms", "ending",    "echo"};
  for (const auto& [key, _] : v.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) return failf("unknown key \"{}\"", key);
  }
  FakeAnswer a;
  try {
    if (v.contains("reply")) a = FakeAnswer::chat_reply(v.at("reply").get<std::string>());
    if (v.contains("echo")) a = FakeAnswer::echo(v.at("echo").get<std::string>());
    if (v.contains("embedding")) a = FakeAnswer::embedding(v.at("embedding").get<std::vector<double>>());
    if (v.contains("json")) a.body = json::dump(v.at("json"));
    if (v.contains("body")) a.body = v.at("body").get<std::string>();
    if (v.contains("sse")) {
      std::vector<std::string> data;
      for (const Json& d : v.at("sse")) data.push_back(d.is_string() ? d.get<std::string>() : json::dump(d));
      a = FakeAnswer::sse(data, v.contains("eol") ? v.at("eol").get<std::string>() : std::string("\n"));
    }
    if (v.contains("status")) a.status = v.at("status").get<int>();
    if (v.contains("content_type")) a.content_type = v.at("content_type").get<std::string>();
    if (v.contains("headers")) {
      for (const auto& [name, value] : v.at("headers").items())
        a.headers.emplace_back(name, value.get<std::string>());
    }
    if (v.contains("pieces")) a.pieces = v.at("pieces").get<std::vector<std::string>>();
    if (v.contains("piece_size")) a.split_every(v.at("piece_size").get<std::size_t>());
    if (v.contains("split_at")) a.split_at(v.at("split_at").get<std::vector<std::size_t>>());
    if (v.contains("piece_gap_ms")) a.piece_gap = std::chrono::milliseconds(v.at("piece_gap_ms").get<int>());
    if (v.contains("delay_ms")) a.delay = std::chrono::milliseconds(v.at("delay_ms").get<int>());
    if (v.contains("ending")) {
      auto e = v.at("ending").get<std::string>();
      if (e == "complete") {
        a.ending = FakeAnswer::Ending::Complete;
      } else if (e == "stall_before_head") {
        a.ending = FakeAnswer::Ending::StallBeforeHead;
      } else if (e == "stall_after_body") {
        a.ending = FakeAnswer::Ending::StallAfterBody;
      } else if (e == "cut_after_body") {
        a.ending = FakeAnswer::Ending::CutAfterBody;
      } else {
        return failf("unknown ending \"{}\"", e);
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return failf("bad answer: {}", e.what());
  }
  return a;
}

// The text of the newest user message of a chat request (its text parts
// joined when the content is a list of parts); empty when there is none.
std::string newest_user_text(const std::string& body) {
  Json request = Json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("messages") || !request["messages"].is_array()) return {};
  const Json& messages = request["messages"];
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object() || it->value("role", "") != "user" || !it->contains("content")) continue;
    const Json& content = it->at("content");
    if (content.is_string()) return content.get<std::string>();
    std::string text;
    if (content.is_array()) {
      for (const Json& part : content) {
        if (part.is_object() && part.contains("text") && part["text"].is_string()) text += part["text"];
      }
    }
    return text;
  }
  return {};
}

// A 400 answer with an OpenAI-style error object.
FakeAnswer invalid_request(std::string message, std::string_view param,
                           std::optional<std::string> code = {}) {
  const Json error = {{"error",
                       {{"message", std::move(message)},
                        {"type", "invalid_request_error"},
                        {"param", param},
                        {"code", code ? Json(*code) : Json(nullptr)}}}};
  return FakeAnswer::json(400, json::dump(error));
}

}  // namespace

std::optional<FakeAnswer> tool_message_refusal(const std::string& body, bool strict) {
  Json request = Json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("messages") || !request["messages"].is_array()) return {};
  std::vector<std::string> open;  // the calls of the newest assistant message not yet answered
  std::vector<std::string> answered;
  bool after_calls = false;  // the messages since the last other kind are that message and tool messages
  std::vector<std::string> unanswered;
  const Json& messages = request["messages"];
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Json& message = messages[i];
    if (!message.is_object()) continue;
    const std::string role = message.value("role", "");
    const std::string where = fmt::format("messages.[{}]", i);
    if (role == "tool") {
      const auto id = message.find("tool_call_id");
      const bool has_id = id != message.end() && id->is_string();
      if (strict && !has_id) {
        return invalid_request(
            "Missing parameter 'tool_call_id': messages with role 'tool' must have a 'tool_call_id'.",
            where + ".tool_call_id", "missing_required_parameter");
      }
      const std::string text = has_id ? id->get<std::string>() : std::string();
      auto it = std::find(open.begin(), open.end(), text);
      if (strict && (!after_calls || (it == open.end() &&
                                      std::find(answered.begin(), answered.end(), text) == answered.end()))) {
        return invalid_request(
            "Invalid parameter: messages with role 'tool' must be a response to a preceeding message with "
            "'tool_calls'.",
            where + ".role");
      }
      if (strict && it == open.end()) {
        return invalid_request("Duplicate response to tool_call_id '" + text + "'.", where + ".tool_call_id");
      }
      if (it != open.end()) {
        answered.push_back(*it);
        open.erase(it);
      }
      continue;
    }
    unanswered.insert(unanswered.end(), open.begin(), open.end());
    open.clear();
    answered.clear();
    after_calls = false;
    const auto calls = message.find("tool_calls");
    if (role != "assistant" || calls == message.end() || calls->is_null()) continue;
    if (strict && calls->is_array() && calls->empty()) {
      return invalid_request(
          fmt::format("Invalid '{}.tool_calls': empty array. Expected an array with minimum "
                      "length 1, but got an empty array instead.",
                      where),
          where + ".tool_calls", "empty_array");
    }
    if (!calls->is_array()) continue;
    after_calls = true;
    for (const Json& call : *calls) {
      if (call.is_object() && call.contains("id") && call["id"].is_string()) open.push_back(call["id"]);
    }
  }
  unanswered.insert(unanswered.end(), open.begin(), open.end());
  if (unanswered.empty()) return {};
  std::string ids;
  for (const auto& id : unanswered) ids += (ids.empty() ? "" : ", ") + id;
  return invalid_request(
      "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
      "'tool_call_id'. The following tool_call_ids did not have response messages: " +
          ids,
      "messages");
}

std::optional<std::string> first_refused_request(const std::vector<RecordedRequest>& requests) {
  for (const auto& request : requests) {
    if (auto refusal = tool_message_refusal(request.body, true)) return request.body + "\n" + refusal->body;
  }
  return std::nullopt;
}

namespace {

Result<std::vector<FakeAnswer>> parse_answers(const Json& root, const char* key) {
  std::vector<FakeAnswer> out;
  auto it = root.find(key);
  if (it == root.end()) return out;
  if (!it->is_array()) return failf("\"{}\" must be an array", key);
  for (const Json& v : *it) {
    auto a = parse_answer(v);
    if (!a) return std::unexpected(a.error().context(fmt::format("{}[{}]", key, out.size())));
    out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace

Result<FakeScript> parse_fake_script(std::string_view text) {
  auto root = json::parse_strict(text);
  if (!root) return std::unexpected(root.error());
  if (!root->is_object()) return fail("a script must be an object");
  for (const auto& [key, _] : root->items()) {
    if (key != "chat" && key != "embeddings" && key != "strict") return failf("unknown key \"{}\"", key);
  }
  FakeScript script;
  auto chat = parse_answers(*root, "chat");
  if (!chat) return std::unexpected(chat.error());
  auto embeddings = parse_answers(*root, "embeddings");
  if (!embeddings) return std::unexpected(embeddings.error());
  script.chat = std::move(*chat);
  script.embeddings = std::move(*embeddings);
  if (auto strict = root->find("strict"); strict != root->end()) {
    if (!strict->is_boolean()) return fail("\"strict\" must be a boolean");
    script.strict = strict->get<bool>();
  }
  return script;
}

// ---------------------------------------------------------------------------

FakeChatServer::FakeChatServer(FakeScript script, int port, std::string path_prefix)
    : server_(std::make_unique<httplib::Server>()), prefix_(std::move(path_prefix)) {
  chat_.answers = std::move(script.chat);
  embeddings_.answers = std::move(script.embeddings);
  strict_ = script.strict;
  if (!server_->is_valid()) throw std::runtime_error("fake chat server: invalid set-up");
  server_->set_keep_alive_timeout(1);
  server_->set_tcp_nodelay(true);

  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.path = req.path;
    recorded.target = req.target;
    for (const auto& [k, v] : req.headers) {
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") {
        recorded.headers.emplace_back(k, v);
      }
    }
    recorded.body = req.body;

    FakeAnswer answer;
    {
      std::lock_guard lock(mutex_);
      log_.push_back(recorded);
      cv_.notify_all();
      if (req.path == prefix_ + "/chat/completions") {
        // Refused as real services refuse it; the scripted answer waits for
        // the next request.
        auto refusal = tool_message_refusal(req.body, strict_);
        answer = refusal ? std::move(*refusal) : take(chat_);
      } else if (req.path == prefix_ + "/embeddings") {
        answer = take(embeddings_);
      } else {
        answer = FakeAnswer::text(404, "fake chat server: unknown path " + req.path);
      }
    }

    if (answer.echo_prefix) {
      FakeAnswer echoed = FakeAnswer::chat_reply(*answer.echo_prefix + newest_user_text(req.body));
      answer.body = std::move(echoed.body);
      answer.content_type = echoed.content_type;
    }
    if (answer.held) {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || releases_ > 0; });
      if (stopping_) {
        res.status = 503;
        return;
      }
      --releases_;
    }
    if (answer.delay.count() > 0 && wait_stopping(answer.delay))
      answer.ending = FakeAnswer::Ending::StallBeforeHead;
    if (answer.ending == FakeAnswer::Ending::StallBeforeHead) {
      wait_stopping(std::nullopt);
      res.status = 503;
      return;
    }
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.headers.emplace(k, v);
    if (answer.pieces.empty() && answer.ending == FakeAnswer::Ending::Complete) {
      res.set_content(answer.body, answer.content_type);
      return;
    }
    std::vector<std::string> pieces = std::move(answer.pieces);
    if (pieces.empty()) pieces.push_back(std::move(answer.body));
    res.set_chunked_content_provider(answer.content_type,
                                     [this, pieces = std::move(pieces), gap = answer.piece_gap,
                                      ending = answer.ending](std::size_t, httplib::DataSink& sink) {
                                       bool first = true;
                                       for (const auto& piece : pieces) {
                                         if (piece.empty()) continue;  // an empty chunk would end the body
                                         if (!first && gap.count() > 0 && wait_stopping(gap)) return false;
                                         first = false;
                                         if (!sink.write(piece.data(), piece.size())) return false;
                                       }
                                       if (ending == FakeAnswer::Ending::StallAfterBody) {
                                         wait_stopping(std::nullopt);
                                         return false;
                                       }
                                       if (ending == FakeAnswer::Ending::CutAfterBody) return false;
                                       sink.done();
                                       return true;
                                     });
  });

  port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                    : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (port_ <= 0) throw std::runtime_error("fake chat server: cannot bind 127.0.0.1:" + std::to_string(port));
  base_url_ = "http://127.0.0.1:" + std::to_string(port_) + prefix_;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeChatServer::~FakeChatServer() { stop(); }

FakeAnswer FakeChatServer::take(Queue& queue) {
  if (queue.answers.empty()) return FakeAnswer::text(500, "fake chat server: no scripted answer");
  FakeAnswer a = queue.answers[std::min(queue.next, queue.answers.size() - 1)];
  if (queue.next < queue.answers.size()) ++queue.next;
  return a;
}

void FakeChatServer::release_held() {
  {
    std::lock_guard lock(mutex_);
    ++releases_;
  }
  cv_.notify_all();
}

void FakeChatServer::set_strict(bool strict) {
  std::lock_guard lock(mutex_);
  strict_ = strict;
}

void FakeChatServer::push_chat(FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  chat_.answers.push_back(std::move(answer));
}

void FakeChatServer::push_embeddings(FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  embeddings_.answers.push_back(std::move(answer));
}

std::vector<RecordedRequest> FakeChatServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

bool FakeChatServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return log_.size() >= count; });
}

bool FakeChatServer::wait_stopping(std::optional<std::chrono::milliseconds> limit) const {
  std::unique_lock lock(mutex_);
  if (!limit) {
    cv_.wait(lock, [&] { return stopping_; });
    return true;
  }
  return cv_.wait_for(lock, *limit, [&] { return stopping_; });
}

void FakeChatServer::wait() const { wait_stopping(std::nullopt); }

void FakeChatServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace torvik::testing
