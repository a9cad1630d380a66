#include "llm/stream_echo.h"

#include <utility>

#include "display/registry.h"
#include "utils/text.h"

namespace torvik::llm {
namespace {

constexpr std::string_view kToolCallMarker = "<TOOL_CALL>";

display::DisplayMessage thought_message(const std::optional<std::string>& session_id, std::string_view text) {
  display::DisplayMessage message;
  message.msg_type = "assistant_thought";
  message.msg_content = std::string(text);
  message.session_id = session_id;
  return message;
}

}  // namespace

void dispatch_display_event(display::DisplayMessage message, bool stream) {
  std::optional<std::string_view> id;
  if (message.session_id) id = *message.session_id;
  display::renderer_for_session(id)->render_message(std::move(message), stream);
}

void end_stream_display(const std::optional<std::string>& session_id) {
  display::DisplayMessage message = thought_message(session_id, "");
  message.stopped = true;
  dispatch_display_event(std::move(message), true);
}

StreamedReplyEcho::StreamedReplyEcho(std::optional<std::string> session_id)
    : session_id_(std::move(session_id)), live_(display::current_display_renderer()->shows_text_live()) {}

StreamedReplyEcho::~StreamedReplyEcho() { abandon(); }

void StreamedReplyEcho::show(std::string_view piece) {
  if (ended_ || piece.empty()) return;
  dispatch_display_event(thought_message(session_id_, piece), true);
  sent_ = true;
  // The piece is joined to a carried end only when there is one: most
  // pieces are printed from where they are.
  std::string joined;
  std::string_view text = piece;
  if (!carry_.empty()) {
    joined = std::exchange(carry_, std::string());
    joined.append(piece);
    text = joined;
  }
  // A character cut by the end of the piece is shown whole with the next
  // one, and so is a CR that may be the start of a line end.
  std::size_t cut = text::utf8_cut_point(text);
  if (cut == text.size() && text.ends_with('\r')) --cut;
  carry_.assign(text.substr(cut));
  print(text.substr(0, cut));
}

void StreamedReplyEcho::print(std::string_view text) {
  if (text.empty()) return;
  if (!live_) {
    text::append_visible_controls(text, held_);
    return;
  }
  std::string visible = text::visible_controls(text);
  shown_ = true;
  at_line_start_ = visible.ends_with('\n');
  display::display_print(std::move(visible));
}

void StreamedReplyEcho::finish() {
  if (ended_) return;
  print(std::exchange(carry_, std::string()));
  ended_ = true;
  if (!held_.empty()) display::display_print(std::exchange(held_, std::string()));
}

void StreamedReplyEcho::abandon() {
  if (ended_) return;
  ended_ = true;
  carry_.clear();
  held_.clear();
  if (shown_) {
    if (!at_line_start_) display::display_print("\n");
    display::display_print_line(std::string(kAbandonedReplyLine));
  }
  if (sent_) end_stream_display(session_id_);
}

void MarkerStreamFilter::feed(std::string_view piece) {
  std::size_t pos = 0;
  while (!stopped_ && pos < piece.size()) {
    const std::size_t start = pos;
    (void)text::next_code_point(piece, pos);
    const std::string_view ch = piece.substr(start, pos - start);
    if (ch == "<") {
      if (!pending_.empty()) echo_.show(pending_);
      pending_ = "<";
    } else if (!pending_.empty()) {
      pending_ += ch;
      if (pending_ == kToolCallMarker) {
        pending_.clear();
        stopped_ = true;
        end_stream_display(session_id_);
      } else if (!kToolCallMarker.starts_with(pending_)) {
        echo_.show(pending_);
        pending_.clear();
      }
    } else {
      echo_.show(ch);
    }
  }
}

}  // namespace torvik::llm
