#pragma once

// Context compression: the summary that replaces the older history in the
// model's view, written by the model with a fixed eight-section prompt or
// built locally. add_history_message (conversation_state.h) runs it.

#include <cstdint>
#include <string>
#include <vector>

#include "session/conversation_state.h"

namespace torvik::session {

// The summary's target size in tokens: max_context_tokens times
// target_compression_ratio in 32-bit floating point, truncated (negative and
// NaN give 0, values past the 64-bit range its largest value).
std::uint64_t compression_target(const ConversationConfig& config);

// The system prompt of a model-written summary: lines joined by "\r\n", the
// eight sections, and the closing line naming `target`.
std::string compression_prompt(std::uint64_t target);

// A summary built without the model: counts, up to 16 key facts and the last
// 16 messages (each content cut to 1024 bytes), the whole cut to
// max(4 * target, 25600) bytes.
std::string local_summary(const std::vector<std::string>& key_facts,
                          const std::vector<HistoryMessage>& messages, std::uint64_t target);

// Stores a summary message of the history (role "bridge") unless the mode is
// Disabled, the history is empty or its newest message already is a summary.
// Blocking: an LLM-mode summary waits for the chat call; a failed call falls
// back to the local summary. A call that `stop` stops (the Escape key,
// Ctrl+C, a stop button) ends the compression at once with nothing changed:
// no summary stored or written, the counters as they were.
void compress_history(ConversationState& state, const std::optional<SummaryStop>& stop = std::nullopt);

}  // namespace torvik::session
