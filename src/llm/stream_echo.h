#pragma once

// The display of streamed model text: the echo of one attempt at a reply,
// the marker filter that stops showing text where a tool-call marker begins,
// and the message that ends a streamed reply.

#include <optional>
#include <string>
#include <string_view>

#include "display/renderer.h"

namespace torvik::llm {

// Hands `message` to render_message (with `stream`) of the renderer
// registered for its session id, else of the process-wide renderer. Never
// fails; thread-safe.
void dispatch_display_event(display::DisplayMessage message, bool stream);

// Tells the renderer in charge of `session_id` that the streamed text is
// complete: an empty "assistant_thought" message with `stopped` true, sent
// with the stream flag.
void end_stream_display(const std::optional<std::string>& session_id);

// The line that follows the text of a streamed reply that broke off: what
// was shown of it is not the answer.
inline constexpr std::string_view kAbandonedReplyLine =
    "⚠️ 回复中断，以上未完成的内容作废";

// The echo of one attempt at a streamed reply. Each piece goes unchanged to
// the renderer in charge of `session_id`, appended to its growing
// "assistant_thought" message (render_message with the stream flag), and to
// the process-wide renderer with its control characters made visible
// (text::visible_controls), so that the model's text cannot drive the
// terminal; a character or a CR LF cut between two pieces is put together
// first. Where the process-wide renderer shows text live
// (DisplayRenderer::shows_text_live) every piece is printed as it comes;
// elsewhere (output read by a script) the text is held and printed by
// finish(), so that only a reply that completed is written.
//
// An attempt ends with finish() when the reply completed, or with abandon()
// when it broke off (a failed read, a time limit, an abort); an echo
// destroyed without either is abandoned. Not thread-safe.
class StreamedReplyEcho {
 public:
  explicit StreamedReplyEcho(std::optional<std::string> session_id);
  ~StreamedReplyEcho();
  StreamedReplyEcho(const StreamedReplyEcho&) = delete;
  StreamedReplyEcho& operator=(const StreamedReplyEcho&) = delete;

  // Shows the next piece; an empty piece does nothing. Ignored once ended.
  void show(std::string_view piece);
  // The reply is complete: what was held or carried is printed.
  void finish();
  // The reply broke off: held text is dropped; on a live display where text
  // was shown, its line is ended and kAbandonedReplyLine printed, and the
  // session's renderer is told the streamed text ended (end_stream_display),
  // so that the next attempt starts a message of its own.
  void abandon();

 private:
  // Prints `text` in visible form now, or holds it.
  void print(std::string_view text);

  std::optional<std::string> session_id_;
  bool live_;
  std::string carry_;          // the end of the last piece: a cut character or a CR
  std::string held_;           // printed by finish() where the display is not live
  bool sent_ = false;          // a piece went to the session's renderer
  bool shown_ = false;         // something was printed
  bool at_line_start_ = true;  // what was printed ends with a line feed
  bool ended_ = false;
};

// The display of a streamed reply that may write tool calls into its text as
// "<TOOL_CALL>" blocks: text is shown as it arrives, one character at a time,
// through a StreamedReplyEcho, until the marker is complete; the marker and
// everything after it are never shown. A "<" that turns out not to begin
// the marker is shown with the characters held back behind it. When the
// marker completes, the stream's end is announced at once
// (end_stream_display) and later pieces are ignored. One filter per attempt
// at a reply; finish() or abandon() end it as they end the echo (a filter
// destroyed without either is abandoned). Not thread-safe.
class MarkerStreamFilter {
 public:
  explicit MarkerStreamFilter(std::optional<std::string> session_id)
      : session_id_(session_id), echo_(std::move(session_id)) {}

  // Takes the next piece of the reply's text.
  void feed(std::string_view piece);

  // True once the marker has been seen.
  bool stopped() const { return stopped_; }

  // The reply completed / broke off (StreamedReplyEcho).
  void finish() { echo_.finish(); }
  void abandon() { echo_.abandon(); }

 private:
  std::optional<std::string> session_id_;
  StreamedReplyEcho echo_;
  std::string pending_;  // a held-back beginning of the marker
  bool stopped_ = false;
};

}  // namespace torvik::llm
