#pragma once

// Shared pieces of the web tool tests: a log capture and a guard that keeps
// proxy variables out of the environment map while a test talks to its
// loopback servers.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"
#include "utils/log.h"

namespace torvik::tools::network::testing {

class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };
  LogCapture() {
    log::set_capture_hook([this](log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back({level, std::string(target), std::string(message)});
    });
  }
  ~LogCapture() { log::set_capture_hook({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> at(log::Level level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }
  bool contains(log::Level level, std::string_view message) const {
    for (const auto& m : at(level)) {
      if (m == message) return true;
    }
    return false;
  }
  // True when some line above trace level contains `text` (trace lines
  // carry whole pages as they were received).
  bool mentions(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.level != log::Level::Trace && l.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Removes proxy settings from the environment map for its lifetime.
class NoProxy {
 public:
  NoProxy() : saved_(platform::env::snapshot()) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      platform::env::unset(name);
    }
  }
  ~NoProxy() { platform::env::replace_all(saved_); }
  NoProxy(const NoProxy&) = delete;
  NoProxy& operator=(const NoProxy&) = delete;

 private:
  std::map<std::string, std::string> saved_;
};

}  // namespace torvik::tools::network::testing
