#include "llm/stream_echo.h"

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

void echo_stream_delta(const std::optional<std::string>& session_id, std::string_view piece) {
  if (piece.empty()) return;
  display::display_print(std::string(piece));
  dispatch_display_event(thought_message(session_id, piece), true);
}

void end_stream_display(const std::optional<std::string>& session_id) {
  display::DisplayMessage message = thought_message(session_id, "");
  message.stopped = true;
  dispatch_display_event(std::move(message), true);
}

void MarkerStreamFilter::show(std::string_view text) const { echo_stream_delta(session_id_, text); }

void MarkerStreamFilter::feed(std::string_view piece) {
  std::size_t pos = 0;
  while (!stopped_ && pos < piece.size()) {
    const std::size_t start = pos;
    (void)text::next_code_point(piece, pos);
    const std::string_view ch = piece.substr(start, pos - start);
    if (ch == "<") {
      if (!pending_.empty()) show(pending_);
      pending_ = "<";
    } else if (!pending_.empty()) {
      pending_ += ch;
      if (pending_ == kToolCallMarker) {
        pending_.clear();
        stopped_ = true;
        end_stream_display(session_id_);
      } else if (!kToolCallMarker.starts_with(pending_)) {
        show(pending_);
        pending_.clear();
      }
    } else {
      show(ch);
    }
  }
}

}  // namespace torvik::llm
