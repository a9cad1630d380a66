#pragma once

// Fixtures for the system tool tests: a renderer that records what is
// shown, a log capture, and a look at whether a process still runs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "display/registry.h"
#include "display/renderer.h"
#include "utils/log.h"

namespace torvik::tools::system::testing {

class RecordingRenderer : public display::DisplayRenderer {
 public:
  void render_line(std::string_view text) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
  }
  void render_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    texts_.emplace_back(text);
  }
  void render_message(const std::optional<display::DisplayMessage>&, bool) override {}

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> texts_;
};

// Installs a RecordingRenderer as the process-wide renderer while it lives.
class DisplayCapture {
 public:
  DisplayCapture() : previous_(display::current_display_renderer()) { display::set_display_renderer(renderer_); }
  ~DisplayCapture() { display::set_display_renderer(previous_); }
  std::vector<std::string> lines() const { return renderer_->lines(); }
  std::vector<std::string> texts() const { return renderer_->texts(); }

 private:
  display::DisplayRendererHandle previous_;
  std::shared_ptr<RecordingRenderer> renderer_ = std::make_shared<RecordingRenderer>();
};

struct LogLine {
  log::Level level;
  std::string target;
  std::string message;
};

// Records every log line while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::set_capture_hook([this](log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back({level, std::string(target), std::string(message)});
    });
  }
  ~LogCapture() { log::set_capture_hook({}); }

  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // True when some line of `level` contains `part`.
  bool has(log::Level level, std::string_view part) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.level == level && l.message.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::size_t count(log::Level level, std::string_view part) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) {
      if (l.level == level && l.message.find(part) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// True while the process runs (exists and is not a zombie), read from /proc.
inline bool process_running(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = content.rfind(')');
  if (close == std::string::npos || close + 2 >= content.size()) return false;
  char state = content[close + 2];
  return state != 'Z' && state != 'X';
}

// Waits (up to `limit`) until `condition` holds; returns whether it did.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// Reads a whole file ("" when missing).
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace torvik::tools::system::testing
