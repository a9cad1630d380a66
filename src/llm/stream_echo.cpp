#include "llm/stream_echo.h"

#include "display/registry.h"

namespace torvik::llm {

void echo_stream_delta(const std::optional<std::string>& session_id, std::string_view piece) {
  if (piece.empty()) return;
  display::display_print(std::string(piece));
  display::DisplayMessage message;
  message.msg_type = "assistant_thought";
  message.msg_content = std::string(piece);
  message.session_id = session_id;
  std::optional<std::string_view> id;
  if (session_id) id = *session_id;
  display::renderer_for_session(id)->render_message(std::move(message), true);
}

}  // namespace torvik::llm
