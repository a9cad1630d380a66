#pragma once

// A scripted HTTP or HTTPS server on 127.0.0.1 (ephemeral port) for tests.
//
//   LoopbackServer server;                                  // or {Scheme::Https}
//   server.reply("POST", "/v1/chat", Reply::json(200, R"({"ok":true})"));
//   server.on("GET", "/n", [](const RecordedRequest& r) { return Reply::text(200, r.body); });
//   server.enqueue(Reply::text(500, "later"));              // for any other request, once
//   ... client calls server.url("/v1/chat") ...
//   EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer k");
//
// Each request is logged (before its reply is made) and answered by the
// handler registered for its method and path (query excluded; HEAD falls
// back to the GET handler, whose body is then not sent); requests no
// handler matches take the next queued reply, and get 404 "no scripted reply"
// when the queue is empty. Handlers run on the server's threads, several at
// once when requests overlap; they must not throw.
//
// Replies may wait or stall; every wait ends as soon as the server stops, so
// stop() and the destructor return promptly even while a client hangs on a
// stalled reply. HTTPS servers use a fresh TestPki (see test_pki.h): pass
// pki().ca_file() to the client to trust it, pki().server_spki_sha256() to pin it.
//
// All members are thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_pki.h"

namespace httplib {
class Server;
}

namespace torvik::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent on the request line, query included
  HeaderList headers;  // as received (names sorted case-insensitively; empty values are dropped)
  std::string body;

  // First value of header `name` (any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  enum class Ending {
    Complete,         // the whole reply is sent
    StallBeforeHead,  // nothing is sent until the server stops
    StallAfterBody,   // head and chunks are sent, then the connection hangs until the server stops
    CutAfterBody,     // head and chunks are sent, then the connection is closed mid-body
  };

  int status = 200;
  // Content-Type here gives the body's type (default "text/plain");
  // Content-Length and Transfer-Encoding are set by the server.
  HeaderList headers;
  std::string body;
  // When non-empty the reply is sent with chunked transfer encoding, one
  // piece per write, and `body` is ignored. StallAfterBody and CutAfterBody
  // always send chunked (then `body`, if no chunks, is the one piece).
  std::vector<std::string> chunks;
  // When set, called on the server's thread before chunk `index` is
  // written; it may wait (for another request, say) but should not wait
  // without a limit, since stop() cannot cut it short.
  std::function<void(std::size_t index)> before_chunk;
  // Wait before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  Ending ending = Ending::Complete;

  static Reply text(int status, std::string body);
  static Reply json(int status, std::string body);  // Content-Type: application/json
  static Reply redirect(int status, std::string location);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class LoopbackServer {
 public:
  enum class Scheme { Http, Https };

  // Starts listening at once; throws std::runtime_error when it cannot.
  explicit LoopbackServer(Scheme scheme = Scheme::Http);
  // HTTPS with a server certificate issued for `names` (host-name tests).
  explicit LoopbackServer(const CertNames& names);
  ~LoopbackServer();  // stop()
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  const std::string& base_url() const { return base_url_; }
  // base_url() + path ("/x?y").
  std::string url(std::string_view path) const { return base_url_ + std::string(path); }
  // The certificates of an HTTPS server; throws for an HTTP one.
  const TestPki& pki() const;

  // Answers `method` (upper case, e.g. "GET") on `path` with `handler`,
  // replacing an earlier one for the same pair.
  void on(std::string method, std::string path, Handler handler);
  // Answers `method` on `path` with `reply`, every time.
  void reply(std::string method, std::string path, Reply reply);
  // Queues a reply for the next request that no handler matches.
  void enqueue(Reply reply);

  // Requests received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `count` requests have arrived or `limit` passed;
  // true when they have (for ordering a test's steps, not for timing).
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Ends every wait and stall, stops listening and joins the server's
  // threads. Idempotent.
  void stop();

 private:
  void start();
  Reply answer(const RecordedRequest& request);
  // Waits until the server stops or `limit` passes; true when stopping.
  bool wait_stopping(std::optional<std::chrono::milliseconds> limit);

  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string base_url_;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;  // signalled on each request and at stop
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::vector<Reply> queue_;
  std::size_t queue_next_ = 0;
  std::vector<RecordedRequest> log_;
};

// A loopback port with nothing listening on it: bound, read and released at
// once, so a connection to it is refused.
int closed_loopback_port();

}  // namespace torvik::testing
