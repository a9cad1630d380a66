#pragma once

// The security layers judge one tool call before it runs: allow it, ask the
// user first, or refuse it. They look at the file-system paths a call names
// (system locations), the programs a shell command would start (the window
// whitelist or blacklist of the configuration) and the shell command text
// (its risk rating, system paths, output redirection). Every function here
// is thread-safe; none fails.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "tools/security/command_filter.h"
#include "utils/json.h"

namespace torvik::tools::security {

// The window process lists, as the layers use them.
struct SecuritySettings {
  bool whitelist_enabled = false;
  // Programs shell commands may start; holds "explorer" whenever enabled.
  std::vector<std::string> whitelist;
  bool blacklist_enabled = false;
  // Programs shell commands must not start.
  std::vector<std::string> blacklist;

  bool operator==(const SecuritySettings&) const = default;
};

enum class OperationKind { Read, Write, Delete, Command, Other };

// One tool call as the layers see it.
struct OperationContext {
  std::string tool_name;                // the name the model called
  std::optional<std::string> category;  // the tool's category, as the caller found it
  std::vector<std::string> paths;       // paths named in the parameters, in order
  std::optional<std::string> command;   // the command text, for the shell tool only
  OperationKind kind = OperationKind::Other;

  bool operator==(const OperationContext&) const = default;
};

// What to do with a call: run it, ask the user (titled by `level`), or refuse
// it. For a refusal with `intercepted` the caller shows the message after
// "操作被安全防护拦截: ", otherwise the message alone.
struct SecurityVerdict {
  enum class Kind { Allow, Confirm, Block };

  Kind kind = Kind::Allow;
  RiskLevel level = 0;       // Confirm and Block
  bool intercepted = false;  // Block
  std::string message;       // Confirm and Block

  static SecurityVerdict allow() { return {}; }
  static SecurityVerdict confirm(RiskLevel level, std::string message) {
    return {Kind::Confirm, level, false, std::move(message)};
  }
  static SecurityVerdict block(RiskLevel level, bool intercepted, std::string message) {
    return {Kind::Block, level, intercepted, std::move(message)};
  }

  bool operator==(const SecurityVerdict&) const = default;
};

// The names the model may write for the shell, each mapped to a shell tool.
inline constexpr std::array<std::string_view, 5> kShellWords = {"shell", "execute", "run", "cmd",
                                                                "powershell"};

// The MCP server tools a shell word may be mapped to, in the order tried
// (the built-in "shell" comes last).
inline constexpr std::array<std::string_view, 2> kMcpShellTools = {"mcp__windows_mcp__Powershell-Tool",
                                                                   "mcp__system_mcp__shell"};

// The category of the tool registered as `name`, by the first rule that
// matches: "mcp" for "mcp__..." names, "windows" for "windows-...", "file"
// for the file tools (read, read_file, read_file_by_lines,
// read_file_by_bytes, write_file, edit_file, list_files, multi_edit,
// smart_file_manager), "system" for shell, bash_output, kill_bash,
// system_info, system_mcp, filesystem_mcp, czkawka and whisper, "search" for
// grep and find, "network" for web_fetch and web_search, "browser" for
// browser, else "core".
std::string tool_category(std::string_view name);

// True when a call runs a shell command: the resolved name is "shell", the
// name as written is one of kShellWords, or the resolved name is one of
// kMcpShellTools.
bool is_shell_call(std::string_view called_name, std::string_view resolved_name);

// Describes a call: `called_name` as the model wrote it, `resolved_name` the
// registry name it runs under, `category` the tool's category, `parameters`
// the call's arguments. A shell call (is_shell_call) is a Command whose
// command is the string under "command". Nullopt when the call names no path and no command
// (such a call is not judged).
std::optional<OperationContext> classify_tool_operation(std::string_view called_name,
                                                        std::string_view resolved_name,
                                                        const std::optional<std::string>& category,
                                                        const json::Json& parameters);

// The verdict on `context`, with the process-wide settings (built on the
// first call from the configuration, see security_settings).
SecurityVerdict evaluate_operation_security(const OperationContext& context);

// The verdict on `context` with the given window lists. A command asks
// about output redirection when find_redirect_target finds a target or when
// any simple command, as sh reads it, overwrites a file through standard
// output (">", ">|", "1>" or "&>", quoted targets included; "nul" and
// "/dev/null" aside).
SecurityVerdict evaluate_operation_security(const OperationContext& context,
                                            const SecuritySettings& settings);

// Confirm (level 2) for the first path of `context` that names a system
// location, Allow when none does. Each path is tested as written and with
// its environment variables expanded (expand_environment_variables over the
// process environment map); absolute paths are normalised lexically ("."
// and "..") before the test; when following its links leaves the current
// directory (resolved_outside), the resolved path is tested as well. The
// message quotes the path as written.
SecurityVerdict check_sensitive_paths(const OperationContext& context);

// True when `text`, compared in lower case, starts with a Windows system
// folder (c:\windows, c:\program files, c:\program files (x86),
// c:\programdata, c:\users\default, either slash) or with one of the
// platform's system prefixes, or contains \system32, \syswow64 or
// \windows\system (either slash).
bool is_system_path(std::string_view text);

// The names of the programs that a shell command would start, in order:
// ".exe" programs named as commands, the targets of start, Start-Process,
// Invoke-Item and the call operator, the inside of cmd /c and /k, and
// "__encoded_command__" for PowerShell given an encoded command.
std::vector<std::string> unwrap_nested_shell(std::string_view command);

// A program token without surrounding white space and quotes, reduced to the
// part after the last "\" or "/".
std::string normalize_program_name(std::string_view token);

// True when `list` holds `name`, compared in lower case without a trailing
// ".exe" on either side.
bool process_name_matches(std::string_view name, const std::vector<std::string>& list);

// The file the command's output is redirected to with a single ">", scanning
// from the end: appends (">>"), numbered streams ("2>"), "nul", "/dev/null"
// and stream duplications (">&") are not redirects, and a quote, ")", "]" or
// "}" met first ends the search.
std::optional<std::string> find_redirect_target(std::string_view command);

// The settings for the given window lists: each list's flag and processes;
// an enabled whitelist gains "explorer" when it lacks it (in any case).
SecuritySettings security_settings_from(const config::WindowWhitelistConfig& whitelist,
                                        const config::WindowBlacklistConfig& blacklist);

// Reads the configuration (quietly) and builds the settings; a configuration
// that cannot be loaded gives disabled, empty lists.
SecuritySettings load_security_settings();

// The process-wide settings, built by load_security_settings on the first
// call and kept until the process ends.
const SecuritySettings& security_settings();

}  // namespace torvik::tools::security
