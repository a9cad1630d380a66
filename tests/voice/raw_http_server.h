#pragma once

// A loopback HTTP server that keeps each request's head exactly as sent
// (header order included), for the tests of header order. It answers every
// request with one fixed reply and closes the connection.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace torvik::testing {

class RawHttpServer {
 public:
  explicit RawHttpServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("raw server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The header lines ("Name: value") of each request, in the order sent.
  std::vector<std::vector<std::string>> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  // Waits up to 100 ms for `fd` to be readable, so that stop_ is seen.
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }

  void serve() {
    while (!stop_) {
      if (!readable(fd_)) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      handle(conn);
      ::close(conn);
    }
  }

  void handle(int conn) {
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    std::size_t content_length = 0;
    bool continued = false;
    while (!stop_) {
      if (head_end != std::string::npos && data.size() >= head_end + 4 + content_length) break;
      if (!readable(conn)) continue;
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        std::vector<std::string> lines;
        std::size_t pos = data.find("\r\n") + 2;
        while (pos < head_end) {
          const std::size_t eol = data.find("\r\n", pos);
          lines.push_back(data.substr(pos, eol - pos));
          pos = eol + 2;
        }
        for (const auto& line : lines) {
          if (line.rfind("Content-Length:", 0) == 0) content_length = std::stoul(line.substr(15));
          if (line.rfind("Expect:", 0) == 0 && !continued) {
            const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)!::write(conn, cont.data(), cont.size());
            continued = true;
          }
        }
        std::lock_guard lock(mutex_);
        heads_.push_back(std::move(lines));
      }
    }
    {
      std::lock_guard lock(mutex_);
      bodies_.push_back(data.substr(head_end + 4));
    }
    (void)!::write(conn, reply_.data(), reply_.size());
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> heads_;
  std::vector<std::string> bodies_;
};

// A complete HTTP/1.1 reply with a JSON body.
inline std::string raw_json_reply(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace torvik::testing
