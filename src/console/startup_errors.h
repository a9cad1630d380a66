#pragma once

// Reporting outcomes of the console front ends in one voice: the report of a
// console mode that failed to start (printed with hints, then the process
// ends with status 1) and four one-line log functions whose emoji prefix
// tells the kind of the line. Every line here is logged under the target
// juvo::error_handler; only report_init_error also prints to the user.
// Thread-safe.

#include <string_view>

#include "utils/result.h"

namespace torvik::console {

inline constexpr std::string_view kErrorHandlerLogTarget = "juvo::error_handler";

// The outermost message of `error`: its outermost context line, or its own
// message when it has none. The reports here show nothing else of an error.
std::string outermost_message(const Error& error);

// Logs ERROR "❌ 应用初始化失败: <message>", prints "❌ 初始化失败: <message>"
// and the three hints, flushes the log and ends the process with status 1.
[[noreturn]] void report_init_error(Error error);

// INFO "✅ <message>".
void log_success(std::string_view message);
// WARN "⚠️ <message>".
void log_warning(std::string_view message);
// INFO "👋 <message>".
void log_goodbye(std::string_view message);
// On an error: WARN "⚠️ <context>: <message>"; on success nothing.
void warn_on_error(Status outcome, std::string_view context);

// Ends the process with `status` at once: standard output and the log are
// flushed first, nothing else runs (no pending task is awaited, no static
// object is destroyed).
[[noreturn]] void end_process(int status);

}  // namespace torvik::console
