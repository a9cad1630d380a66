#pragma once

// Starting and ending the shell tool's foreground children, and reading
// their output line by line.
//
// A start tries a short list of working directories in turn (the wanted one,
// the process's own, the temporary folder, then none) and runs on a thread of
// its own under a time limit, because security software can hold a process
// start for a long time. Ending a child kills its whole process group.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "utils/result.h"

namespace torvik::tools::system {

// What the shell tool hands over for one start.
struct ShellSpawnSpec {
  std::string program;                       // "/bin/sh", "powershell" or "cmd"
  std::string first_arg;                     // "-c", "-Command" or "/C"
  std::string command_arg;                   // the command argument
  std::optional<std::filesystem::path> cwd;  // the wanted working directory
  bool raw_command = false;                  // cmd: command_arg goes onto the command line verbatim
};

using SpawnOutcome = std::expected<platform::ChildProcess, platform::OsError>;
using SpawnFunction = std::function<SpawnOutcome(const ShellSpawnSpec&)>;

// Starts the child with pipes for its three streams and the process
// environment map as its environment, trying the working directories in
// turn. A directory that is missing, not a directory or not accessible is
// skipped with a warning; any other failure ends the attempt. Blocking.
SpawnOutcome spawn_with_cwd_fallback(const ShellSpawnSpec& spec);

inline constexpr std::chrono::seconds kSpawnTimeLimit{30};

// Runs `spawn` (spawn_with_cwd_fallback by default) on a thread of its own
// and waits for it at most `limit`. Errors: "Failed to spawn command: " +
// error; "Spawn task panicked: " + what the thread threw; or the time-out
// text. A child that the abandoned thread starts after the limit is killed
// (with its group) and reaped as soon as it appears.
Result<platform::ChildProcess> spawn_with_timeout(const ShellSpawnSpec& spec,
                                                  std::chrono::milliseconds limit = kSpawnTimeLimit,
                                                  SpawnFunction spawn = spawn_with_cwd_fallback);

// Kills the child and every descendant in its process group. A null child is
// skipped with a warning (success). Callers treat a failure as a warning.
Status kill_process_tree(platform::ChildProcess* child);

// Output collected by one pump for the call that started it: the lines the
// command wrote, joined with line feeds (no line feed after the last). The
// pump appends under the lock; the call reads after the pump has ended.
struct CollectedText {
  std::mutex mutex;
  std::string text;
  bool has_line = false;   // a line has begun
  bool line_open = false;  // the last line has not ended yet

  // Appends a piece of the current line, starting a new line when none is
  // open, and ends the line when `line_ended`.
  void append_piece(std::string_view piece, bool line_ended);
};

// Reads `pipe` until the end of the stream, a read error or a stop request,
// and calls `on_piece` with the output in order: each line without its line
// feed and a carriage return before it, decoded as UTF-8 with ill-formed
// bytes replaced by U+FFFD (the pipe is drained whatever the bytes are). A
// line longer than PipeReader::kMaxLineBytes comes in several pieces, cut
// where characters begin, so that the pieces decode to the line's text;
// `line_ended` is true on the last piece of a line. When the output stops
// inside a line, a last empty piece ends it.
void for_each_output_piece(platform::PipeReader& pipe, std::stop_token stop,
                           const std::function<void(std::string piece, bool line_ended)>& on_piece);

// As for_each_output_piece, with each line whole.
void for_each_output_line(platform::PipeReader& pipe, std::stop_token stop,
                          const std::function<void(std::string)>& on_line);

// The streamed mode's pumps: each piece of a line is shown at once as one
// display line with its control characters made visible
// (text::visible_controls; standard error lines as "⚠️ " + line), written to the log
// when `echo` is set (standard error at error level), and appended to
// `collected`.
void pump_streamed_stdout(platform::PipeReader pipe, std::shared_ptr<CollectedText> collected, bool echo,
                          std::stop_token stop);
void pump_streamed_stderr(platform::PipeReader pipe, std::shared_ptr<CollectedText> collected, bool echo,
                          std::stop_token stop);

}  // namespace torvik::tools::system
