#pragma once

// The interface through which every user-visible line, piece of text,
// structured agent message and question passes, and the records it carries.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace torvik::display {

// One structured message of an agent, handed to render_message unchanged.
struct DisplayMessage {
  // "user", "assistant_thought", "assistant_reasoning", "assistant_final",
  // "tool_plan", "tool_result", ...
  std::string msg_type;
  std::string msg_content;
  // Selects the per-session renderer (renderer_for_session).
  std::optional<std::string> session_id;
  // Set on the (empty) piece that ends a streamed message.
  std::optional<bool> stopped;
  // Outcome of the reported step, passed through unchanged.
  std::optional<bool> success;
};

// Shows lines, text and messages and asks the user questions. Renderers are
// shared between threads through DisplayRendererHandle: every implementation
// must be thread-safe. The operations are declared in their fixed order.
class DisplayRenderer {
 public:
  virtual ~DisplayRenderer() = default;

  // Shows one line; the renderer adds the line break.
  virtual void render_line(std::string_view text) = 0;
  // Shows `text` unchanged, without a line break, and makes it visible at
  // once (prompts, streamed model output).
  virtual void render_text(std::string_view text) = 0;
  // Shows one structured message; `stream` marks a fragment to append to a
  // message that is growing. Without a message the call does nothing.
  virtual void render_message(const std::optional<DisplayMessage>& message, bool stream) = 0;
  // Reads one line typed by the user. Default: renderers that cannot read
  // input answer the empty text at once.
  virtual std::string read_line() { return {}; }
  // Asks a question (`prompt`, when given) and returns the answer; `kind`
  // names the answers the caller offers (e.g. "ynq"). Default: "".
  virtual std::string request_confirmation(std::optional<std::string_view> prompt, std::string_view kind) {
    (void)prompt;
    (void)kind;
    return {};
  }
  // Reads one line that must not be shown while typed (an API key). Default:
  // read_line. The answer is a secret: never log or display it.
  virtual std::string read_secret_line() { return read_line(); }
  // True once the input has ended, so that a loop reading lines can tell
  // the end from an empty line (read_line answers "" for both). Default:
  // false.
  virtual bool input_ended() { return false; }
  // True when what render_text shows is watched as it comes (a terminal, a
  // window): streamed text is then best shown piece by piece. False when it
  // is read afterwards, whole (output redirected to a file or a pipe, read by
  // a script): streamed text is then best written once it is complete.
  // Default: true.
  virtual bool shows_text_live() { return true; }
};

// Reference-counted handle; a renderer lives until its last handle goes.
using DisplayRendererHandle = std::shared_ptr<DisplayRenderer>;

// Which renderer operation a DisplayEvent stands for.
enum class DisplayEventKind {
  Line,     // render_line
  Raw,      // render_text
  Message,  // render_message
};

// The serialisable form of one renderer call, carried from a sandbox worker
// to its parent process. Fields are in wire order.
struct DisplayEvent {
  DisplayEventKind kind = DisplayEventKind::Line;
  // The line or text; for Message the msg_content.
  std::string text;
  // For Message: the message's msg_type; absent otherwise.
  std::optional<std::string> msg_type;
  std::optional<std::string> session_id;
  std::optional<bool> stopped;
  std::optional<bool> success;
  // render_message's stream flag; false for Line and Raw.
  bool stream = false;
};

}  // namespace torvik::display
