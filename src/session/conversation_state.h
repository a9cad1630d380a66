#pragma once

// The state one conversation service owns, and the operations on it that the
// service's requests and the context compression share. None of these
// functions lock anything: the service calls them while it serves one request
// at a time, which is what keeps a session's history and file lines in order.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_toml.h"
#include "global_state/abort_flags.h"
#include "llm/chat_client.h"
#include "llm/chat_request.h"
#include "session/session_message.h"
#include "tools/tool_execution_record.h"
#include "utils/result.h"

namespace torvik::session {

using config::CompressionMode;
using tools::ToolCallOutcome;

// Compression settings copied into every service. The defaults are the
// values the application uses.
struct ConversationConfig {
  std::uint64_t max_context_tokens = 48000;
  // The shared chat client; without one, LLM mode compresses locally.
  std::shared_ptr<const llm::ChatClient> llm_client;
  float compression_threshold = 0.92f;
  float target_compression_ratio = 0.3f;
  CompressionMode compression_mode = CompressionMode::LLM;
};

// What stops the model's summary that adding a message sets off, as it
// stops the task's chat calls (llm::ChatCallOptions::interrupt and
// session_id): the task's stop flag, which its Escape watcher and Ctrl+C
// set, and its session's stop flag.
struct SummaryStop {
  global_state::InterruptFlag interrupt;
  std::optional<std::string> session_id;
};

struct ConversationState {
  // The whole history in arrival order; only clear and load shorten it.
  std::deque<HistoryMessage> messages;
  // Tool results of the current task; emptied when a "user" message arrives.
  std::vector<ToolCallOutcome> task_tool_results;
  // Facts kept across compressions: at most 10, no duplicates.
  std::vector<std::string> key_facts;
  std::optional<std::filesystem::path> session_file;
  // True when the bound file may end inside a line: it was loaded (a run
  // killed mid-write leaves half a line) or the last append failed (a short
  // write on a full disk). The next append then looks at the file's last
  // byte first.
  bool session_file_may_end_inside_line = false;
  ConversationConfig config;
  // Token total since the newest summary.
  std::uint64_t total_tokens = 0;
  std::uint32_t total_compressions = 0;
  std::optional<Timestamp> last_compression;
};

inline constexpr std::size_t kMaxKeyFacts = 10;

// Index of the newest message with role "bridge" (a summary), or 0 when there
// is none: where the model's view of the history starts.
std::size_t view_start(const ConversationState& state);

// Appends the newest message's line to the bound file (created if missing;
// its folder is not). Success without a bound file or without messages.
// When the file may end inside a line and does, a line feed goes first, so
// that only the broken line is lost and not this one too.
Status append_message_line(ConversationState& state);

// The content of the tool message that answers a call the history holds no
// result for: the run was cut while the tool ran (Ctrl+C ends juvo at once)
// or before it ran.
inline constexpr std::string_view kInterruptedCallText = "工具调用被中断，未返回结果";

// The chat messages for a model request, from the newest summary on:
// "bridge", "memory" and "user" as user messages, "assistant" with its tool
// calls (none when its list is empty), "assistant_final" as an assistant
// message, "tool_result" as a tool message; other roles are left out.
// Chat services refuse a request in which a tool message does not answer a
// call of the assistant message before it, or a call is not answered before
// the next message of another kind, so the request is mended as it is built
// and the history itself is never changed (stored files stay as they are):
// - a result answers the call with its id, or, when it has none (results
//   stored by earlier releases), the first call not yet answered;
// - a result without an id that answers no call is sent as a user message;
//   a result whose call is not in view is left out;
// - each call left unanswered gets a tool message of kInterruptedCallText
//   (after the tool messages that follow it, in the order of the calls);
// - a summary stored between a call and its results counts as standing
//   before the call: the assistant message and its earlier results follow
//   the summary.
std::vector<llm::OpenRouterMessage> build_llm_messages(const ConversationState& state);

// True when `message` is a tool result that would answer a call still open
// in the request built from the history (see build_llm_messages).
bool answers_open_call(const ConversationState& state, const HistoryMessage& message);

// True when a call of the history's newest assistant message has no result
// yet.
bool has_open_calls(const ConversationState& state);

// The compact context text: key facts (first `n` in byte order), up to `n`
// earlier tool results, the other messages, then the latest tool result.
std::string compact_context(const ConversationState& state, std::size_t n);

// Adds a message: computes its token count, compresses the history first when
// the running total would pass the threshold, empties the task's tool results
// for a "user" message, stamps the current time, stores it and appends its
// line to the bound file. A tool result that answers an open call is stored
// before any compression it sets off, and the summary then follows the last
// result of its call list (a summary never comes between a call and its
// results). File errors are logged, never returned. A summary that `stop`
// stops while the model writes it is dropped, and the history stays as it
// was without it (see compress_history).
void add_history_message(ConversationState& state, HistoryMessage message,
                         const std::optional<SummaryStop>& stop = std::nullopt);

}  // namespace torvik::session
