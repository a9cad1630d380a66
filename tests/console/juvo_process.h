#pragma once

// Running the real juvo program in end-to-end tests: a temporary HOME with a
// config.toml pointing at a loopback chat service, the program started with
// pipes for its standard streams, and its output collected.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/temp_home.h"

namespace torvik::testing {

// The juvo binary under test.
std::filesystem::path juvo_binary();

struct JuvoOutcome {
  int status = -1;  // -1 when a signal ended it or the time limit ran out
  std::string out;
  std::string err;
};

// A temporary HOME and working directory for juvo runs.
class JuvoHome {
 public:
  JuvoHome();

  const std::filesystem::path& home() const { return temp_.home(); }
  const std::filesystem::path& work() const { return temp_.work(); }
  // <HOME>/AppData/Local/juvo.
  std::filesystem::path base() const;

  // Writes config.toml for an OpenAI-compatible service at `base_url`.
  void write_config(const std::string& base_url) const;

  // The environment of a run: this process's map with HOME set, colours and
  // the log filter variable cleared, plus `extra` ("NAME=value").
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;

  // Runs juvo with `args` in work(), `input` on its standard input, and
  // waits for its end (killed after `limit`).
  JuvoOutcome run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
                  const std::string& input = "", std::chrono::seconds limit = std::chrono::seconds(90)) const;

  // Starts juvo with `args` in work() without waiting; the caller owns it.
  platform::ChildProcess start(const std::vector<std::string>& args,
                               const std::vector<std::string>& extra_env = {}) const;

  // As run and start, in `folder` rather than work().
  JuvoOutcome run_in(const std::filesystem::path& folder, const std::vector<std::string>& args,
                     const std::vector<std::string>& extra_env = {}, const std::string& input = "",
                     std::chrono::seconds limit = std::chrono::seconds(90)) const;
  platform::ChildProcess start_in(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                  const std::vector<std::string>& extra_env = {}) const;

  // As run, with juvo started by /bin/sh in work() once the shell commands
  // `enter` have run (and succeeded): they choose the folder juvo starts in,
  // which may be one that no path can reach (removed, or too deep for one).
  JuvoOutcome run_after(const std::string& enter, const std::vector<std::string>& args,
                        std::chrono::seconds limit = std::chrono::seconds(90)) const;

 private:
  TempHome temp_;
};

// The output of a started program, read on a thread of its own as it
// comes. The program must end (or be killed) before the collector goes.
class OutputCollector {
 public:
  explicit OutputCollector(platform::PipeReader reader);
  ~OutputCollector();
  OutputCollector(const OutputCollector&) = delete;
  OutputCollector& operator=(const OutputCollector&) = delete;

  // What came so far.
  std::string text() const;
  // Waits until what came holds `part` at least `times` times; false when
  // the stream ended first or `limit` passed.
  bool wait_for(std::string_view part, std::size_t times = 1,
                std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // Waits for the end of the stream; false when `limit` passed first.
  bool wait_end(std::chrono::seconds limit = std::chrono::seconds(60)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
  platform::PipeReader reader_;
  std::thread thread_;
};

// A juvo process started by a test, its standard output collected; killed
// (with its process group) when it goes, if it still runs.
class StartedJuvo {
 public:
  StartedJuvo(const JuvoHome& home, const std::vector<std::string>& args)
      : StartedJuvo(home, home.work(), args) {}
  StartedJuvo(const JuvoHome& home, const std::filesystem::path& folder, const std::vector<std::string>& args)
      : child_(home.start_in(folder, args)), out_(*child_.take_stdout()) {}
  ~StartedJuvo() {
    (void)child_.kill_tree();
    (void)child_.wait();
  }
  StartedJuvo(const StartedJuvo&) = delete;
  StartedJuvo& operator=(const StartedJuvo&) = delete;

  platform::ChildProcess& child() { return child_; }
  const OutputCollector& out() const { return out_; }
  // Its exit status once it has ended: nullopt while it runs.
  std::optional<int> ended() {
    auto status = child_.try_wait();
    if (!status || !status->has_value()) return std::nullopt;
    return (*status)->code_or_minus_one();
  }

 private:
  platform::ChildProcess child_;
  OutputCollector out_;
};

// Waits until `ready` holds (polled every 50 ms); false when it did not
// within `limit`.
bool poll_until(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(60));

// How many times `part` occurs in `text` (occurrences do not overlap).
std::size_t count_of(std::string_view text, std::string_view part);

// A client of another program on the daemon's socket at `path`: writes
// `request` in one piece, closes its writing side only when `half_close`,
// and reads until the daemon closes. The reply, or "<no reply>" when none
// came within 30 s, "<read error: …>" when the read failed, "<no
// connection>" or "<send failed>".
std::string ask_on_socket(const std::filesystem::path& path, std::string_view request, bool half_close);

// While alive, the process environment map is `entries` ("NAME=value") alone,
// for a child started from it (ConsoleChild hands the map to its child); the
// old map comes back on destruction.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(const std::vector<std::string>& entries);
  ~ChildEnvironment();
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  std::map<std::string, std::string> saved_;
};

// The ids of the running processes one of whose arguments holds `text` (a
// zombie has no arguments left and is not counted).
std::vector<int> processes_with_argument(std::string_view text);

// Polls processes_with_argument(`text`) until some process holds it (`running`
// true) or none does (false); false when `limit` passes first.
bool wait_for_processes(std::string_view text, bool running,
                        std::chrono::seconds limit = std::chrono::seconds(30));

// The *.jsonl session files below `folder`, recursively.
std::vector<std::filesystem::path> session_files(const std::filesystem::path& folder);

}  // namespace torvik::testing
