// The Escape key read from a terminal while a task runs, on a pseudo
// terminal of the test's own: the test types on the master side, the watch
// reads the slave side as a console reads its terminal.

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake/key_state_fake.h"
#include "platform/key_state.h"

namespace torvik::platform {
namespace {

using namespace std::chrono_literals;

template <class F>
bool wait_until(F condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class PseudoTerminal {
 public:
  PseudoTerminal() {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    master_ = master;
    slave_ = fdopen(slave, "r+");
  }
  ~PseudoTerminal() {
    if (slave_ != nullptr) std::fclose(slave_);
    if (master_ >= 0) close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool ok() const { return slave_ != nullptr; }
  std::FILE* slave() const { return slave_; }

  void type(std::string_view keys) const {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
  }
  // Bytes typed and not yet read on the slave side.
  int unread() const {
    int count = -1;
    ioctl(fileno(slave_), FIONREAD, &count);
    return count;
  }
  tcflag_t local_modes() const {
    termios mode{};
    tcgetattr(fileno(slave_), &mode);
    return mode.c_lflag;
  }

 private:
  int master_ = -1;
  std::FILE* slave_ = nullptr;
};

TEST(TerminalEscapeWatch, LeavesWhatIsNotATerminalAlone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* in = fdopen(fds[0], "r");
  {
    TerminalEscapeWatch watch(in);
    EXPECT_FALSE(watch.active());
  }
  std::fclose(in);
  close(fds[1]);
}

TEST(TerminalEscapeWatch, EscapeTypedCountsAsDownUntilTheWatchEnds) {
  FakeKeyState keys;  // no X display is asked
  PseudoTerminal terminal;
  ASSERT_TRUE(terminal.ok());
  const tcflag_t before = terminal.local_modes();
  ASSERT_TRUE(before & ECHO);
  {
    TerminalEscapeWatch watch(terminal.slave());
    ASSERT_TRUE(watch.active());
    // Keys one by one, no echo; Ctrl+C still raises its signal.
    const tcflag_t during = terminal.local_modes();
    EXPECT_FALSE(during & ICANON);
    EXPECT_FALSE(during & ECHO);
    EXPECT_TRUE(during & ISIG);

    // Text and an arrow key (whose sequence starts with the Escape byte)
    // are read and dropped, and are not Escape.
    terminal.type("abc");
    terminal.type("\x1b[A");
    terminal.type("\x1bOB");
    ASSERT_TRUE(wait_until([&] { return terminal.unread() == 0; }));
    EXPECT_FALSE(wait_until([] { return is_escape_key_down(); }, 400ms));

    terminal.type("\x1b");
    ASSERT_TRUE(wait_until([] { return is_escape_key_down(); }));
    // Held until the watch ends, whoever asks and however late.
    EXPECT_TRUE(is_escape_key_down());
  }
  EXPECT_FALSE(is_escape_key_down());
  EXPECT_EQ(terminal.local_modes(), before);
  EXPECT_EQ(terminal.unread(), 0);
}

// Which ESC is the Escape key. Each entry of `writes` reaches the terminal
// in one write, 25 ms after the one before, as the pieces of one key arrive
// over a slow link: an ESC that any byte follows this soon begins a key of
// its own (an arrow, F1, Alt with a key or with an arrow) and is no Escape,
// nor is an ESC in a marked paste; an ESC that nothing follows is one. No
// byte of a key is left in the terminal, and once Escape was seen, what is
// typed next stays there whole for the next prompt.
TEST(TerminalEscapeWatch, AnEscapeIsAnEscNothingFollowsWhateverTheGapsInAKey) {
  FakeKeyState keys;
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    bool escape;
  } cases[] = {
      {"an arrow", {"\x1b", "[", "A"}, false},
      {"Alt with a key", {"\x1b", "x"}, false},
      {"Alt with a character of several bytes", {"\x1b", "\xC3", "\xA9"}, false},
      {"F1", {"\x1b", "O", "P"}, false},
      {"Ctrl with an arrow", {"\x1b[1;", "5", "A"}, false},
      {"Alt with an arrow", {"\x1b", "\x1b", "[A"}, false},
      {"a paste holding ESC and letters, marked", {"\x1b[200~a\x1b", "x\x1b", "[201", "~"}, false},
      {"a paste holding ESC and a letter, unmarked", {"text\x1bxmore"}, false},
      {"Escape", {"\x1b"}, true},
      {"Escape after an arrow and text", {"\x1b[A", "abc", "\x1b"}, true},
      {"Escape twice", {"\x1b", "\x1b"}, true},
      {"Escape after a paste", {"\x1b[200~\x1b\x1b[201~", "\x1b"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ok());
    {
      TerminalEscapeWatch watch(terminal.slave());
      ASSERT_TRUE(watch.active());
      for (const auto& piece : c.writes) {
        terminal.type(piece);
        std::this_thread::sleep_for(25ms);
      }
      EXPECT_EQ(wait_until([] { return is_escape_key_down(); }, c.escape ? 10s : 400ms), c.escape);
      EXPECT_EQ(terminal.unread(), 0);
      if (c.escape) terminal.type("exit\r");
    }
    // The terminal passes typed bytes on in its own time.
    if (c.escape) {
      EXPECT_TRUE(wait_until([&] { return terminal.unread() >= 5; }));
    }
    const int left = terminal.unread();
    std::string rest(static_cast<std::size_t>(std::max(left, 0)), '\0');
    if (left > 0) {
      ASSERT_EQ(read(fileno(terminal.slave()), rest.data(), rest.size()), left);
    }
    EXPECT_EQ(rest, c.escape ? "exit\n" : "");  // CR reads as LF once the mode is back
  }
}

// A key or paste whose first bytes came while the watch ran is read to its
// end when the watch ends: its last bytes, coming after, do not reach the
// next prompt.
TEST(TerminalEscapeWatch, AKeyBegunWhenTheWatchEndsIsReadToItsEnd) {
  FakeKeyState keys;
  for (const auto& [begun, rest] : {std::pair{"\x1b", "[A"}, std::pair{"\x1b[1;", "5A"},
                                    std::pair{"\x1b[200~pasted", " text\x1b[201~"}}) {
    SCOPED_TRACE(begun);
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ok());
    std::jthread late;
    {
      TerminalEscapeWatch watch(terminal.slave());
      ASSERT_TRUE(watch.active());
      terminal.type(begun);
      ASSERT_TRUE(wait_until([&] { return terminal.unread() == 0; }));
      late = std::jthread([&, rest = std::string(rest)] {
        std::this_thread::sleep_for(30ms);
        terminal.type(rest);
      });
    }
    late.join();
    EXPECT_EQ(terminal.unread(), 0);
    EXPECT_FALSE(is_escape_key_down());
  }
}

TEST(TerminalEscapeWatch, APauseLetsALineBeReadFromTheTerminal) {
  FakeKeyState keys;
  PseudoTerminal terminal;
  ASSERT_TRUE(terminal.ok());
  TerminalEscapeWatch watch(terminal.slave());
  ASSERT_TRUE(watch.active());
  // Read and dropped: the Escape at its end is seen once all of it is read.
  terminal.type("typed before the question\x1b");
  ASSERT_TRUE(wait_until([] { return is_escape_key_down(); }));
  {
    TerminalEscapeWatchPause pause;
    EXPECT_TRUE(terminal.local_modes() & ICANON);
    EXPECT_TRUE(terminal.local_modes() & ECHO);
    terminal.type("y\n");
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, terminal.slave()), nullptr);
    EXPECT_STREQ(line, "y\n");
  }
  // Reading keys again, the Escape still held.
  EXPECT_FALSE(terminal.local_modes() & ICANON);
  EXPECT_TRUE(is_escape_key_down());
}

}  // namespace
}  // namespace torvik::platform
