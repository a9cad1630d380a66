#pragma once

// The default renderer: prints on standard output and reads standard input.

#include <cstdio>
#include <mutex>

#include "display/renderer.h"

namespace torvik::display {

// Writes lines and text to `out` (flushed after every call) and reads lines
// from `in`. One lock serialises its operations: a line, a prompt and the
// wait for an answer are never interleaved with another call on the same
// renderer. A failed write (e.g. a closed pipe) loses the output silently.
// The streams are not owned and must outlive the renderer. Thread-safe.
class ConsoleRenderer final : public DisplayRenderer {
 public:
  explicit ConsoleRenderer(std::FILE* in = stdin, std::FILE* out = stdout);

  void render_line(std::string_view text) override;
  void render_text(std::string_view text) override;
  // Structured messages are not shown on the console.
  void render_message(const std::optional<DisplayMessage>& message, bool stream) override;
  // One line with surrounding white space trimmed; "" at end of input, on a
  // read error or when the line is not valid UTF-8. On a terminal, line mode
  // and echo are switched back on first.
  std::string read_line() override;
  // Prints the prompt (no line break), reads a line, returns it lower-cased.
  std::string request_confirmation(std::optional<std::string_view> prompt, std::string_view kind) override;
  // As read_line, with echo switched off while reading when the input is a
  // terminal (only the closing Enter is echoed). A pipe is read as read_line
  // reads it.
  std::string read_secret_line() override;
  // True once a read has met the end of the input (and "" was answered).
  bool input_ended() override;
  // True when the output stream is a terminal.
  bool shows_text_live() override;

 private:
  std::string read_line_locked(bool secret);
  // Writes `text`, then `end`, and flushes.
  void write_locked(std::string_view text, std::string_view end = {});

  std::mutex mutex_;
  std::FILE* in_;
  std::FILE* out_;
  const bool live_;
  bool input_ended_ = false;
};

}  // namespace torvik::display
