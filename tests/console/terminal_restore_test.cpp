// However the real juvo's console ends on a pseudo terminal (typed exit,
// SIGTERM, SIGHUP, SIGINT, SIGQUIT or any other signal that ends it, Ctrl+C
// or Ctrl+backslash, at the prompt or during a task, a
// start-up that fails), the terminal is left as juvo found it: line input,
// echo and signal keys on, the same mode a fresh terminal has, and
// bracketed paste switched off again whenever juvo switched it on.

#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/console_child.h"
#include "console/juvo_process.h"
#include "console/terminal_console.h"
#include "support/fake_chat_server.h"

namespace torvik::testing {
namespace {

constexpr std::string_view kPasteRequest = "\x1b[?2004";

// The mode a pseudo terminal starts with, as the console's terminal did.
termios fresh_terminal_mode() {
  int master = -1;
  int slave = -1;
  termios mode{};
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
    tcgetattr(slave, &mode);
    close(slave);
    close(master);
  }
  return mode;
}

enum class When { AtThePrompt, DuringATask, AtStartUp };

struct Ending {
  const char* name;
  When when;
  // Typed keys, each piece at the prompt that the one before leaves up;
  // else a signal sent.
  std::vector<std::string> keys;
  int signal_number = 0;
  std::optional<int> exit_code;  // nullopt: any
};

class TerminalRestore : public ::testing::Test {
 protected:
  void SetUp() override { juvo_.write_config(chat_.base_url()); }

  JuvoHome juvo_;
  FakeChatServer chat_;
};

TEST_F(TerminalRestore, EveryWayOfEndingLeavesTheTerminalAsFound) {
  const std::vector<Ending> endings = {
      {"exit typed at the prompt", When::AtThePrompt, {"exit\r"}, 0, 0},
      {"Ctrl+D at the prompt", When::AtThePrompt, {"\x04"}, 0, 0},
      {"Ctrl+C and then exit at the prompt", When::AtThePrompt, {"\x03", "exit\r"}, 0, 0},
      {"SIGTERM at the prompt", When::AtThePrompt, {}, SIGTERM, 128 + SIGTERM},
      {"SIGHUP at the prompt", When::AtThePrompt, {}, SIGHUP, 128 + SIGHUP},
      {"SIGINT at the prompt", When::AtThePrompt, {}, SIGINT, 128 + SIGINT},
      {"SIGTERM during a task", When::DuringATask, {}, SIGTERM, 128 + SIGTERM},
      {"SIGHUP during a task", When::DuringATask, {}, SIGHUP, 128 + SIGHUP},
      {"SIGINT during a task", When::DuringATask, {}, SIGINT, 128 + SIGINT},
      {"Ctrl+C during a task", When::DuringATask, {"\x03"}, 0, 128 + SIGINT},
      {"SIGQUIT at the prompt", When::AtThePrompt, {}, SIGQUIT, 128 + SIGQUIT},
      {"SIGQUIT during a task", When::DuringATask, {}, SIGQUIT, 128 + SIGQUIT},
      {"Ctrl+backslash during a task", When::DuringATask, {"\x1c"}, 0, 128 + SIGQUIT},
      {"SIGUSR1 during a task", When::DuringATask, {}, SIGUSR1, 128 + SIGUSR1},
      {"SIGALRM during a task", When::DuringATask, {}, SIGALRM, 128 + SIGALRM},
      {"a start-up that fails", When::AtStartUp, {}, 0, 1},
  };
  const termios fresh = fresh_terminal_mode();
  ASSERT_NE(fresh.c_lflag & ICANON, 0u);
  chat_.push_chat(FakeAnswer::stall());
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    if (ending.when == When::AtStartUp) {
      // A base folder juvo cannot make ends it before its console starts.
      std::filesystem::rename(juvo_.base(), juvo_.base().string() + ".away");
      write_file(juvo_.base(), "not a folder");
    }
    auto console = start_terminal_console(juvo_);
    if (ending.when == When::AtStartUp) {
      // On a terminal the report waits for Enter before juvo ends.
      ASSERT_TRUE(console->wait_for("初始化失败")) << console->output();
      console->send("\r");
      const std::optional<int> code = console->wait_exit();
      ASSERT_TRUE(code.has_value()) << console->output();
      EXPECT_EQ(*code, *ending.exit_code) << console->output();
      std::filesystem::remove(juvo_.base());
      std::filesystem::rename(juvo_.base().string() + ".away", juvo_.base());
    } else {
      ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
      if (ending.when == When::DuringATask) {
        const std::size_t asked = chat_.requests().size();
        console->send("等一等\r");
        ASSERT_TRUE(console->wait_for("思考中...")) << console->output();
        ASSERT_TRUE(chat_.wait_for_requests(asked + 1));
      } else {
        // The editor asked for bracketed paste before it drew the prompt.
        ASSERT_NE(console->output().find(std::string(kPasteRequest) + "h"), std::string::npos)
            << console->output();
      }
      if (ending.signal_number != 0) {
        console->send_signal(ending.signal_number);
      }
      for (std::size_t i = 0; i < ending.keys.size(); ++i) {
        if (i > 0) {
          ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
        }
        console->send(ending.keys[i]);
      }
      const std::optional<int> code = console->wait_exit();
      ASSERT_TRUE(code.has_value()) << console->output();
      if (ending.exit_code) {
        EXPECT_EQ(*code, *ending.exit_code) << console->output();
      }
    }

    const std::optional<termios> mode = console->terminal_mode();
    ASSERT_TRUE(mode.has_value());
    EXPECT_NE(mode->c_lflag & ICANON, 0u);
    EXPECT_NE(mode->c_lflag & ECHO, 0u);
    EXPECT_NE(mode->c_lflag & ISIG, 0u);
    EXPECT_EQ(mode->c_lflag, fresh.c_lflag);
    EXPECT_EQ(mode->c_iflag, fresh.c_iflag);
    EXPECT_EQ(mode->c_oflag, fresh.c_oflag);
    EXPECT_EQ(mode->c_cc[VMIN], fresh.c_cc[VMIN]);
    EXPECT_EQ(mode->c_cc[VTIME], fresh.c_cc[VTIME]);
    // Bracketed paste, once asked for, was switched off last.
    const std::string output = console->output();
    const std::size_t last = output.rfind(kPasteRequest);
    if (ending.when != When::AtStartUp) {
      ASSERT_NE(last, std::string::npos) << output;
    }
    if (last != std::string::npos) {
      EXPECT_EQ(output.substr(last, kPasteRequest.size() + 1), std::string(kPasteRequest) + "l") << output;
    }
  }
}

}  // namespace
}  // namespace torvik::testing
