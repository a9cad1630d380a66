#pragma once

// Shared pieces of the web tool tests: a log lookup that leaves out trace
// lines and a guard that keeps proxy variables out of the environment map
// while a test talks to its loopback servers.

#include <algorithm>
#include <map>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "support/log_capture.h"
#include "utils/log.h"

namespace torvik::tools::network::testing {

// Whether some line above trace level contains `text`; trace lines carry
// whole pages as they were received.
inline bool mentioned_above_trace(const torvik::testing::LogCapture& logs, std::string_view text) {
  return std::ranges::any_of(logs.matching(text), [](const torvik::testing::LogLine& line) {
    return line.level != log::Level::Trace;
  });
}

// Removes proxy settings from the environment map for its lifetime.
class NoProxy {
 public:
  NoProxy() : saved_(platform::env::snapshot()) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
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
