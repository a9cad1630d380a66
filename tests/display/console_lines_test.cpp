#include "display/console_lines.h"

#include <gtest/gtest.h>

#include "display/registry.h"
#include "support/recording_renderer.h"

namespace torvik::display {
namespace {

using torvik::testing::RecordingRenderer;
using torvik::testing::ScopedProcessRenderer;

TEST(ConsoleLines, PrintThroughTheProcessRenderer) {
  struct Case {
    const char* name;
    void (*print)();
    std::string line;
  };
  const std::vector<Case> cases = {
      {"success plain", [] { print_success_line("saved", false); }, "✅ saved"},
      {"success coloured", [] { print_success_line("saved", true); },
       "\x1b[32m✅\x1b[0m \x1b[32msaved\x1b[0m"},
      {"error plain", [] { print_error_line("x", false); }, "❌ x"},
      {"error coloured", [] { print_error_line("x", true); }, "\x1b[31m❌\x1b[0m \x1b[31mx\x1b[0m"},
      {"info plain", [] { print_info_line("note", false); }, "note"},
      {"info coloured", [] { print_info_line("note", true); }, "\x1b[90mnote\x1b[0m"},
      {"goodbye plain", [] { print_goodbye(false); }, "\n再见！"},
      {"goodbye coloured", [] { print_goodbye(true); },
       "\n\x1b[1m\x1b[92m👋 再见！感谢使用 YelkMgr LLM CLI!\x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<RecordingRenderer>();
    ScopedProcessRenderer scope(recorder);
    c.print();
    EXPECT_EQ(recorder->calls(), (std::vector<std::string>{"line:" + c.line}));
  }
}

TEST(ConsoleLines, GoodbyeOnTheConsole) {
  ::testing::internal::CaptureStdout();
  print_goodbye(false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n再见！\n");
}

TEST(ConsoleLines, GreyTextIsWrappedLiterally) {
  EXPECT_EQ(grey_text("hint"), "\x1b[90mhint\x1b[0m");
  EXPECT_EQ(grey_text(""), "\x1b[90m\x1b[0m");
}

TEST(ConsoleLines, InteractiveConsoleDefaults) {
  InteractiveConsoleSettings s =
      interactive_console_settings(std::filesystem::path("/home/u/AppData/Local/juvo"));
  EXPECT_EQ(s.history_file_path, "/home/u/AppData/Local/juvo/.tvk_history");
  EXPECT_EQ(s.count, 10u);
  EXPECT_TRUE(s.flag);
  EXPECT_FALSE(s.show_response_time);
  EXPECT_TRUE(s.use_colors);

  EXPECT_EQ(interactive_console_settings(std::nullopt).history_file_path, ".tvk_history");
  // Bytes that are not UTF-8 in the folder name become U+FFFD.
  EXPECT_EQ(interactive_console_settings(std::filesystem::path("/tmp/b\xFFx")).history_file_path,
            "/tmp/b\xEF\xBF\xBDx/.tvk_history");
}

}  // namespace
}  // namespace torvik::display
