#pragma once

// An in-memory key-state source for tests: installs itself on construction,
// restores the system source on destruction, and counts how often it was
// asked.

#include <atomic>
#include <cstddef>

#include "platform/key_state.h"

namespace torvik::platform {

class FakeKeyState final : public KeyStateSource {
 public:
  FakeKeyState() { set_key_state_source(this); }
  ~FakeKeyState() override { set_key_state_source(nullptr); }
  FakeKeyState(const FakeKeyState&) = delete;
  FakeKeyState& operator=(const FakeKeyState&) = delete;

  bool is_escape_down() override {
    polls_.fetch_add(1);
    return escape_down_.load();
  }

  void press_escape() { escape_down_.store(true); }
  void release_escape() { escape_down_.store(false); }
  std::size_t polls() const { return polls_.load(); }

 private:
  std::atomic<bool> escape_down_{false};
  std::atomic<std::size_t> polls_{0};
};

}  // namespace torvik::platform
