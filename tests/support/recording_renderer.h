#pragma once

// A display renderer that records what it is asked to show, and guards that
// make a renderer the process-wide one for a scope.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "display/registry.h"
#include "display/renderer.h"

namespace torvik::testing {

// Records every render call; the read operations keep the DisplayRenderer
// defaults. Thread-safe.
class RecordingRenderer : public display::DisplayRenderer {
 public:
  struct Shown {
    display::DisplayMessage message;
    bool stream;
  };

  void render_line(std::string_view text) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
    calls_.push_back("line:" + std::string(text));
  }
  void render_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    texts_.emplace_back(text);
    calls_.push_back("text:" + std::string(text));
  }
  // A call without a message records nothing.
  void render_message(const std::optional<display::DisplayMessage>& message, bool stream) override {
    if (!message) return;
    std::lock_guard lock(mutex_);
    messages_.push_back({*message, stream});
    calls_.push_back("message:" + message->msg_content + (stream ? " (stream)" : ""));
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  std::vector<Shown> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Every recorded call in order: "line:<text>", "text:<text>",
  // "message:<content>" (with " (stream)" for a streamed piece), and whatever
  // a subclass adds through record_call.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 protected:
  // Appends `call` to calls(), for subclasses that record further operations.
  void record_call(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> texts_;
  std::vector<Shown> messages_;
  std::vector<std::string> calls_;
};

// Makes `renderer` the process-wide renderer while it lives and puts the
// previous one back afterwards.
class ScopedProcessRenderer {
 public:
  explicit ScopedProcessRenderer(display::DisplayRendererHandle renderer)
      : previous_(display::current_display_renderer()) {
    display::set_display_renderer(std::move(renderer));
  }
  ~ScopedProcessRenderer() { display::set_display_renderer(previous_); }
  ScopedProcessRenderer(const ScopedProcessRenderer&) = delete;
  ScopedProcessRenderer& operator=(const ScopedProcessRenderer&) = delete;

 private:
  display::DisplayRendererHandle previous_;
};

// A fresh RecordingRenderer, installed as the process-wide renderer while the
// capture lives.
class DisplayCapture {
 public:
  RecordingRenderer& operator*() const { return *renderer_; }
  RecordingRenderer* operator->() const { return renderer_.get(); }

 private:
  std::shared_ptr<RecordingRenderer> renderer_ = std::make_shared<RecordingRenderer>();
  ScopedProcessRenderer scope_{renderer_};
};

}  // namespace torvik::testing
