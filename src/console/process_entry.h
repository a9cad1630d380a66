#pragma once

// The entry of the juvo process: decides what the process is (a sandbox
// worker serving its parent, the desktop window app, or one of the console
// modes run by async_main), installs the fault hook that reports program
// faults, and turns the outcome into the exit status.

#include <string>

#include "config/config.h"
#include "console/cli.h"
#include "utils/result.h"

namespace torvik::console {

// The environment variable that turns on the stack trace of the fault
// report ("1": on; anything else, or unset: off).
inline constexpr std::string_view kBacktraceVariable = "JUVO_BACKTRACE";

// The mark juvo gives every process it starts outside a sandbox (the
// commands its tools run and what they start, its MCP servers, the window
// app it runs) in that child's environment: the id of the juvo process. A `juvo -q` that finds
// the mark of another process was started by a juvo, possibly by a task of
// the daemon it would ask (a user's script the shell tool runs): it answers
// its question itself, as `--no-daemon` does, rather than wait behind that
// task.
inline constexpr std::string_view kStartedByJuvoVariable = "JUVO_STARTED_BY";

// The desktop window app's entry, handed in by the program that links it.
using GuiEntry = Status (*)(const Cli& cli, config::Config config, bool floating_only);

// The program that runs the window modes, next to this one.
inline constexpr std::string_view kDesktopProgram = "juvo-desktop";

// The whole life of the process; returns its exit status. With
// TORVIK_SANDBOX_WORKER exactly "1" the process is a sandbox worker and the
// arguments are ignored. The window modes (--gui, --gui-floating) run
// `gui_entry`; without one the process replaces itself with kDesktopProgram
// from its own folder, with the same arguments, streams and environment
// (when that cannot be run: the error on standard error and status 1).
int run_process(int argc, const char* const* argv, GuiEntry gui_entry = nullptr);

// Replaces the report of a program fault (an exception nobody caught, on any
// thread) with: the ERROR log line "Application panicked" (target juvo)
// with the fault's message and location, and "PANIC at <location>:
// <message>" on standard error; a stack trace follows when kBacktraceVariable
// says so. The process then aborts.
void install_panic_hook();

// The report of an error that ends the process: "Error: " and the outermost
// message; when there are inner causes, a blank line, "Caused by:" and the
// causes, outermost first (one cause indented by four blanks; several
// numbered from 0, the number right-aligned in five columns, then ": ").
// Ends with a line break.
std::string format_error_report(const Error& error);

// Replaces the process with kDesktopProgram from the folder of the running
// program, passing `argv` on unchanged; returns only the error when that
// cannot be done.
Status exec_desktop_program(int argc, const char* const* argv);

}  // namespace torvik::console
