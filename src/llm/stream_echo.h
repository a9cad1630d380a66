#pragma once

// The live display of streamed model text: the plain echo of every piece, the
// marker filter that stops showing text where a tool-call marker begins, and
// the message that ends a streamed reply.

#include <optional>
#include <string>
#include <string_view>

#include "display/renderer.h"

namespace torvik::llm {

// Hands `message` to render_message (with `stream`) of the renderer
// registered for its session id, else of the process-wide renderer. Never
// fails; thread-safe.
void dispatch_display_event(display::DisplayMessage message, bool stream);

// Shows one piece of streamed text: printed without a line break on the
// process-wide renderer, and appended to the growing "assistant_thought"
// message of the renderer in charge of `session_id` (render_message with the
// stream flag). An empty piece does nothing. Never fails; thread-safe.
void echo_stream_delta(const std::optional<std::string>& session_id, std::string_view piece);

// Tells the renderer in charge of `session_id` that the streamed text is
// complete: an empty "assistant_thought" message with `stopped` true, sent
// with the stream flag.
void end_stream_display(const std::optional<std::string>& session_id);

// The display of a streamed reply that may write tool calls into its text as
// "<TOOL_CALL>" blocks: text is shown as it arrives, one character at a time,
// until the marker is complete; the marker and everything after it are never
// shown. A "<" that turns out not to begin the marker is shown with the
// characters held back behind it. When the marker completes, the stream's
// end is announced at once (end_stream_display) and later pieces are
// ignored. One filter per reply; not thread-safe.
class MarkerStreamFilter {
 public:
  explicit MarkerStreamFilter(std::optional<std::string> session_id) : session_id_(std::move(session_id)) {}

  // Takes the next piece of the reply's text.
  void feed(std::string_view piece);

  // True once the marker has been seen.
  bool stopped() const { return stopped_; }

 private:
  void show(std::string_view text) const;

  std::optional<std::string> session_id_;
  std::string pending_;  // a held-back beginning of the marker
  bool stopped_ = false;
};

}  // namespace torvik::llm
