#pragma once

// The window app's display renderers and the confirmations that wait for a
// page's answer. GuiRenderer turns every output into an event for the pages
// and every question into an agent:confirm_request event plus a wait for
// submit_user_confirmation; TeeRenderer (floating-only mode) prints on the
// console as ConsoleRenderer does, sends the same output events, and keeps
// input and questions on the console.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "display/console_renderer.h"
#include "display/renderer.h"
#include "platform/window_shell.h"
#include "utils/result.h"

namespace torvik::desktop_app {

// How often a waiting question looks at the stop flags.
inline constexpr std::chrono::milliseconds kConfirmStopTick{50};

// The receiving side of one question: carries at most one answer.
class ConfirmChannel {
 public:
  // Hands `answer` to the waiting thread; false when it has given up.
  bool send(std::string answer);
  // Ends the wait without an answer (the sending side is gone).
  void close();
  // Waits up to `timeout`: the answer ("" once closed), or nullopt when
  // neither arrived.
  std::optional<std::string> wait_for(std::chrono::milliseconds timeout);
  // The waiting thread gives up: later sends fail.
  void abandon();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> answer_;
  bool closed_ = false;
  bool abandoned_ = false;
};

// Confirmation id -> the channel its asking thread waits on. An entry lives
// from the question until submit_user_confirmation takes it out.
// Thread-safe; the lock is held only to insert or remove.
class ConfirmWaiters {
 public:
  // Files `id` (replacing and closing an earlier entry with that id).
  std::shared_ptr<ConfirmChannel> insert(const std::string& id);
  // Takes the entry out and hands `input` over: "confirmation id not found"
  // without an entry, "failed to send confirmation" when its thread gave up.
  Status answer(std::string_view id, std::string input);
  bool contains(std::string_view id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ConfirmChannel>, std::less<>> entries_;
};

// The process-wide table.
ConfirmWaiters& confirm_waiters();

// 16 characters from A-Z, a-z and 0-9, drawn from the cryptographic
// generator.
std::string new_confirmation_id();

class GuiRenderer : public display::DisplayRenderer {
 public:
  explicit GuiRenderer(platform::WindowShell& shell, std::optional<std::string> session_id = std::nullopt)
      : shell_(shell), session_id_(std::move(session_id)) {}

  // agent:log {text, session_id}.
  void render_line(std::string_view text) override;
  void render_text(std::string_view text) override;
  // Streamed: agent:message_stream; else agent:message followed by
  // floating:substep_update. The renderer's session id replaces the
  // message's own.
  void render_message(const std::optional<display::DisplayMessage>& message, bool stream) override;
  // The window app reads no lines: "" at once.
  std::string read_line() override { return {}; }
  // Files the question, sends agent:confirm_request and blocks until the
  // page answers. When the task is stopped meanwhile (its session's abort
  // flag or the stop flag of every task), the wait ends with "" (no
  // consent) and a later answer to the id fails.
  std::string request_confirmation(std::optional<std::string_view> prompt, std::string_view kind) override;

  const std::optional<std::string>& session_id() const { return session_id_; }

 private:
  nlohmann::json session_value() const;
  bool stop_requested() const;

  platform::WindowShell& shell_;
  std::optional<std::string> session_id_;
};

class TeeRenderer final : public display::DisplayRenderer {
 public:
  explicit TeeRenderer(platform::WindowShell& shell, std::FILE* in = stdin, std::FILE* out = stdout)
      : gui_(shell), console_(in, out) {}

  void render_line(std::string_view text) override;
  void render_text(std::string_view text) override;
  void render_message(const std::optional<display::DisplayMessage>& message, bool stream) override;
  std::string read_line() override { return console_.read_line(); }
  std::string request_confirmation(std::optional<std::string_view> prompt, std::string_view kind) override {
    return console_.request_confirmation(prompt, kind);
  }
  std::string read_secret_line() override { return console_.read_secret_line(); }
  bool input_ended() override { return console_.input_ended(); }

 private:
  GuiRenderer gui_;
  display::ConsoleRenderer console_;
};

}  // namespace torvik::desktop_app
