#include "support/scripted_chat_client.h"

#include <fmt/format.h>

#include <utility>

#include "llm/llm_client.h"

namespace torvik::testing {
namespace {

constexpr auto kAbortTick = std::chrono::milliseconds(10);

}  // namespace

llm::ChatCompletionReply ScriptedChatClient::text(std::string content) {
  llm::ChatCompletionReply reply;
  reply.content = std::move(content);
  return reply;
}

void ScriptedChatClient::push_chat(Result<llm::ChatCompletionReply> result) {
  std::lock_guard lock(mutex_);
  chat_results_.push_back(std::move(result));
}

void ScriptedChatClient::push_stream(Result<llm::ChatCompletionReply> result) {
  std::lock_guard lock(mutex_);
  stream_results_.push_back(std::move(result));
}

void ScriptedChatClient::push_embeddings(Result<std::vector<float>> result) {
  std::lock_guard lock(mutex_);
  embeddings_results_.push_back(std::move(result));
}

void ScriptedChatClient::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void ScriptedChatClient::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

bool ScriptedChatClient::wait_for_waiting(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return waiting_ >= count; });
}

std::vector<ScriptedChatClient::ChatCall> ScriptedChatClient::chat_calls() const {
  std::lock_guard lock(mutex_);
  return chat_calls_;
}

std::vector<ScriptedChatClient::ChatCall> ScriptedChatClient::stream_calls() const {
  std::lock_guard lock(mutex_);
  return stream_calls_;
}

std::vector<ScriptedChatClient::EmbeddingsCall> ScriptedChatClient::embeddings_calls() const {
  std::lock_guard lock(mutex_);
  return embeddings_calls_;
}

bool ScriptedChatClient::wait_while_held(std::unique_lock<std::mutex>& lock,
                                         const llm::ChatCallOptions* options) const {
  if (!held_) return true;
  ++waiting_;
  changed_.notify_all();
  bool released = true;
  while (held_) {
    if (options && llm::abort_requested(*options)) {
      released = false;
      break;
    }
    changed_.wait_for(lock, kAbortTick);
  }
  --waiting_;
  return released;
}

template <class T>
Result<T> ScriptedChatClient::next(std::deque<Result<T>>& queue, std::string_view kind) const {
  if (queue.empty()) return failf(ErrorCode::Unavailable, "scripted client: no {} reply queued", kind);
  Result<T> result = std::move(queue.front());
  queue.pop_front();
  return result;
}

Result<llm::ChatCompletionReply> ScriptedChatClient::chat(std::vector<llm::OpenRouterMessage> messages,
                                                          const llm::ChatCallOptions& options) const {
  std::unique_lock lock(mutex_);
  chat_calls_.push_back({std::move(messages), options, std::nullopt});
  changed_.notify_all();
  if (!wait_while_held(lock, &options)) return fail(ErrorCode::Aborted, std::string(llm::kAbortText));
  return next(chat_results_, "chat");
}

Result<llm::ChatCompletionReply> ScriptedChatClient::stream_chat(
    std::vector<llm::OpenRouterMessage> messages, const llm::ChatCallOptions& options,
    const std::optional<std::string>& display_session) const {
  std::unique_lock lock(mutex_);
  stream_calls_.push_back({std::move(messages), options, display_session});
  changed_.notify_all();
  if (!wait_while_held(lock, &options)) return fail(ErrorCode::Aborted, std::string(llm::kAbortText));
  return next(stream_results_, "stream_chat");
}

Result<std::vector<float>> ScriptedChatClient::embeddings(std::string_view model,
                                                          std::string_view input) const {
  std::unique_lock lock(mutex_);
  embeddings_calls_.push_back({std::string(model), std::string(input)});
  changed_.notify_all();
  (void)wait_while_held(lock, nullptr);
  return next(embeddings_results_, "embeddings");
}

void ScriptedChatClient::set_multimodal_model(std::optional<std::string> model) {
  std::lock_guard lock(mutex_);
  multimodal_model_ = std::move(model);
}

std::optional<std::string> ScriptedChatClient::multimodal_model() const {
  std::lock_guard lock(mutex_);
  return multimodal_model_;
}

}  // namespace torvik::testing
