#pragma once

// The interactive console's coloured status lines (printed through
// display_print_line, so they reach whichever renderer is in charge) and its
// default settings.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace torvik::display {

// "✅ text" (green when `colored`).
void print_success_line(std::string_view text, bool colored);
// "❌ text" (red when `colored`).
void print_error_line(std::string_view text, bool colored);
// The text (grey when `colored`).
void print_info_line(std::string_view text, bool colored);
// The farewell line.
void print_goodbye(bool colored);
// "\x1b[90m" + text + "\x1b[0m".
std::string grey_text(std::string_view text);

struct InteractiveConsoleSettings {
  // The line editor's history file.
  std::string history_file_path;
  // A count and a switch whose use the interactive console decides.
  std::size_t count = 10;
  bool flag = true;
  // Print the response time of each task.
  bool show_response_time = false;
  // The `colored` flag handed to the console line functions.
  bool use_colors = true;
};

// The defaults; the history file is ".tvk_history" under `base_dir` (pass
// config::user_base_dir()), or the bare relative ".tvk_history" without one.
InteractiveConsoleSettings interactive_console_settings(const std::optional<std::filesystem::path>& base_dir);

}  // namespace torvik::display
