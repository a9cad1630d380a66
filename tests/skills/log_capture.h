#pragma once

// Records the log lines written while it lives (all levels, all targets).

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/log.h"

namespace torvik::skills::testing {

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

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Lines whose message contains `part`.
  std::vector<Line> matching(std::string_view part) const {
    std::vector<Line> out;
    for (auto& line : lines()) {
      if (line.message.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  bool has(std::string_view part) const { return !matching(part).empty(); }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace torvik::skills::testing
