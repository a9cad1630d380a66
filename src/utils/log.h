#pragma once

// Structured logging. Every line has a level and a target, the module path of
// the code that writes it ("torvik::config::loader"). Lines go to spdlog's
// default logger, whose sinks the front end sets up; tests may install a
// capture hook to read what was logged. Secrets never go into a message.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "utils/result.h"

namespace torvik::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// True when a line of `level` would be written for some target.
bool enabled(Level level);

// True when a line of `level` under `target` would be written.
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message);

// Replaces the capture hook (empty function: none). The hook sees every line
// that is written, whatever the sinks are. Thread-safe.
using CaptureHook = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_capture_hook(CaptureHook hook);

// Stops writing lines to the sinks (the capture hook still sees them), for
// programs whose standard output is their result, such as the benchmarks.
void disable_output();

// Sends the lines to standard error instead of standard output, for
// programs whose standard output carries a protocol (the sandbox worker),
// each as "[<level>] <target>: <message>" (spdlog's level names).
void use_standard_error();

template <class... Args>
void at(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

// ---- The front end's log pipeline -------------------------------------
//
// Until a pipeline is installed, lines go to standard output as
// "<target>: <message>" at info and above. The front end installs one
// pipeline per process: a filter of directives, one line format, and the
// outputs (standard output, the daily file writer, or both).

// A level threshold of a directive; Off lets nothing through.
enum class LevelFilter { Off, Error, Warn, Info, Debug, Trace };

// "target=level" or a bare level (target empty: every target).
struct Directive {
  std::string target;
  LevelFilter level = LevelFilter::Info;
  bool operator==(const Directive&) const = default;
};

// Which lines pass: a line passes when the most specific directive whose
// target is a prefix of the line's target (the longest; a bare level is the
// least specific; the later of two equal ones) allows its level. A line that
// no directive matches does not pass, so an empty filter passes nothing.
class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

  void add(Directive directive) { directives_.push_back(std::move(directive)); }
  bool allows(Level level, std::string_view target) const;
  // The most verbose level any directive lets through (Off when none).
  LevelFilter max_level() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// Parses one directive: a level name ("trace", "debug", "info", "warn",
// "error", "off", any letter case) or "target=level", where the target is
// made of letters, digits, '_', '-', '.' and ':'. InvalidArgument otherwise.
Result<Directive> parse_directive(std::string_view text);

// Parses comma-separated directives, ignoring empty pieces; the first piece
// that does not parse fails the whole text.
Result<std::vector<Directive>> parse_directives(std::string_view text);

struct LineFormat {
  bool show_target = false;
  bool color = false;  // ANSI colours and emphasis
};

// One log line without its line break: the UTC time as RFC 3339 with six
// fractional digits and "Z", the level right-aligned in five characters,
// "<target>: " when the format shows targets, then the message.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, LineFormat format);

// The daily file writer: lines go to <folder>/<prefix>.<YYYY-MM-DD> (UTC
// date of each line), appended to the day's file, which is created with
// user-only permissions when missing; no file is ever deleted. Lines pass
// through a bounded queue to one background thread; when the queue is full
// new lines are dropped, so a logging thread never waits for the disk. The
// thread runs until the last reference to the writer goes (it then writes
// what is queued and ends). Thread-safe.
class FileWriter;

struct FileWriterOptions {
  std::string folder;  // a path
  std::string prefix = "juvo.log";
  std::size_t capacity = 128000;
};

// Creates the folder with its parents and opens today's file; an error when
// the file cannot be opened or the thread cannot start.
Result<std::shared_ptr<FileWriter>> start_file_writer(FileWriterOptions options);

// Queues `line` (without its line break) for the file of `time`'s UTC date;
// the pipeline does this for every line that passes its filter. False when
// the queue was full and the line was dropped. Never waits for the disk.
bool queue_line(FileWriter& writer, std::chrono::system_clock::time_point time, std::string_view line);

// Waits, up to `limit`, until every queued line is written; false on time-out.
bool wait_written(FileWriter& writer, std::chrono::milliseconds limit);

// Lines dropped so far because the writer's queue was full.
std::size_t dropped_lines(const FileWriter& writer);

struct Pipeline {
  Filter filter;
  LineFormat format;
  bool to_stdout = false;
  std::shared_ptr<FileWriter> file;  // null: no file output
};

// Installs `pipeline` for the rest of the process. False (and nothing
// changes) when one is installed already.
bool install_pipeline(Pipeline pipeline);

// Waits, up to `limit`, until the lines queued for files are written.
void flush(std::chrono::milliseconds limit = std::chrono::seconds(2));

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  at(Level::Trace, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  at(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  at(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  at(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  at(Level::Error, target, f, std::forward<Args>(args)...);
}

}  // namespace torvik::log
