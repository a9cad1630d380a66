#pragma once

// Records the log lines written while a LogCapture lives, for tests that
// check what was logged.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/log.h"

namespace torvik::testing {

struct LogLine {
  log::Level level;
  std::string target;
  std::string message;
};

// Installs the process-wide log capture hook on construction and removes it
// on destruction. Captures do not nest: a newer one takes the hook over, and
// destroying any of them leaves no hook. Without a target every line is
// recorded, with one only the lines of that target. Thread-safe.
class LogCapture {
 public:
  LogCapture() { install(); }
  explicit LogCapture(std::string_view target) : target_(target), filtered_(true) { install(); }
  ~LogCapture() { log::set_capture_hook({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every recorded line, oldest first.
  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // The messages of `level`, oldest first.
  std::vector<std::string> messages(log::Level level) const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
      if (line.level == level) out.push_back(std::move(line.message));
    }
    return out;
  }

  // The lines whose message contains `part`.
  std::vector<LogLine> matching(std::string_view part) const {
    std::vector<LogLine> out;
    for (auto& line : lines()) {
      if (contains(line.message, part)) out.push_back(std::move(line));
    }
    return out;
  }

  // Whether some line's message contains `part` (of any level / of `level`).
  bool has(std::string_view part) const { return !matching(part).empty(); }
  bool has(log::Level level, std::string_view part) const { return count(level, part) > 0; }

  // How many lines of `level` contain `part`.
  std::size_t count(log::Level level, std::string_view part) const {
    std::size_t n = 0;
    for (const auto& m : messages(level)) n += contains(m, part) ? 1 : 0;
    return n;
  }

  // Whether some line's message is exactly `message` (of any level / of `level`).
  bool has_message(std::string_view message) const {
    for (const auto& line : lines()) {
      if (line.message == message) return true;
    }
    return false;
  }
  bool has_message(log::Level level, std::string_view message) const {
    for (const auto& m : messages(level)) {
      if (m == message) return true;
    }
    return false;
  }

  // Whether some line of `level` starts with `prefix`.
  bool has_prefix(log::Level level, std::string_view prefix) const {
    for (const auto& m : messages(level)) {
      if (m.starts_with(prefix)) return true;
    }
    return false;
  }

  // All lines as one text, each as "<target> <message>\n".
  std::string text() const {
    std::string out;
    for (const auto& line : lines()) out += line.target + " " + line.message + "\n";
    return out;
  }

 private:
  static bool contains(std::string_view text, std::string_view part) { return text.find(part) != text.npos; }

  void install() {
    log::set_capture_hook([this](log::Level level, std::string_view target, std::string_view message) {
      if (filtered_ && target != target_) return;
      std::lock_guard lock(mutex_);
      lines_.push_back({level, std::string(target), std::string(message)});
    });
  }

  const std::string target_;
  const bool filtered_ = false;
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

}  // namespace torvik::testing
