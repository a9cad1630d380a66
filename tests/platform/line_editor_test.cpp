// The line editor on a real pseudo terminal: the test plays the user at the
// terminal's other end and types as soon as the prompt shows.

#include "platform/line_editor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace torvik::platform {
namespace {

class LineEditorTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    ASSERT_EQ(::openpty(&user_, &terminal_, nullptr, nullptr, &size), 0);
    in_ = ::fdopen(::dup(terminal_), "r");
    out_ = ::fdopen(::dup(terminal_), "w");
    ASSERT_NE(in_, nullptr);
    ASSERT_NE(out_, nullptr);
  }

  void TearDown() override {
    if (in_ != nullptr) std::fclose(in_);
    if (out_ != nullptr) std::fclose(out_);
    ::close(terminal_);
    ::close(user_);
  }

  // Reads what the editor draws until `text` shows; false after 10 s.
  bool wait_for_screen(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (screen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{user_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(user_, buffer, sizeof buffer);
      if (n <= 0) return false;
      screen_.append(buffer, static_cast<std::size_t>(n));
    }
    screen_.clear();
    return true;
  }

  // Fills the terminal's output with text the user has not read yet, so the
  // editor's next write waits until the test reads the screen.
  void fill_terminal_output() {
    const int writer = ::open(::ptsname(user_), O_WRONLY | O_NONBLOCK | O_NOCTTY);
    ASSERT_GE(writer, 0);
    // The terminal moves written text along on a kernel worker, which can
    // make room again shortly after a write is refused; full means refused
    // twice in a row with a pause between.
    const std::string filler(4096, 'x');
    for (int refused = 0; refused < 2;) {
      if (::write(writer, filler.data(), filler.size()) > 0) {
        refused = 0;
      } else {
        ++refused;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    ::close(writer);
  }

  // Whether the terminal leaves line mode within 10 s.
  bool leaves_line_mode() const {
    for (int i = 0; i < 200; ++i) {
      if (!terminal_in_line_mode()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  bool terminal_in_line_mode() const {
    termios mode{};
    return ::tcgetattr(user_, &mode) == 0 && (mode.c_lflag & ICANON) != 0;
  }

  void type(std::string_view keys) {
    ASSERT_EQ(::write(user_, keys.data(), keys.size()), ssize_t(keys.size()));
  }

  int user_ = -1;
  int terminal_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  std::string screen_;
};

TEST_F(LineEditorTerminalTest, KeysTypedAsSoonAsThePromptShowsAreEditingKeys) {
  auto editor = create_line_editor(in_, out_, {});
  ASSERT_TRUE(editor.has_value()) << editor.error().message();

  // A line typed right away, then Ctrl+D right away: the terminal must have
  // left line mode by the time the prompt is drawn, or Ctrl+D is swallowed
  // by the terminal's own line handling and the read never ends. The screen
  // is held full while the read starts, which holds the editor at its first
  // write for as long as the test likes.
  for (const auto& [keys, status, line] : {
           std::tuple{std::string("abc\r"), LineReadStatus::Line, std::string("abc")},
           std::tuple{std::string("\x04"), LineReadStatus::EndOfInput, std::string()},
       }) {
    fill_terminal_output();
    LineRead read;
    std::atomic<bool> done = false;
    std::jthread reader([&] {
      read = (*editor)->read_line(">>> ");
      done = true;
    });
    // The prompt cannot be drawn until the test reads the screen; the
    // terminal must leave line mode all the same.
    EXPECT_TRUE(leaves_line_mode());
    ASSERT_TRUE(wait_for_screen(">>> "));
    type(keys);
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done) {
      ADD_FAILURE() << "the read did not end";
      type("\x04");  // the editor reads keys by now; let the thread end
    }
    reader.join();
    EXPECT_EQ(read.status, status) << keys;
    EXPECT_EQ(read.line, line);
    EXPECT_TRUE(terminal_in_line_mode()) << "line mode comes back between reads";
  }
}

// Lines typed or pasted ahead: every line reaches its own read, in order,
// although whatever runs between two reads drops what it finds in the
// terminal (as a task's key watch does). Tabs and the ESC bytes of a marked
// paste are text; each line break of a paste ends a line.
TEST_F(LineEditorTerminalTest, EveryLineTypedOrPastedAheadReachesItsRead) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // 20 ms apart, as the pieces of a paste over a slow link
    std::vector<std::string> lines;
  } cases[] = {
      {"three lines in one write", {"one\rtwo\rthree\r"}, {"one", "two", "three"}},
      {"a tab typed", {"a\tb\r"}, {"a\tb"}},
      {"a marked paste in pieces", {"\x1b[200~fir", "st\rsec", "ond\x1b[2", "01~\r"}, {"first", "second"}},
      {"an unmarked paste in pieces", {"first\rsec", "ond\rthi", "rd\r"}, {"first", "second", "third"}},
      {"an arrow between lines", {"one\r\x1b[D\x1b[Ctwo\r"}, {"one", "two"}},
      {"a marked paste of lines with a tab and ESC",
       {"\x1b[200~a\tb\x1bxc\rsecond\nthird\x1b[201~\r"},
       {"a\tb\x1bxc", "second", "third"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto editor = create_line_editor(in_, out_, {});
    ASSERT_TRUE(editor.has_value()) << editor.error().message();
    std::jthread typist([&] {
      for (const auto& keys : c.writes) {
        type(keys);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    for (const auto& expected : c.lines) {
      const LineRead read = (*editor)->read_line(">>> ");
      EXPECT_EQ(read.status, LineReadStatus::Line);
      EXPECT_EQ(read.line, expected);
      // What runs now takes whatever is left in the terminal.
      ::tcflush(terminal_, TCIFLUSH);
    }
    typist.join();
    // The screen the editor drew is not looked at here.
    ::tcflush(user_, TCIFLUSH);
  }
}

// Tab takes in the hint that shows; where none shows (no hint for the
// line, or keys typed faster than it is drawn), the tab is text.
TEST_F(LineEditorTerminalTest, TabTakesTheHintShownElseItIsText) {
  LineEditorOptions options;
  options.hint = [](std::string_view line) -> std::optional<std::string> {
    if (std::string_view("exit").starts_with(line) && line.size() < 4)
      return std::string("exit").substr(line.size());
    return std::nullopt;
  };
  auto editor = create_line_editor(in_, out_, options);
  ASSERT_TRUE(editor.has_value()) << editor.error().message();
  LineRead read;
  std::jthread reader([&] { read = (*editor)->read_line(">>> "); });
  ASSERT_TRUE(wait_for_screen(">>> "));
  type("e");
  ASSERT_TRUE(wait_for_screen("\x1b[90mxit"));
  type("\t\r");
  reader.join();
  EXPECT_EQ(read.line, "exit");
  for (const auto& [keys, line] : {std::pair{"a\tb\r", "a\tb"}, std::pair{"e\t\r", "e\t"}}) {
    type(keys);
    EXPECT_EQ((*editor)->read_line(">>> ").line, line) << keys;
  }
}

}  // namespace
}  // namespace torvik::platform
