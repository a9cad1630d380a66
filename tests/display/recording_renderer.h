#pragma once

// A renderer for tests that records every call as one text entry.

#include <mutex>
#include <string>
#include <vector>

#include "display/renderer.h"

namespace torvik::display {

class RecordingRenderer final : public DisplayRenderer {
 public:
  void render_line(std::string_view text) override { add("line:" + std::string(text)); }
  void render_text(std::string_view text) override { add("text:" + std::string(text)); }
  void render_message(const std::optional<DisplayMessage>& message, bool stream) override {
    if (message) add("message:" + message->msg_content + (stream ? " (stream)" : ""));
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Installs a renderer as the process-wide one for its lifetime and puts the
// previous one back afterwards.
class ScopedProcessRenderer {
 public:
  explicit ScopedProcessRenderer(DisplayRendererHandle renderer);
  ~ScopedProcessRenderer();
  ScopedProcessRenderer(const ScopedProcessRenderer&) = delete;
  ScopedProcessRenderer& operator=(const ScopedProcessRenderer&) = delete;

 private:
  DisplayRendererHandle previous_;
};

}  // namespace torvik::display
