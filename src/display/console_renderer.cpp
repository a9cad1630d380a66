#include "display/console_renderer.h"

#include <string>

#include "platform/key_state.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "utils/encoding.h"

namespace torvik::display {

ConsoleRenderer::ConsoleRenderer(std::FILE* in, std::FILE* out)
    : in_(in), out_(out), live_(platform::is_terminal(out)) {}

void ConsoleRenderer::write_locked(std::string_view text, std::string_view end) {
  // Errors (a closed pipe) lose the output; the caller carries on. A reader
  // that has gone must not end the process with SIGPIPE.
  platform::without_pipe_signal([&] {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), out_);
    if (!end.empty()) std::fwrite(end.data(), 1, end.size(), out_);
    std::fflush(out_);
  });
}

void ConsoleRenderer::render_line(std::string_view text) {
  // Written in two parts under one lock: a huge line is not copied to gain
  // its line break.
  std::lock_guard lock(mutex_);
  write_locked(text, "\n");
}

void ConsoleRenderer::render_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  write_locked(text);
}

bool ConsoleRenderer::shows_text_live() { return live_; }

void ConsoleRenderer::render_message(const std::optional<DisplayMessage>& /*message*/, bool /*stream*/) {}

std::string ConsoleRenderer::read_line_locked(bool secret) {
  // A question asked while a task runs: the line is the answer, not keys
  // for the task's Escape watch.
  platform::TerminalEscapeWatchPause pause;
  platform::restore_line_mode(in_);
  std::optional<platform::ScopedEchoOff> echo_off;
  if (secret) echo_off.emplace(in_);

  std::string line;
  bool newline = false;
  int c = 0;
  while ((c = std::fgetc(in_)) != EOF) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') {
      newline = true;
      break;
    }
  }
  if (!newline) {
    bool failed = std::ferror(in_) != 0;
    // Clear end-of-input so that a terminal can be read again next time; a
    // pipe at its end answers end-of-input again at once.
    std::clearerr(in_);
    if (failed) return {};
    if (line.empty()) input_ended_ = true;
  }
  if (line.empty() || !text::is_valid_utf8(line)) return {};
  return text::trim_unicode_white_space(line);
}

std::string ConsoleRenderer::read_line() {
  std::lock_guard lock(mutex_);
  return read_line_locked(false);
}

bool ConsoleRenderer::input_ended() {
  std::lock_guard lock(mutex_);
  return input_ended_;
}

std::string ConsoleRenderer::read_secret_line() {
  std::lock_guard lock(mutex_);
  return read_line_locked(true);
}

std::string ConsoleRenderer::request_confirmation(std::optional<std::string_view> prompt,
                                                  std::string_view /*kind*/) {
  if (prompt) {
    std::lock_guard lock(mutex_);
    write_locked(*prompt);
  }
  return text::to_lower(read_line());
}

}  // namespace torvik::display
