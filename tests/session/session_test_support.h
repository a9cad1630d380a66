#pragma once

// Shared pieces of the session tests: a capture of the session library's log
// lines, a renderer that records printed lines, and message builders.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "display/registry.h"
#include "session/session_message.h"
#include "utils/log.h"

namespace torvik::session::testing {

class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string message;
  };
  LogCapture() {
    log::set_capture_hook([this](log::Level level, std::string_view target, std::string_view message) {
      if (target != kLogTarget) return;
      std::lock_guard lock(mutex_);
      lines_.push_back({level, std::string(message)});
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
  bool contains(log::Level level, std::string_view text) const {
    for (const auto& m : at(level)) {
      if (m == text) return true;
    }
    return false;
  }
  bool any_starts_with(log::Level level, std::string_view prefix) const {
    for (const auto& m : at(level)) {
      if (m.starts_with(prefix)) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

class LineRecorder final : public display::DisplayRenderer {
 public:
  void render_line(std::string_view text) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
  }
  void render_text(std::string_view) override {}
  void render_message(const std::optional<display::DisplayMessage>&, bool) override {}
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Installs a LineRecorder as the process-wide renderer while it lives.
class DisplayCapture {
 public:
  DisplayCapture() : recorder_(std::make_shared<LineRecorder>()), old_(display::current_display_renderer()) {
    display::set_display_renderer(recorder_);
  }
  ~DisplayCapture() { display::set_display_renderer(old_); }
  DisplayCapture(const DisplayCapture&) = delete;
  DisplayCapture& operator=(const DisplayCapture&) = delete;
  std::vector<std::string> lines() const { return recorder_->lines(); }

 private:
  std::shared_ptr<LineRecorder> recorder_;
  display::DisplayRendererHandle old_;
};

inline HistoryMessage message(std::string role, std::string content,
                              MessageImportance importance = MessageImportance::Low) {
  HistoryMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.importance = importance;
  return m;
}

// The messages as their file keeps them: timestamps in whole milliseconds.
inline std::vector<HistoryMessage> as_stored(std::vector<HistoryMessage> messages) {
  for (auto& m : messages) m.timestamp = std::chrono::floor<std::chrono::milliseconds>(m.timestamp);
  return messages;
}

}  // namespace torvik::session::testing
