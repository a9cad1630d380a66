#pragma once

// How the shell tool turns one call's parameters into a command line: the
// lenient parameter reading, the time-out, the execution directory, the
// quote repair, and the steps that only make sense for PowerShell and cmd
// (joining lines, refusing wait-mode process starts, the gpresult and
// Get-WinEvent rules, the UTF-8 output prefix). A command run under POSIX sh
// gets the trim and the quote repair only.
//
// Pure functions apart from their log lines; thread-safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "platform/shell.h"
#include "tools/system/process_spawn.h"
#include "tools/tool_result.h"
#include "utils/json.h"

namespace torvik::tools::system {

inline constexpr std::uint64_t kDefaultTimeoutSecs = 120;
inline constexpr std::uint64_t kLongRunningTimeoutSecs = 300;

// Makes PowerShell write its output as UTF-8.
inline constexpr std::string_view kPowerShellUtf8Prefix =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; ";

// The parameters of one shell call, read leniently: a value of the wrong
// type counts as absent and never fails the call.
struct ShellParams {
  std::optional<std::string> command;  // only a JSON string
  // Whole seconds: a JSON number holding a non-negative 64-bit integer,
  // otherwise 120.
  std::uint64_t timeout_secs = kDefaultTimeoutSecs;
  bool long_running = false;  // the flags are true only for JSON true
  bool run_in_background = false;
  bool stream_output = false;
  bool merge_env = false;
  bool use_cmd = false;
  bool truncate_output = true;     // false only for JSON false
  std::optional<std::string> cwd;  // only a JSON string
};

ShellParams read_shell_params(const json::Json& params);

// True when the lower-cased command installs, upgrades or uninstalls with
// winget.
bool is_winget_installation(std::string_view given_command);

// The time-out of the call: raised to 300 seconds for long-running and
// winget installation commands (logged), never lowered.
std::uint64_t effective_timeout_secs(const ShellParams& params, std::string_view given_command);

// `cwd` when absolute, `working_dir` joined with a relative `cwd`,
// `working_dir` without one. Nothing checks that it exists.
std::filesystem::path execution_directory(const std::filesystem::path& working_dir,
                                          const std::optional<std::string>& cwd);

// Appends a closing single quote, then a closing double quote, when the
// command has an odd number of that quote followed by non-blank text. Only
// quotes outside a quotation of the other kind count, so
// `git commit -m "don't stop"` stays as it is. Under POSIX sh a quote escaped
// with a backslash (outside single quotes) does not count either, so
// `echo don\'t` stays as it is; PowerShell and cmd have no such escape.
std::string repair_quotes(std::string command, platform::ShellKind kind);

// A multi-line command (without a PowerShell here-string opener "@'" or
// "@\"") as one line: lines trimmed, blank ones dropped, joined with "; ".
std::string join_command_lines(std::string command);

// The failed result for a process start in wait mode ("start-process" with
// "-wait" under PowerShell, "start" with "/wait" under cmd; any letter case),
// nullopt otherwise. Never refuses under POSIX sh.
std::optional<ToolResult> wait_mode_refusal(std::string_view prepared, platform::ShellKind kind);

// The gpresult and Get-WinEvent rules, first match only, case-sensitive.
std::string apply_command_rewrites(std::string prepared);

struct PreparedCommand {
  std::string text;                   // what runs
  std::optional<ToolResult> refusal;  // set when the command must not run
};

// The given command after trimming and quote repair and, for PowerShell and
// cmd, line joining, the wait-mode refusal and the rewrites.
PreparedCommand prepare_command(std::string_view given_command, platform::ShellKind kind);

// The command line of a foreground command (cwd left for the caller).
ShellSpawnSpec shell_spawn_spec(platform::ShellKind kind, std::string prepared);

// The start of a background command: PowerShell with -NoProfile,
// -NonInteractive, -Command and the UTF-8 prefix; cmd as for the foreground;
// POSIX sh -c. Pipes for the three streams, the process's own directory and
// environment map.
platform::SpawnOptions background_spawn_options(platform::ShellKind kind, std::string_view given_command);

}  // namespace torvik::tools::system
