#include "console/cli.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace torvik::console {
namespace {

constexpr const char* kHelpFlag = "-h,--help";
constexpr const char* kHelpText = "Print help";
constexpr const char* kHelpCommandText = "Print this message or the help of the given subcommand(s)";

// A usage error found after CLI11 accepted the arguments.
struct UsageError {
  std::string message;
};

// Every command gets "-h/--help"; commands with children also get `help`.
void add_help_subcommand(CLI::App& command) {
  CLI::App* help = command.add_subcommand("help", kHelpCommandText);
  help->set_help_flag(kHelpFlag, kHelpText);
  help->add_option("subcommand", "The subcommand whose help to print")->expected(0, -1)->allow_extra_args();
}

CLI::App* add_child(CLI::App& parent, const char* name, const char* about) {
  CLI::App* child = parent.add_subcommand(name, about);
  child->set_help_flag(kHelpFlag, kHelpText);
  return child;
}

CLI::Option* add_flag(CLI::App& app, const char* name, const char* help) {
  // A flag takes no value: "--inherit=false" is a usage error, not false.
  const std::string description(help);
  return app.add_flag(name, description)->disable_flag_override();
}

CLI::Option* add_positional(CLI::App& app, const char* name, const char* help, const char* value_name) {
  const std::string description(help);
  return app.add_option(name, description)->type_name(value_name);
}

std::string text_of(const CLI::App& app, const char* option) {
  return app.get_option(option)->as<std::string>();
}

std::optional<std::string> optional_text(const CLI::App& app, const char* option) {
  const CLI::Option* o = app.get_option(option);
  if (o->count() == 0) return std::nullopt;
  return o->as<std::string>();
}

bool flag(const CLI::App& app, const char* option) { return app.get_option(option)->count() > 0; }

// Giving an option twice is a usage error (CLI11 would keep the last value,
// or count a flag).
void refuse_repeats(const CLI::App& app) {
  for (const CLI::Option* o : app.get_options()) {
    if (o->nonpositional() && o->count() > 1) {
      throw UsageError{fmt::format("the argument '{}' cannot be used more than once", o->get_name())};
    }
  }
  for (const CLI::App* child : app.get_subcommands()) refuse_repeats(*child);
}

// The chain of parsed commands below `app`, outermost first.
std::vector<const CLI::App*> parsed_chain(const CLI::App& app) {
  std::vector<const CLI::App*> chain{&app};
  for (;;) {
    auto children = chain.back()->get_subcommands();
    if (children.empty()) return chain;
    chain.push_back(children.front());
  }
}

McpCommands mcp_action(const CLI::App& mcp, const CLI::App& child) {
  const std::string name = child.get_name();
  if (name == "list") return McpList{};
  if (name == "search") return McpSearch{text_of(child, "query")};
  if (name == "install") return McpInstall{text_of(child, "package_id")};
  if (name == "uninstall") return McpUninstall{text_of(child, "package_id")};
  if (name == "start") return McpStart{text_of(child, "package_id")};
  if (name == "stop") return McpStop{text_of(child, "package_id")};
  (void)mcp;
  return McpStatus{};
}

SandboxCommands sandbox_action(const CLI::App& child) {
  const std::string name = child.get_name();
  if (name == "list") return sandbox::SandboxList{};
  if (name == "show") return sandbox::SandboxShow{text_of(child, "name")};
  if (name == "create") return sandbox::SandboxCreate{text_of(child, "name"), flag(child, "--network")};
  if (name == "delete") return sandbox::SandboxDelete{text_of(child, "name")};
  if (name == "set-default") return sandbox::SandboxSetDefault{text_of(child, "name")};
  if (name == "add-path") {
    // --inherit defaults to true and, being a flag, can only say true.
    return sandbox::SandboxAddPath{text_of(child, "policy"), text_of(child, "path"),
                                   optional_text(child, "--access").value_or("rw"), true};
  }
  if (name == "remove-path")
    return sandbox::SandboxRemovePath{text_of(child, "policy"), text_of(child, "path")};
  return sandbox::SandboxApplyAcl{optional_text(child, "name")};
}

InterfaceMode interface_mode(const std::string& text) {
  if (text == "tui") return InterfaceMode::Tui;
  if (text == "web") return InterfaceMode::Web;
  if (text == "voice") return InterfaceMode::Voice;
  if (text == "interactive") return InterfaceMode::Interactive;
  if (text == "gui") return InterfaceMode::Gui;
  return InterfaceMode::Cli;
}

LogTarget log_target(const std::string& text) {
  if (text == "console") return LogTarget::Console;
  if (text == "both") return LogTarget::Both;
  return LogTarget::File;
}

Cli to_cli(const CLI::App& app) {
  Cli cli;
  cli.question = optional_text(app, "--question");
  cli.cwd = optional_text(app, "--cwd").value_or(".");
  cli.enhanced = flag(app, "--enhanced");
  if (auto v = optional_text(app, "--interface")) cli.interface = interface_mode(*v);
  cli.voice = flag(app, "--voice");
  cli.gui = flag(app, "--gui");
  cli.gui_floating = flag(app, "--gui-floating");
  if (auto v = optional_text(app, "--port")) cli.port = static_cast<std::uint16_t>(std::stoul(*v));
  cli.no_daemon = flag(app, "--no-daemon");
  if (auto v = optional_text(app, "--log-target")) cli.log_target = log_target(*v);
  cli.sandbox_policy = optional_text(app, "--sandbox-policy");
  cli.debug_tokens = flag(app, "--debug-tokens");

  auto chain = parsed_chain(app);
  if (chain.size() >= 3) {
    const CLI::App& group = *chain[1];
    const CLI::App& action = *chain[2];
    if (group.get_name() == "mcp") {
      cli.command = Mcp{mcp_action(group, action)};
    } else {
      cli.command = Sandbox{sandbox_action(action)};
    }
  }
  return cli;
}

std::string usage_text(const CLI::App& app) {
  if (auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter())) {
    return formatter->make_usage(&app, app.get_name());
  }
  return "Usage: " + app.get_name() + " [OPTIONS] [SUBCOMMAND]\n";
}

ParseOutcome usage_error(const CLI::App& app, std::string_view message) {
  ParseOutcome out;
  out.exit_status = 2;
  out.err = fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message, usage_text(app));
  return out;
}

// `help [subcommand...]` below `parent`: the help of the named command.
ParseOutcome help_command(const CLI::App& root, const CLI::App& parent, const CLI::App& help) {
  const CLI::App* target = &parent;
  const CLI::Option* names = help.get_option("subcommand");
  const std::vector<std::string> path =
      names->count() > 0 ? names->as<std::vector<std::string>>() : std::vector<std::string>{};
  for (const std::string& name : path) {
    const CLI::App* next = nullptr;
    try {
      next = target->get_subcommand(name);
    } catch (const CLI::OptionNotFound&) {
      next = nullptr;
    }
    if (next == nullptr || name == "help") {
      return usage_error(root, fmt::format("unrecognized subcommand '{}'", name));
    }
    target = next;
  }
  ParseOutcome out;
  out.exit_status = 0;
  // Formatted directly: CLI11's help() would show the help of `help` itself.
  out.out = target->get_formatter()->make_help(target, target->get_name(), CLI::AppFormatMode::Normal);
  return out;
}

}  // namespace

std::string_view to_string(InterfaceMode mode) {
  switch (mode) {
    case InterfaceMode::Cli:
      return "cli";
    case InterfaceMode::Tui:
      return "tui";
    case InterfaceMode::Web:
      return "web";
    case InterfaceMode::Voice:
      return "voice";
    case InterfaceMode::Interactive:
      return "interactive";
    case InterfaceMode::Gui:
      return "gui";
  }
  return "cli";
}

std::string_view to_string(LogTarget target) {
  switch (target) {
    case LogTarget::Console:
      return "console";
    case LogTarget::File:
      return "file";
    case LogTarget::Both:
      return "both";
  }
  return "file";
}

std::unique_ptr<CLI::App> build_cli_command() {
  auto app = std::make_unique<CLI::App>(std::string(kCommandAbout), std::string(kCommandName));
  app->set_help_flag(kHelpFlag, kHelpText);
  app->set_version_flag("-V,--version", fmt::format("{} {}", kCommandName, kCommandVersion), "Print version");

  app->add_option("-q,--question", "Question to ask the AI (non-interactive mode)")->type_name("<QUESTION>");
  app->add_option("--cwd", "Working directory")->type_name("<CWD>")->default_str(".");
  add_flag(*app, "--enhanced", "Enable enhanced interactive mode with colors, progress bars, and effects");
  app->add_option("--interface", "Interface mode")
      ->type_name("<INTERFACE>")
      ->check(CLI::IsMember({"cli", "tui", "web", "voice", "interactive", "gui"}))
      ->description(
          "Interface mode\n"
          "  cli:         Command Line Interface (default)\n"
          "  tui:         Terminal User Interface\n"
          "  web:         Web User Interface\n"
          "  voice:       Voice Control Interface\n"
          "  interactive: Interactive CLI mode\n"
          "  gui:         Graphical User Interface (GTK)");
  add_flag(*app, "--voice", "Start in voice control mode");
  add_flag(*app, "--gui", "Start GUI (Graphical User Interface) mode");
  add_flag(*app, "--gui-floating",
           "Start with floating widget only (no main window), CLI input + floating progress display");
  app->add_option("--port", "GUI port (when using --gui)")
      ->type_name("<PORT>")
      ->default_str("3000")
      ->check(CLI::Range(0, 65535));
  add_flag(*app, "--no-daemon", "Disable daemon mode for single questions (use traditional one-shot mode)");
  app->add_option("--log-target", "Logging target (console | file | both)")
      ->type_name("<LOG_TARGET>")
      ->check(CLI::IsMember({"console", "file", "both"}))
      ->description(
          "Logging target (console | file | both)\n"
          "  console: Output logs to console (stderr)\n"
          "  file:    Output logs to rolling file\n"
          "  both:    Output logs to both console and file");
  app->add_option("--sandbox-policy", "Sandbox policy to use for this session")
      ->type_name("<SANDBOX_POLICY>");
  add_flag(*app, "--debug-tokens", "Enable debug mode to record LLM token usage and write to a file");

  build_cli_subcommands(*app);
  app->require_subcommand(0, 1);
  return app;
}

CLI::App& build_cli_subcommands(CLI::App& command) {
  CLI::App* mcp = add_child(command, "mcp", "MCP package management");
  mcp->require_subcommand(0, 1);
  add_child(*mcp, "list", "List available MCP packages");
  add_positional(*add_child(*mcp, "search", "Search for MCP packages"), "query", "Search query", "<QUERY>")
      ->required();
  add_positional(*add_child(*mcp, "install", "Install an MCP package"), "package_id", "Package ID to install",
                 "<PACKAGE_ID>")
      ->required();
  add_positional(*add_child(*mcp, "uninstall", "Uninstall an MCP package"), "package_id",
                 "Package ID to uninstall", "<PACKAGE_ID>")
      ->required();
  add_positional(*add_child(*mcp, "start", "Start an MCP server"), "package_id", "Package ID to start",
                 "<PACKAGE_ID>")
      ->required();
  add_positional(*add_child(*mcp, "stop", "Stop an MCP server"), "package_id", "Package ID to stop",
                 "<PACKAGE_ID>")
      ->required();
  add_child(*mcp, "status", "Show status of MCP servers");
  add_help_subcommand(*mcp);

  CLI::App* sandbox = add_child(command, "sandbox", "Sandbox policy management");
  sandbox->require_subcommand(0, 1);
  add_child(*sandbox, "list", "List all sandbox policies");
  add_positional(*add_child(*sandbox, "show", "Show details of a policy"), "name", "Policy name", "<NAME>")
      ->required();
  CLI::App* create = add_child(*sandbox, "create", "Create a new sandbox policy");
  add_positional(*create, "name", "Policy name", "<NAME>")->required();
  add_flag(*create, "--network", "Enable network access");
  add_positional(*add_child(*sandbox, "delete", "Delete a sandbox policy"), "name", "Policy name", "<NAME>")
      ->required();
  add_positional(*add_child(*sandbox, "set-default", "Set the default policy"), "name", "Policy name",
                 "<NAME>")
      ->required();
  CLI::App* add_path = add_child(*sandbox, "add-path", "Add a path to a policy's allowed paths");
  add_positional(*add_path, "policy", "Policy name", "<POLICY>")->required();
  add_positional(*add_path, "path", "Path to allow", "<PATH>")->required();
  add_path->add_option("--access", "Access mode (ro or rw)")->type_name("<ACCESS>")->default_str("rw");
  add_flag(*add_path, "--inherit", "Whether to inherit permissions to child objects");
  CLI::App* remove_path = add_child(*sandbox, "remove-path", "Remove a path from a policy's allowed paths");
  add_positional(*remove_path, "policy", "Policy name", "<POLICY>")->required();
  add_positional(*remove_path, "path", "Path to remove", "<PATH>")->required();
  add_positional(
      *add_child(*sandbox, "apply-acl", "Apply ACL permissions for a policy (or all if no name given)"),
      "name", "Policy name (optional, applies to all if not specified)", "[NAME]");
  add_help_subcommand(*sandbox);

  add_help_subcommand(command);
  return command;
}

ParseOutcome try_parse_cli(const std::vector<std::string>& args) {
  std::unique_ptr<CLI::App> app = build_cli_command();
  if (!args.empty() && !args.front().empty()) {
    std::string program = std::filesystem::path(args.front()).filename().string();
    if (!program.empty()) app->name(program);
  }
  // CLI11 takes the arguments in reverse order, without the program.
  std::vector<std::string> rest(args.rbegin(), args.rend());
  if (!rest.empty()) rest.pop_back();

  try {
    app->parse(rest);
    refuse_repeats(*app);
  } catch (const CLI::CallForHelp&) {
    ParseOutcome out;
    out.out = app->help();
    return out;
  } catch (const CLI::CallForAllHelp&) {
    ParseOutcome out;
    out.out = app->help("", CLI::AppFormatMode::All);
    return out;
  } catch (const CLI::CallForVersion& e) {
    ParseOutcome out;
    out.out = std::string(e.what()) + "\n";
    return out;
  } catch (const CLI::ParseError& e) {
    return usage_error(*app, e.what());
  } catch (const UsageError& e) {
    return usage_error(*app, e.message);
  }

  auto chain = parsed_chain(*app);
  // `help` at any level prints the help of the command it names.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (chain[i]->get_name() == "help") return help_command(*app, *chain[i - 1], *chain[i]);
  }
  // `mcp` or `sandbox` alone: their help on standard error.
  if (chain.size() == 2) {
    ParseOutcome out;
    out.exit_status = 2;
    out.err = chain[1]->help();
    return out;
  }
  ParseOutcome out;
  out.cli = to_cli(*app);
  return out;
}

Cli parse_cli(int argc, const char* const* argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  ParseOutcome outcome = try_parse_cli(args);
  if (outcome.cli) return std::move(*outcome.cli);
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(outcome.exit_status);
}

}  // namespace torvik::console
