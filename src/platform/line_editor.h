#pragma once

// The console's line editor: a prompt, Emacs-style editing keys, a history
// walked with the up and down arrows, Ctrl+L to clear the screen, and a hint
// that a caller computes from the line typed so far. On a terminal the hint is
// drawn in grey after the cursor when the cursor stands at the end of the
// line, and Tab accepts it; where no hint shows, Tab is a tab in the text.
// While a line is read the terminal marks pasted text (bracketed paste, when
// it offers that): a paste is text, its tabs and ESC bytes included, and
// each of its line breaks ends a line, so that a paste of several lines gives
// them one by one to this and the next reads. Keys already typed when a line
// ends (a paste the terminal does not mark, typing ahead) are taken from the
// terminal then and kept for the next reads, so that what runs in between
// does not take them for its keys. When the input is not a terminal (a
// pipe, a file) the prompt is printed and plain lines are read; the history
// still works.

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace torvik::platform {

// The text to show after the cursor for the whole line typed so far, or
// nullopt for none.
using LineHintFunction = std::function<std::optional<std::string>(std::string_view line)>;

struct LineEditorOptions {
  // Entries kept in the history; the oldest go first.
  std::size_t max_history = 100;
  // May be empty (no hint).
  LineHintFunction hint;
};

enum class LineReadStatus {
  Line,         // `line` holds the line, without its line break
  Interrupted,  // Ctrl+C was pressed while reading
  EndOfInput,   // Ctrl+D on an empty line, or the end of a pipe or file
  Failed,       // the input could not be read; `error` says why
};

struct LineRead {
  LineReadStatus status = LineReadStatus::Line;
  std::string line;
  std::optional<Error> error;
};

// One editor per console. The streams are not owned and must outlive the
// editor. While read_line runs on a terminal, the terminal is in raw mode and
// Ctrl+C arrives as a key (it ends the read as Interrupted, no signal is
// raised); between reads the terminal is in its normal mode. Not thread-safe:
// one thread uses an editor at a time.
class LineEditor {
 public:
  virtual ~LineEditor() = default;

  // Shows `prompt` and reads one line.
  virtual LineRead read_line(std::string_view prompt) = 0;

  // Adds `line` as the newest entry; a line equal to the newest entry is not
  // added again.
  virtual Status add_history(std::string_view line) = 0;

  // Replaces the history with the entries saved in `path`.
  virtual Status load_history(const std::filesystem::path& path) = 0;

  // Writes the history to `path`. A missing file is created readable and
  // writable by the user only.
  virtual Status save_history(const std::filesystem::path& path) = 0;
};

// An editor reading `in` and writing `out`. Selects the user's character
// set (UTF-8 when the environment names none) for the editing display.
Result<std::unique_ptr<LineEditor>> create_line_editor(std::FILE* in, std::FILE* out,
                                                       LineEditorOptions options);

}  // namespace torvik::platform
