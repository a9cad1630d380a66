#pragma once

// A scripted OpenAI-compatible chat service on 127.0.0.1 for tests and for
// end-to-end runs of the real program (see fake_chat_server_main.cpp).
//
//   FakeChatServer fake;                        // ephemeral port, paths under /v1
//   fake.push_chat(FakeAnswer::text(503, "busy"));
//   fake.push_chat(FakeAnswer::chat_reply("hello"));
//   ... client uses fake.base_url() ("http://127.0.0.1:<port>/v1") ...
//
// POST <prefix>/chat/completions takes the next answer of the chat queue,
// POST <prefix>/embeddings the next of the embeddings queue; the last answer
// of a queue repeats for every later request. A chat request that real
// services refuse, one in which an assistant message's tool call has no tool
// message answering it before the next message of another kind, is answered
// 400 with the refusal OpenAI's service gives, and takes no scripted answer.
// In strict mode the server refuses, as OpenAI's service does, every request
// that breaks its rules on tool messages: also a tool message that does not
// answer a call of the assistant message before it (or has no id, or answers
// a call twice) and an empty "tool_calls" list. An empty queue answers 500, any
// other path 404. Every request is recorded before it is answered. Stalls end
// as soon as the server stops, so stop() returns promptly. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback_server.h"
#include "utils/result.h"

namespace httplib {
class Server;
}

namespace torvik::testing {

struct FakeAnswer {
  enum class Ending {
    Complete,         // the whole answer is sent
    StallBeforeHead,  // nothing is sent until the server stops
    StallAfterBody,   // head and pieces are sent, then the connection hangs
    CutAfterBody,     // head and pieces are sent, then the connection is closed mid-body
  };

  int status = 200;
  std::string content_type = "application/json";
  HeaderList headers;  // further headers
  // Sent whole with a Content-Length, unless `pieces` is non-empty or the
  // ending is not Complete: then it is sent with chunked encoding, one write
  // per piece (the body as the only piece when there are none).
  std::string body;
  std::vector<std::string> pieces;
  std::chrono::milliseconds piece_gap{0};  // pause between two pieces
  std::chrono::milliseconds delay{0};      // pause before the answer
  Ending ending = Ending::Complete;
  // When set, the answer is a chat reply (as chat_reply) whose content is
  // this text followed by the text of the request's newest user message.
  std::optional<std::string> echo_prefix;
  // Nothing is sent until FakeChatServer::release_held() lets the answer go
  // (a stop ends the wait with 503).
  bool held = false;

  static FakeAnswer json(int status, std::string body);
  static FakeAnswer text(int status, std::string body);
  // 200 with a chat reply whose first choice holds `content` (finish "stop").
  static FakeAnswer chat_reply(std::string_view content);
  // 200 "text/event-stream": one event "data: <d>" per entry, each line and
  // event ended by `eol`.
  static FakeAnswer sse(const std::vector<std::string>& data, std::string_view eol = "\n");
  // A streamed reply (events, then "[DONE]") in which the model answers
  // `content`, or calls `tool` with `arguments` (a JSON text).
  static FakeAnswer streamed_text(std::string_view content);
  static FakeAnswer streamed_tool_call(std::string_view tool, std::string_view arguments);
  // 200 with an embeddings reply holding one vector.
  static FakeAnswer embedding(const std::vector<double>& vector);
  static FakeAnswer stall();  // never answers
  // A chat reply echoing the newest user message after `prefix`.
  static FakeAnswer echo(std::string prefix);

  // Cuts the body into pieces of `size` bytes (the last may be shorter).
  FakeAnswer& split_every(std::size_t size);
  // Cuts the body at the given byte offsets (ascending, within the body).
  FakeAnswer& split_at(const std::vector<std::size_t>& offsets);
  // Keeps the answer back until released (see `held`).
  FakeAnswer& hold();
};

struct FakeScript {
  std::vector<FakeAnswer> chat;
  std::vector<FakeAnswer> embeddings;
  bool strict = false;  // refuse chat requests as OpenAI's service does
};

// Reads a script:
//   {"chat": [answer...], "embeddings": [answer...], "strict": bool}
// where an answer is an object with any of
//   "status" (int), "content_type", "headers" ({name: value}),
//   "body" (text) | "json" (any value, written compactly) |
//   "reply" (text: a chat reply) | "echo" (text: FakeAnswer::echo) | "embedding" ([numbers]) |
//   "sse" ([data texts or JSON values]) with "eol" ("\n", "\r\n" or "\r"),
//   "pieces" ([texts], replacing the body) | "piece_size" (int) | "split_at" ([ints]),
//   "piece_gap_ms", "delay_ms" (ints),
//   "ending" ("complete", "stall_before_head", "stall_after_body", "cut_after_body").
// Unknown keys are refused.
Result<FakeScript> parse_fake_script(std::string_view text);

// The refusal (400 with an OpenAI-style error object) a chat service gives
// the chat request `body` when it breaks the service's rules on tool
// messages; nullopt when it takes it (and for a body that is not a chat
// request). Always refused: an assistant message's tool call that no tool
// message answers before the next message of another kind. Refused when
// `strict`, as OpenAI's service refuses them: a tool message that does not
// answer a call of the assistant message before it (no such message, an id
// missing or not among its calls, a call answered twice), and an empty
// "tool_calls" list.
std::optional<FakeAnswer> tool_message_refusal(const std::string& body, bool strict);

// The first of `requests` that a strict service refuses, as its body
// followed by the refusal; nullopt when it takes them all.
std::optional<std::string> first_refused_request(const std::vector<RecordedRequest>& requests);

class FakeChatServer {
 public:
  // Listens on 127.0.0.1:`port` (0: an ephemeral port). Throws
  // std::runtime_error when it cannot.
  explicit FakeChatServer(FakeScript script = {}, int port = 0, std::string path_prefix = "/v1");
  ~FakeChatServer();  // stop()
  FakeChatServer(const FakeChatServer&) = delete;
  FakeChatServer& operator=(const FakeChatServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the path prefix.
  const std::string& base_url() const { return base_url_; }

  // Strict mode on or off (off unless the script sets it).
  void set_strict(bool strict);
  void push_chat(FakeAnswer answer);
  void push_embeddings(FakeAnswer answer);

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests arrived or `limit` passed.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Lets one held answer go: the one held longest, or the next to be held.
  void release_held();

  // Blocks until stop() is called on another thread.
  void wait() const;

  // Ends every stall, stops listening and joins the server's threads.
  // Idempotent.
  void stop();

 private:
  struct Queue {
    std::vector<FakeAnswer> answers;
    std::size_t next = 0;
  };
  FakeAnswer take(Queue& queue);
  bool wait_stopping(std::optional<std::chrono::milliseconds> limit) const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string prefix_;
  std::string base_url_;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool strict_ = false;
  std::size_t releases_ = 0;
  Queue chat_;
  Queue embeddings_;
  std::vector<RecordedRequest> log_;
};

}  // namespace torvik::testing
