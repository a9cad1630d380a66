#pragma once

// A console program run as a child for the console tests, on a pseudo
// terminal (as a user at a terminal types) or on pipes (as a script feeds
// it). What the child writes is collected on threads of its own; the test
// waits for texts to appear in order. The child gets the process
// environment map and the working directory of the test.

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace torvik::testing {

class ConsoleChild {
 public:
  enum class Stdio {
    Terminal,  // standard input, output and error on one pseudo terminal
    Pipes,     // three pipes; output and errors are kept apart
  };

  ConsoleChild(Stdio stdio, const std::string& program, const std::vector<std::string>& args);
  // Kills a child that still runs and reaps it.
  ~ConsoleChild();
  ConsoleChild(const ConsoleChild&) = delete;
  ConsoleChild& operator=(const ConsoleChild&) = delete;

  // Writes `text` to the child's input (keys on a terminal).
  void send(std::string_view text);
  // Closes the child's input (Pipes only).
  void close_input();
  // Sends SIGINT to the child.
  void interrupt();
  // Sends SIGTERM to the child.
  void terminate();
  // Sends `signal_number` to the child.
  void send_signal(int signal_number);
  // Whether the terminal echoes typed characters now (Terminal only).
  bool terminal_echo_on() const;
  // The terminal's mode now, also after the child ended (Terminal only;
  // nullopt otherwise).
  std::optional<termios> terminal_mode() const;

  // Waits until `text` appears in the output after the point reached by the
  // previous successful wait, and moves that point past it. False when the
  // child's output ends, or the time runs out, first.
  bool wait_for(std::string_view text, std::chrono::seconds timeout = std::chrono::seconds(60));

  // Everything written so far: the terminal's or standard output's text, and
  // standard error's (empty on a terminal).
  std::string output() const;
  std::string errors() const;
  // The output after the point reached by the last successful wait.
  std::string unread_output() const;

  // The child's exit code (-1 for a signal), or nullopt when it still runs
  // after `timeout`. The output is read to its end first.
  std::optional<int> wait_exit(std::chrono::seconds timeout = std::chrono::seconds(60));

 private:
  void read_into(int fd, std::string& buffer);

  pid_t pid_ = -1;
  int input_fd_ = -1;
  std::optional<int> exit_code_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  std::string errors_;
  std::size_t mark_ = 0;
  int open_readers_ = 0;
  std::vector<std::thread> readers_;
};

}  // namespace torvik::testing
