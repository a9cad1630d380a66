#pragma once

// One timeline of what the key and typing tools do, for tests without a
// display: key events, clipboard calls and the pauses between them, in the
// order they happened:
//   "down 0x11" / "up 0x11"          a virtual key
//   "code_down 65" / "code_up 65"    a keycode of the keyboard map
//   "sleep 15"                       a pause of the tool's sleeper
//   "clip_get" / "clip_set <text>" / "clip_clear"
// Installs itself as the input device and the clipboard on construction and
// restores the system's on destruction. Thread-safe.
//
// The keyboard map is "us": letters, digits, space and a few punctuation
// marks, keycode = the character's upper-case code; capitals and "!" at
// level 1.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/clipboard.h"
#include "platform/fake/window_system_fake.h"
#include "platform/input.h"
#include "tools/windows/pacing.h"

namespace torvik::tools::windows::testing {

class InputTimeline final : public platform::InputDevice, public platform::Clipboard {
 public:
  InputTimeline() {
    platform::set_input_device(this);
    platform::set_clipboard(this);
  }
  ~InputTimeline() override {
    platform::set_input_device(nullptr);
    platform::set_clipboard(nullptr);
  }
  InputTimeline(const InputTimeline&) = delete;
  InputTimeline& operator=(const InputTimeline&) = delete;

  // The pause function to give the tools: records, never waits.
  Sleeper sleeper() {
    return [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex_);
      log_.push_back(fmt::format("sleep {}", d.count()));
    };
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // The entries starting with one of `prefixes`, in order.
  std::vector<std::string> only(std::initializer_list<std::string_view> prefixes) {
    std::vector<std::string> out;
    for (const std::string& e : events()) {
      for (std::string_view p : prefixes) {
        if (e.starts_with(p)) {
          out.push_back(e);
          break;
        }
      }
    }
    return out;
  }
  // The sum of the recorded pauses in milliseconds.
  long total_sleep_ms() {
    long total = 0;
    for (const std::string& e : events()) {
      if (e.starts_with("sleep ")) total += std::stol(e.substr(6));
    }
    return total;
  }
  void forget_events() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }

  // Key downs / ups of virtual key `vk` fail with `error` from now on.
  void fail_key(std::uint16_t vk, Error error) {
    std::lock_guard lock(mutex_);
    key_failures_[vk] = std::move(error);
  }
  void set_layout(std::uint32_t layout) {
    std::lock_guard lock(mutex_);
    layout_ = layout;
  }

  // Clipboard behaviour: the text it holds, an error for every call, and a
  // text that another program puts on the clipboard after each of our writes.
  void set_clipboard_text(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    clipboard_ = std::move(text);
  }
  std::optional<std::string> clipboard_text() {
    std::lock_guard lock(mutex_);
    return clipboard_;
  }
  void fail_clipboard(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    clipboard_error_ = std::move(error);
  }
  void overwrite_after_set(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    overwrite_ = std::move(text);
  }

  // InputDevice
  Status send(std::span<const platform::InputEvent> events) override {
    using Kind = platform::InputEvent::Kind;
    std::lock_guard lock(mutex_);
    for (const platform::InputEvent& e : events) {
      if ((e.kind == Kind::KeyDown || e.kind == Kind::KeyUp) && key_failures_.contains(e.key)) {
        return std::unexpected(key_failures_.at(e.key));
      }
    }
    for (const platform::InputEvent& e : events) {
      switch (e.kind) {
        case Kind::KeyDown:
          log_.push_back(fmt::format("down 0x{:02X}", e.key));
          break;
        case Kind::KeyUp:
          log_.push_back(fmt::format("up 0x{:02X}", e.key));
          break;
        case Kind::KeyCodeDown:
          log_.push_back(fmt::format("code_down {}", e.key));
          break;
        case Kind::KeyCodeUp:
          log_.push_back(fmt::format("code_up {}", e.key));
          break;
        default:
          log_.push_back("pointer");
          break;
      }
    }
    return {};
  }
  Result<platform::CursorPosition> cursor_position() override { return platform::CursorPosition{}; }
  std::optional<platform::KeyScan> key_scan(char32_t c) override {
    auto code = [](char32_t ch) { return static_cast<std::uint16_t>(ch); };
    if (c >= 'a' && c <= 'z') return platform::KeyScan{code(c - 'a' + 'A'), 0};
    if (c >= 'A' && c <= 'Z') return platform::KeyScan{code(c), 1};
    if ((c >= '0' && c <= '9') || c == ' ' || c == ',' || c == '.') return platform::KeyScan{code(c), 0};
    if (c == '!') return platform::KeyScan{code('1'), 1};
    return std::nullopt;
  }
  std::uint32_t keyboard_layout() override {
    std::lock_guard lock(mutex_);
    return layout_;
  }

  // Clipboard
  Result<std::optional<std::string>> get_text() override {
    std::lock_guard lock(mutex_);
    log_.push_back("clip_get");
    if (clipboard_error_) return std::unexpected(*clipboard_error_);
    return clipboard_;
  }
  Status set_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    log_.push_back(fmt::format("clip_set {}", text));
    if (clipboard_error_) return std::unexpected(*clipboard_error_);
    clipboard_ = overwrite_ ? *overwrite_ : std::string(text);
    return {};
  }
  Status clear() override {
    std::lock_guard lock(mutex_);
    log_.push_back("clip_clear");
    if (clipboard_error_) return std::unexpected(*clipboard_error_);
    clipboard_.reset();
    return {};
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::map<std::uint16_t, Error> key_failures_;
  std::uint32_t layout_ = 0x0409;
  std::optional<std::string> clipboard_;
  std::optional<Error> clipboard_error_;
  std::optional<std::string> overwrite_;
};

// A window of the fake window system with a title, a process and a
// visibility.
inline platform::FakeWindow titled_window(std::string title, std::uint32_t pid = 0, bool visible = true) {
  platform::FakeWindow window;
  window.title = std::move(title);
  window.pid = pid;
  window.visible = visible;
  return window;
}

}  // namespace torvik::tools::windows::testing
