#include "support/loopback_server.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <httplib.h>

namespace torvik::testing {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Pseudo-headers cpp-httplib adds to every request it receives.
bool is_added_by_httplib(std::string_view name) {
  return iequals(name, "REMOTE_ADDR") || iequals(name, "REMOTE_PORT") || iequals(name, "LOCAL_ADDR") ||
         iequals(name, "LOCAL_PORT");
}

bool is_framing_header(std::string_view name) {
  return iequals(name, "Content-Type") || iequals(name, "Content-Length") ||
         iequals(name, "Transfer-Encoding");
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

namespace {

Reply typed_reply(int status, std::string body, const char* content_type) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", content_type}};
  r.body = std::move(body);
  return r;
}

}  // namespace

Reply Reply::text(int status, std::string body) { return typed_reply(status, std::move(body), "text/plain"); }

Reply Reply::json(int status, std::string body) {
  return typed_reply(status, std::move(body), "application/json");
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

LoopbackServer::LoopbackServer(Scheme scheme) {
  if (scheme == Scheme::Https) pki_ = std::make_unique<TestPki>();
  start();
}

LoopbackServer::LoopbackServer(const CertNames& names) {
  pki_ = std::make_unique<TestPki>(names);
  start();
}

LoopbackServer::~LoopbackServer() { stop(); }

const TestPki& LoopbackServer::pki() const {
  if (!pki_) throw std::logic_error("LoopbackServer::pki() on an HTTP server");
  return *pki_;
}

void LoopbackServer::start() {
  if (pki_) {
    server_ = std::make_unique<httplib::SSLServer>(pki_->cert_file().c_str(), pki_->key_file().c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("loopback server: invalid set-up");
  // Idle keep-alive connections are dropped quickly so stop() never waits long.
  server_->set_keep_alive_timeout(1);

  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.path = req.path;
    recorded.target = req.target;
    for (const auto& [k, v] : req.headers) {
      if (!is_added_by_httplib(k)) recorded.headers.emplace_back(k, v);
    }
    recorded.body = req.body;

    Reply reply = answer(recorded);
    if (reply.delay.count() > 0) wait_stopping(reply.delay);
    if (reply.ending == Reply::Ending::StallBeforeHead) {
      wait_stopping(std::nullopt);
      res.status = 503;
      return;
    }

    res.status = reply.status;
    std::string content_type = "text/plain";
    for (const auto& [k, v] : reply.headers) {
      if (iequals(k, "Content-Type")) {
        content_type = v;
      } else if (!is_framing_header(k)) {
        res.headers.emplace(k, v);
      }
    }

    if (reply.chunks.empty() && reply.ending == Reply::Ending::Complete) {
      res.set_content(reply.body, content_type);
      return;
    }
    std::vector<std::string> chunks = std::move(reply.chunks);
    if (chunks.empty()) chunks.push_back(std::move(reply.body));
    Reply::Ending ending = reply.ending;
    res.set_chunked_content_provider(
        content_type, [this, chunks = std::move(chunks), ending, before = std::move(reply.before_chunk)](
                          std::size_t, httplib::DataSink& sink) {
          for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (before) before(i);
            const std::string& piece = chunks[i];
            if (piece.empty()) continue;  // an empty chunk would end the body
            if (!sink.write(piece.data(), piece.size())) return false;
          }
          switch (ending) {
            case Reply::Ending::StallAfterBody:
              wait_stopping(std::nullopt);
              return false;
            case Reply::Ending::CutAfterBody:
              return false;
            default:
              sink.done();
              return true;
          }
        });
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Patch(".*", handle);
  server_->Delete(".*", handle);
  server_->Options(".*", handle);

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("loopback server: cannot bind 127.0.0.1");
  base_url_ = std::string(pki_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Reply LoopbackServer::answer(const RecordedRequest& request) {
  std::unique_lock lock(mutex_);
  log_.push_back(request);
  cv_.notify_all();
  auto it = handlers_.find({request.method, request.path});
  if (it == handlers_.end() && request.method == "HEAD") it = handlers_.find({"GET", request.path});
  if (it != handlers_.end()) {
    Handler handler = it->second;
    lock.unlock();
    return handler(request);
  }
  if (queue_next_ < queue_.size()) return queue_[queue_next_++];
  return Reply::text(404, "no scripted reply");
}

bool LoopbackServer::wait_stopping(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(mutex_);
  if (!limit) {
    cv_.wait(lock, [&] { return stopping_; });
    return true;
  }
  return cv_.wait_for(lock, *limit, [&] { return stopping_; });
}

void LoopbackServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[{std::move(method), std::move(path)}] = std::move(handler);
}

void LoopbackServer::reply(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path),
     [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void LoopbackServer::enqueue(Reply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t LoopbackServer::request_count() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return log_.size() >= count; });
}

void LoopbackServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

int closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace torvik::testing
