#pragma once

// A recording input device for tests: every event sent is written to a call
// log ("move 10 20", "down left", "wheel 120", "key_down 0x11", "type a",
// ...), the cursor follows the moves, and the keyboard is a plain "us" map
// for ASCII characters. Installs itself on construction and restores the
// system's on destruction. Thread-safe.

#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/input.h"

namespace torvik::platform {

class FakeInputDevice final : public InputDevice {
 public:
  FakeInputDevice() { set_input_device(this); }
  ~FakeInputDevice() override { set_input_device(nullptr); }
  FakeInputDevice(const FakeInputDevice&) = delete;
  FakeInputDevice& operator=(const FakeInputDevice&) = delete;

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The next sends fail with `error` (nullopt: they succeed again).
  void fail_sends(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    send_error_ = std::move(error);
  }

  Status send(std::span<const InputEvent> events) override {
    static constexpr const char* kButtons[] = {"left", "right", "middle"};
    std::lock_guard lock(mutex_);
    if (send_error_) return fail(*send_error_);
    for (const InputEvent& e : events) {
      switch (e.kind) {
        case InputEvent::Kind::Move:
          cursor_ = {e.x, e.y};
          calls_.push_back(fmt::format("move {} {}", e.x, e.y));
          break;
        case InputEvent::Kind::ButtonDown:
          calls_.push_back(fmt::format("down {}", kButtons[static_cast<int>(e.button)]));
          break;
        case InputEvent::Kind::ButtonUp:
          calls_.push_back(fmt::format("up {}", kButtons[static_cast<int>(e.button)]));
          break;
        case InputEvent::Kind::Wheel:
          calls_.push_back(fmt::format("{} {}", e.horizontal ? "hwheel" : "wheel", e.delta));
          break;
        case InputEvent::Kind::KeyDown:
          calls_.push_back(fmt::format("key_down 0x{:02X}", e.key));
          break;
        case InputEvent::Kind::KeyUp:
          calls_.push_back(fmt::format("key_up 0x{:02X}", e.key));
          break;
        case InputEvent::Kind::KeyCodeDown:
          calls_.push_back(fmt::format("keycode_down {}", e.key));
          break;
        case InputEvent::Kind::KeyCodeUp:
          calls_.push_back(fmt::format("keycode_up {}", e.key));
          break;
        case InputEvent::Kind::Character:
          calls_.push_back(fmt::format("type U+{:04X}", static_cast<std::uint32_t>(e.character)));
          break;
      }
    }
    return {};
  }
  Result<CursorPosition> cursor_position() override {
    std::lock_guard lock(mutex_);
    return cursor_;
  }
  // ASCII letters, digits and space at their own codes; upper case and the
  // shifted digit row at level 1.
  std::optional<KeyScan> key_scan(char32_t c) override {
    if (c >= 'a' && c <= 'z') return KeyScan{static_cast<std::uint16_t>(c - 'a' + 'A'), 0};
    if (c >= 'A' && c <= 'Z') return KeyScan{static_cast<std::uint16_t>(c), 1};
    if ((c >= '0' && c <= '9') || c == ' ') return KeyScan{static_cast<std::uint16_t>(c), 0};
    return std::nullopt;
  }
  std::uint32_t keyboard_layout() override { return 0x0409; }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
  CursorPosition cursor_;
  std::optional<Error> send_error_;
};

}  // namespace torvik::platform
