#pragma once

// The conversation service of one session: it alone owns the session's
// history, its bound session file, the task's tool results, the key facts and
// the compression counters. Everything else reaches it through a
// ConversationHandle. Requests are served strictly one at a time, in the
// order they arrive (first come, first served), each completely, including
// its file writes and any compression call to the model; at most 256
// requests wait behind the one being served, and a further sender blocks
// until there is room. A request that fails inside the service stops it: that
// request and every later one fail with "actor dropped: channel closed".

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "llm/chat_request.h"
#include "session/conversation_state.h"
#include "session/session_message.h"
#include "tools/tool_result.h"
#include "utils/result.h"

namespace torvik::session {

inline constexpr std::size_t kRequestQueueCapacity = 256;

struct ConversationCounters {
  std::size_t message_count = 0;
  std::uint64_t total_tokens = 0;
  std::uint32_t total_compressions = 0;
  std::size_t key_fact_count = 0;
  bool operator==(const ConversationCounters&) const = default;
};

struct ConversationStats {
  std::uint32_t total_compressions = 0;
  std::optional<Timestamp> last_compression;
};

// Whole seconds since 1970-01-01 00:00 UTC (0 before that instant).
using UnixClock = std::function<std::int64_t()>;
std::int64_t unix_now_secs();

class ConversationHandle;

// The service object behind the handles. Its state is touched only by the
// request being served; the gate lets requests in one at a time in arrival
// order. The session manager reads its last access time and handle count.
class ConversationService {
 public:
  ConversationService(ConversationConfig config, UnixClock clock);
  ConversationService(const ConversationService&) = delete;
  ConversationService& operator=(const ConversationService&) = delete;

  // Seconds since 1970 of the newest request or lookup.
  std::int64_t last_access() const { return last_access_.load(); }
  // Sets the last access time to now.
  void touch();
  // Number of live handles reaching this service.
  std::size_t handle_count() const { return handles_.load(); }

 private:
  friend class ConversationHandle;

  // Runs `serve_one(state)` as one request: waits for room in the queue and
  // then for its turn. An exception thrown while serving stops the service.
  template <class R, class F>
  R serve(F&& serve_one);
  bool enter();  // false when the service has stopped
  void leave();
  // Queues `fact` as a request of its own and returns once it has a place
  // in the queue, without waiting for its turn: it is kept when its turn
  // comes, by whichever thread lets the queue move on.
  void post_key_fact(std::string fact);
  // With gate_mutex_ held: serves the posted requests whose turn has come.
  void serve_posted_locked();

  ConversationState state_;
  UnixClock clock_;
  std::atomic<std::int64_t> last_access_{0};
  std::atomic<std::size_t> handles_{0};

  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  std::uint64_t next_ticket_ = 0;  // tickets issued
  std::uint64_t serving_ = 0;      // the ticket whose turn it is
  bool stopped_ = false;
  struct PostedFact {
    std::uint64_t ticket;
    std::string fact;
  };
  std::deque<PostedFact> posted_facts_;  // in ticket order
};

// A handle to one service; copies reach the same service and keep it alive.
// Every request refreshes the session's last access time. Thread-safe: any
// number of threads may use handles to one service at once. A moved-from
// handle reaches no service: its requests fail with "actor dropped: ...".
class ConversationHandle {
 public:
  ConversationHandle() = default;
  ConversationHandle(const ConversationHandle& other);
  ConversationHandle(ConversationHandle&& other) noexcept;
  ConversationHandle& operator=(const ConversationHandle& other);
  ConversationHandle& operator=(ConversationHandle&& other) noexcept;
  ~ConversationHandle();

  // A message with the given role, content and importance.
  Status add_message(std::string role, std::string content, MessageImportance importance) const;
  // An "assistant" message of importance High with the tool calls it asks for.
  Status add_assistant_message(std::string content, std::vector<HistoryToolCall> tool_calls) const;
  // A "tool_result" message; the record then joins the task's tool results.
  // Oversized texts of the record (content, display text, error) are first
  // spilled to a temp file and cut (spill_oversized_texts); the record as
  // kept, with its cut texts, is returned for the caller to show and keep.
  Result<ToolCallOutcome> add_tool_result(ToolCallOutcome outcome) const;
  // Binds the session file (creating its folder) and rewrites it from the
  // history; an empty history writes nothing.
  Status bind_file(const std::filesystem::path& path) const;
  // Replaces the history from a session file and binds it. Key facts, the
  // task's tool results and the compression counters are reset; nothing is
  // written. On a read error nothing changes.
  Status load_file(const std::filesystem::path& path) const;
  // The compact context text (n = 3 when absent).
  Result<std::string> get_compact_context(std::optional<std::size_t> n = std::nullopt) const;
  // A copy of the medium of the newest task tool result, if it has one.
  Result<std::optional<tools::MediaContent>> get_last_tool_media() const;
  // The chat messages for a model request, from the newest summary on.
  Result<std::vector<llm::OpenRouterMessage>> get_chat_messages() const;
  // Keeps `fact` unless it is already kept or 10 facts are. No reply: the
  // sender waits only for room in the queue, never for the requests before
  // it; the fact is kept in its place in the order.
  void add_key_fact(std::string fact) const;
  Result<ConversationCounters> get_counters() const;
  // Empties the history, the task's tool results and the key facts and resets
  // the counters; the bound file stays bound and untouched.
  Status clear() const;
  Result<std::uint64_t> get_total_tokens() const;
  Result<ConversationStats> get_stats() const;
  Result<std::vector<HistoryMessage>> get_all_messages() const;

  // True when both handles reach the same service (or neither reaches one).
  bool same_service(const ConversationHandle& other) const { return service_ == other.service_; }

  // A handle to the same service through which the model's summary that an
  // added message (add_message, add_assistant_message, add_tool_result) sets
  // off stops when `stop` stops the task (see add_history_message). Copies
  // of it carry `stop` along.
  ConversationHandle with_summary_stop(SummaryStop stop) const;

 private:
  friend class SessionManager;
  friend ConversationHandle spawn_conversation_service(ConversationConfig config, UnixClock clock);
  explicit ConversationHandle(std::shared_ptr<ConversationService> service);

  std::shared_ptr<ConversationService> service_;
  std::optional<SummaryStop> summary_stop_;
};

// Starts a service with empty state, no bound file and `config`. `clock`
// stamps last access times (empty: the system clock).
ConversationHandle spawn_conversation_service(ConversationConfig config, UnixClock clock = {});

}  // namespace torvik::session
