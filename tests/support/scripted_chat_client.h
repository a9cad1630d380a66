#pragma once

// An in-memory llm::ChatClient for tests of the code above the LLM library.
//
//   auto client = std::make_shared<ScriptedChatClient>();
//   client->push_chat(ScriptedChatClient::text("summary"));
//   client->push_chat(fail(ErrorCode::Unavailable, "busy"));
//   ... code under test calls client->chat(...) ...
//   client->chat_calls()  // what it was asked, in order
//
// Each call kind (chat, stream_chat, embeddings) has its own queue of
// results, taken one per call; an empty queue fails the call with
// ErrorCode::Unavailable and "scripted client: no <kind> reply queued".
// Every call is recorded before it waits or answers.
//
// hold() makes later calls wait, after they are recorded, until release();
// a waiting chat or stream_chat call whose options carry an interrupt ends
// with ErrorCode::Aborted and "用户中止LLM请求" as soon as the abort is
// requested (tested every 10 ms). wait_for_waiting() lets a test wait until
// calls have reached that point. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/chat_client.h"
#include "utils/result.h"

namespace torvik::testing {

class ScriptedChatClient final : public llm::ChatClient {
 public:
  // One chat or stream_chat call as received.
  struct ChatCall {
    std::vector<llm::OpenRouterMessage> messages;
    llm::ChatCallOptions options;
    std::optional<std::string> display_session;  // stream_chat only
  };

  struct EmbeddingsCall {
    std::string model;
    std::string input;
  };

  // A reply holding `content` and no tool calls.
  static llm::ChatCompletionReply text(std::string content);

  void push_chat(Result<llm::ChatCompletionReply> result);
  void push_stream(Result<llm::ChatCompletionReply> result);
  void push_embeddings(Result<std::vector<float>> result);

  // Calls from now on wait until release() (or their abort).
  void hold();
  // Lets every waiting call go on and later calls pass without waiting.
  void release();
  // Waits until `count` calls are waiting at the same time; false when that
  // did not happen within `limit`.
  bool wait_for_waiting(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  std::vector<ChatCall> chat_calls() const;
  std::vector<ChatCall> stream_calls() const;
  std::vector<EmbeddingsCall> embeddings_calls() const;

  Result<llm::ChatCompletionReply> chat(std::vector<llm::OpenRouterMessage> messages,
                                        const llm::ChatCallOptions& options) const override;
  Result<llm::ChatCompletionReply> stream_chat(
      std::vector<llm::OpenRouterMessage> messages, const llm::ChatCallOptions& options,
      const std::optional<std::string>& display_session) const override;
  Result<std::vector<float>> embeddings(std::string_view model, std::string_view input) const override;

  // The multimodal model the client reports (none unless set).
  void set_multimodal_model(std::optional<std::string> model);
  std::optional<std::string> multimodal_model() const override;

 private:
  // Waits while held; false when `options` (if given) asked for an abort
  // first. Called with `lock` held.
  bool wait_while_held(std::unique_lock<std::mutex>& lock, const llm::ChatCallOptions* options) const;
  template <class T>
  Result<T> next(std::deque<Result<T>>& queue, std::string_view kind) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool held_ = false;
  mutable std::size_t waiting_ = 0;
  mutable std::deque<Result<llm::ChatCompletionReply>> chat_results_;
  mutable std::deque<Result<llm::ChatCompletionReply>> stream_results_;
  mutable std::deque<Result<std::vector<float>>> embeddings_results_;
  mutable std::vector<ChatCall> chat_calls_;
  mutable std::vector<ChatCall> stream_calls_;
  mutable std::vector<EmbeddingsCall> embeddings_calls_;
  std::optional<std::string> multimodal_model_;
};

}  // namespace torvik::testing
