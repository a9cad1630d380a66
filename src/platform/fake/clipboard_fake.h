#pragma once

// An in-memory clipboard for tests, with a call log ("get", "set <text>",
// "clear"). Installs itself on construction and restores the system's on
// destruction. Thread-safe.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"

namespace torvik::platform {

class FakeClipboard final : public Clipboard {
 public:
  FakeClipboard() { set_clipboard(this); }
  ~FakeClipboard() override { set_clipboard(nullptr); }
  FakeClipboard(const FakeClipboard&) = delete;
  FakeClipboard& operator=(const FakeClipboard&) = delete;

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  Result<std::optional<std::string>> get_text() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("get");
    return text_;
  }
  Status set_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("set " + std::string(text));
    text_ = std::string(text);
    return {};
  }
  Status clear() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("clear");
    text_.reset();
    return {};
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
  std::vector<std::string> calls_;
};

}  // namespace torvik::platform
