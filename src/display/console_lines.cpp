#include "display/console_lines.h"

#include <fmt/color.h>
#include <fmt/format.h>

#include "display/registry.h"
#include "utils/encoding.h"

namespace torvik::display {
namespace {

std::string paint(std::string_view text, fmt::text_style style) { return fmt::format(style, "{}", text); }

void print_status_line(std::string_view mark, std::string_view text, bool colored,
                       fmt::terminal_color color) {
  if (colored) {
    const auto style = fmt::fg(color);
    display_print_line(fmt::format("{} {}", paint(mark, style), paint(text, style)));
  } else {
    display_print_line(fmt::format("{} {}", mark, text));
  }
}

}  // namespace

void print_success_line(std::string_view text, bool colored) {
  print_status_line("✅", text, colored, fmt::terminal_color::green);
}

void print_error_line(std::string_view text, bool colored) {
  print_status_line("❌", text, colored, fmt::terminal_color::red);
}

void print_info_line(std::string_view text, bool colored) {
  display_print_line(colored ? paint(text, fmt::fg(fmt::terminal_color::bright_black)) : std::string(text));
}

void print_goodbye(bool colored) {
  if (colored) {
    display_print_line("\n" + paint("👋 再见！感谢使用 YelkMgr LLM CLI!",
                                    fmt::emphasis::bold | fmt::fg(fmt::terminal_color::bright_green)));
  } else {
    display_print_line("\n再见！");
  }
}

std::string grey_text(std::string_view text) {
  std::string out = "\x1b[90m";
  out.append(text);
  out.append("\x1b[0m");
  return out;
}

InteractiveConsoleSettings interactive_console_settings(
    const std::optional<std::filesystem::path>& base_dir) {
  InteractiveConsoleSettings settings;
  if (base_dir) {
    // Bytes that are not valid UTF-8 become U+FFFD.
    const std::filesystem::path history = *base_dir / ".tvk_history";
    settings.history_file_path = text::utf8_lossy(history.native());
  } else {
    settings.history_file_path = ".tvk_history";
  }
  return settings;
}

}  // namespace torvik::display
