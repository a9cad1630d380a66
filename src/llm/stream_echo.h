#pragma once

// The live echo of streamed model text.

#include <optional>
#include <string>
#include <string_view>

namespace torvik::llm {

// Shows one piece of streamed text: printed without a line break on the
// process-wide renderer, and appended to the growing "assistant_thought"
// message of the renderer in charge of `session_id` (render_message with the
// stream flag). An empty piece does nothing. Never fails; thread-safe.
void echo_stream_delta(const std::optional<std::string>& session_id, std::string_view piece);

}  // namespace torvik::llm
