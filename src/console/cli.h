#pragma once

// The command line of juvo: the command "tvk" with its twelve global options,
// the `mcp` and `sandbox` subcommand trees, and the parsed record `Cli` that
// every later start-up step reads. Parsing happens once per process, before
// logging exists; usage errors, help and version end the process inside the
// parser (status 2 for a usage error, 0 for help and version).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp_package/mcp_command.h"
#include "sandbox/sandbox_command.h"

namespace CLI {
class App;
}

namespace torvik::console {

inline constexpr std::string_view kCommandName = "tvk";
inline constexpr std::string_view kCommandVersion = "0.1.8";
inline constexpr std::string_view kCommandAbout =
    "YelkMgr LLM CLI - An open-source AI agent compatible with multiple LLM models";

// --interface values, in their declared order.
enum class InterfaceMode { Cli, Tui, Web, Voice, Interactive, Gui };
// --log-target values, in their declared order.
enum class LogTarget { Console, File, Both };

// The value names as written on the command line ("cli", "console", ...).
std::string_view to_string(InterfaceMode mode);
std::string_view to_string(LogTarget target);

// `mcp` actions: the package manager's own verb records.
using mcp_package::McpInstall;
using mcp_package::McpList;
using mcp_package::McpSearch;
using mcp_package::McpStart;
using mcp_package::McpStatus;
using mcp_package::McpStop;
using mcp_package::McpUninstall;
using McpCommands = mcp_package::McpCommand;

using sandbox::SandboxCommands;

// The subcommand of a command line: `mcp <action>` or `sandbox <action>`.
struct Mcp {
  McpCommands action;
};
struct Sandbox {
  SandboxCommands action;
};
using Commands = std::variant<Mcp, Sandbox>;

// The parsed command line; every field owned by the record.
struct Cli {
  std::optional<std::string> question;
  std::string cwd = ".";
  bool enhanced = false;
  std::optional<InterfaceMode> interface;
  bool voice = false;
  bool gui = false;
  bool gui_floating = false;
  std::uint16_t port = 3000;
  bool no_daemon = false;
  std::optional<LogTarget> log_target;
  std::optional<std::string> sandbox_policy;
  bool debug_tokens = false;
  std::optional<Commands> command;
};

// The complete command definition: "tvk" with its options in declared order,
// the subcommands (build_cli_subcommands), the about text and the version,
// plus -h/--help everywhere, -V/--version at the top and a `help` subcommand
// on every command that has subcommands. Never fails.
std::unique_ptr<CLI::App> build_cli_command();

// Attaches `mcp` and `sandbox`, in that order, each with its children in
// their fixed order; returns `command`.
CLI::App& build_cli_subcommands(CLI::App& command);

// What parsing a command line came to: the record, or the status the process
// ends with and the texts it prints before that (help and version on
// standard output; errors, usage and the help of a bare `mcp`/`sandbox` on
// standard error).
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_status = 0;
  std::string out;
  std::string err;
};

// Parses `args` (args[0] is the program path, which only names the program
// in usage lines). Prints nothing; never ends the process.
ParseOutcome try_parse_cli(const std::vector<std::string>& args);

// Parses the process's own arguments: returns the record, or prints what
// try_parse_cli gave and ends the process with its status.
Cli parse_cli(int argc, const char* const* argv);

}  // namespace torvik::console
