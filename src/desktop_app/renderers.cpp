#include "desktop_app/renderers.h"

#include <array>
#include <cstdint>

#include "global_state/abort_flags.h"
#include "utils/uuid.h"

namespace torvik::desktop_app {

bool ConfirmChannel::send(std::string answer) {
  {
    std::lock_guard lock(mutex_);
    if (abandoned_ || closed_ || answer_) return false;
    answer_ = std::move(answer);
  }
  changed_.notify_all();
  return true;
}

void ConfirmChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::optional<std::string> ConfirmChannel::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return answer_.has_value() || closed_; });
  if (answer_) return *answer_;
  if (closed_) return std::string();
  return std::nullopt;
}

void ConfirmChannel::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
}

std::shared_ptr<ConfirmChannel> ConfirmWaiters::insert(const std::string& id) {
  auto channel = std::make_shared<ConfirmChannel>();
  std::shared_ptr<ConfirmChannel> replaced;
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = entries_.try_emplace(id, channel);
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = channel;
    }
  }
  if (replaced) replaced->close();
  return channel;
}

Status ConfirmWaiters::answer(std::string_view id, std::string input) {
  std::shared_ptr<ConfirmChannel> channel;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return fail(ErrorCode::NotFound, "confirmation id not found");
    channel = std::move(it->second);
    entries_.erase(it);
  }
  if (!channel->send(std::move(input))) return fail(ErrorCode::BrokenPipe, "failed to send confirmation");
  return {};
}

bool ConfirmWaiters::contains(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return entries_.find(id) != entries_.end();
}

std::size_t ConfirmWaiters::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

ConfirmWaiters& confirm_waiters() {
  static ConfirmWaiters waiters;
  return waiters;
}

namespace {

constexpr std::string_view kIdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

std::string new_confirmation_id() {
  std::string id;
  id.reserve(16);
  std::array<unsigned char, 32> bytes{};
  while (id.size() < 16) {
    utils::fill_secure_random(bytes);
    // Six bits per byte, values past the alphabet's 62 letters dropped, so
    // every letter is equally likely.
    for (unsigned char b : bytes) {
      const unsigned index = b >> 2;
      if (index < kIdAlphabet.size() && id.size() < 16) id += kIdAlphabet[index];
    }
  }
  return id;
}

nlohmann::json GuiRenderer::session_value() const {
  return session_id_ ? nlohmann::json(*session_id_) : nlohmann::json(nullptr);
}

void GuiRenderer::render_line(std::string_view text) {
  shell_.emit("agent:log", {{"text", text}, {"session_id", session_value()}});
}

void GuiRenderer::render_text(std::string_view text) { render_line(text); }

void GuiRenderer::render_message(const std::optional<display::DisplayMessage>& message, bool stream) {
  if (!message) return;
  if (stream) {
    shell_.emit("agent:message_stream",
                {{"content", message->msg_content},
                 {"msg_type", message->msg_type},
                 {"stopped", message->stopped ? nlohmann::json(*message->stopped) : nlohmann::json(nullptr)},
                 {"session_id", session_value()}});
    return;
  }
  nlohmann::json payload{{"msg_type", message->msg_type}, {"msg_content", message->msg_content}};
  if (session_id_) payload["session_id"] = *session_id_;
  if (message->stopped) payload["stopped"] = *message->stopped;
  if (message->success) payload["success"] = *message->success;
  shell_.emit("agent:message", payload);
  shell_.emit("floating:substep_update",
              {{"id", "current_message"}, {"title", message->msg_content}, {"status", "running"}});
}

bool GuiRenderer::stop_requested() const {
  if (global_state::is_gui_stop_requested()) return true;
  return session_id_ && global_state::is_session_abort_requested(*session_id_);
}

std::string GuiRenderer::request_confirmation(std::optional<std::string_view> prompt, std::string_view kind) {
  const std::string id = new_confirmation_id();
  auto channel = confirm_waiters().insert(id);
  shell_.emit("agent:confirm_request", {{"id", id},
                                        {"prompt", prompt ? std::string(*prompt) : std::string()},
                                        {"kind", kind},
                                        {"session_id", session_value()}});
  for (;;) {
    if (auto answer = channel->wait_for(kConfirmStopTick)) return *answer;
    if (stop_requested()) {
      channel->abandon();
      // An answer may have arrived between the wait and the abandon.
      if (auto answer = channel->wait_for(std::chrono::milliseconds(0))) return *answer;
      return {};
    }
  }
}

void TeeRenderer::render_line(std::string_view text) {
  console_.render_line(text);
  gui_.render_line(text);
}

void TeeRenderer::render_text(std::string_view text) {
  console_.render_text(text);
  gui_.render_text(text);
}

void TeeRenderer::render_message(const std::optional<display::DisplayMessage>& message, bool stream) {
  gui_.render_message(message, stream);
}

}  // namespace torvik::desktop_app
