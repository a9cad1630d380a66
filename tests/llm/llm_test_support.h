#pragma once

// Shared pieces of the LLM client tests: a renderer that records what it is
// asked to show, a log capture, and a client aimed at a fake service whose
// retry waits are recorded instead of slept.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "display/registry.h"
#include "llm/llm_client.h"
#include "utils/log.h"

namespace torvik::llm::testing {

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
  void render_message(const std::optional<display::DisplayMessage>& message, bool stream) override {
    std::lock_guard lock(mutex_);
    if (message) messages_.push_back({*message, stream});
  }

  struct Shown {
    display::DisplayMessage message;
    bool stream;
  };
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

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> texts_;
  std::vector<Shown> messages_;
};

// Installs a RecordingRenderer as the process-wide renderer for its lifetime.
class DisplayCapture {
 public:
  DisplayCapture() : renderer_(std::make_shared<RecordingRenderer>()), old_(display::current_display_renderer()) {
    display::set_display_renderer(renderer_);
  }
  ~DisplayCapture() { display::set_display_renderer(old_); }
  RecordingRenderer& operator*() const { return *renderer_; }
  RecordingRenderer* operator->() const { return renderer_.get(); }
  std::shared_ptr<RecordingRenderer> handle() const { return renderer_; }

 private:
  std::shared_ptr<RecordingRenderer> renderer_;
  display::DisplayRendererHandle old_;
};

// Records every log line of the client's target while it lives.
class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string message;
  };
  LogCapture() {
    log::set_capture_hook([this](log::Level level, std::string_view target, std::string_view message) {
      if (target != kClientLogTarget) return;
      std::lock_guard lock(mutex_);
      lines_.push_back({level, std::string(message)});
    });
  }
  ~LogCapture() { log::set_capture_hook({}); }
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> at(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }
  bool contains(std::string_view text) const {
    for (const auto& l : lines()) {
      if (l.message == text) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Retry waits recorded in place of sleeping.
struct RecordedWaits {
  std::shared_ptr<std::vector<std::chrono::seconds>> waits = std::make_shared<std::vector<std::chrono::seconds>>();
  RealLLMChatClient::RetryWait hook() const {
    return [w = waits](std::chrono::seconds d, const std::function<bool()>& should_abort) {
      w->push_back(d);
      return should_abort && should_abort();
    };
  }
};

inline RealLLMConfig test_config(std::string base_url) {
  RealLLMConfig c;
  c.provider = "openai";
  c.api_key = "sk-test";
  c.base_url = std::move(base_url);
  c.model = "test-model";
  c.temperature = 0.7f;
  c.max_tokens = 1024;
  c.timeout = std::chrono::seconds(30);
  return c;
}

inline RealLLMChatClient make_client(RealLLMConfig config, RealLLMChatClient::Hooks hooks = {}) {
  auto client = RealLLMChatClient::create(std::move(config), std::move(hooks));
  if (!client) throw std::runtime_error(client.error().to_string());
  return std::move(*client);
}

}  // namespace torvik::llm::testing
