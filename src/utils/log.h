#pragma once

// Structured logging. Every line has a level and a target, the module path of
// the code that writes it ("torvik::config::loader"). Lines go to spdlog's
// default logger, whose sinks the front end sets up; tests may install a
// capture hook to read what was logged. Secrets never go into a message.

#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace torvik::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// True when a line of `level` would be written.
bool enabled(Level level);

void write(Level level, std::string_view target, std::string_view message);

// Replaces the capture hook (empty function: none). The hook sees every line
// that is written, whatever the sinks are. Thread-safe.
using CaptureHook = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_capture_hook(CaptureHook hook);

// Stops writing lines to the sinks (the capture hook still sees them), for
// programs whose standard output is their result, such as the benchmarks.
void disable_output();

// Sends the lines to standard error instead of standard output, for
// programs whose standard output carries a protocol (the sandbox worker).
void use_standard_error();

template <class... Args>
void at(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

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
