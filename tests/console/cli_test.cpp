#include "console/cli.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace torvik::console {
namespace {

ParseOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/juvo");
  return try_parse_cli(args);
}

Cli parsed(std::vector<std::string> args) {
  ParseOutcome out = parse(args);
  EXPECT_TRUE(out.cli) << out.err;
  return out.cli.value_or(Cli{});
}

TEST(CommandLine, NoArgumentsGiveTheDefaults) {
  Cli cli = parsed({});
  EXPECT_FALSE(cli.question);
  EXPECT_EQ(cli.cwd, ".");
  EXPECT_FALSE(cli.enhanced);
  EXPECT_FALSE(cli.interface);  // absent, not cli
  EXPECT_FALSE(cli.voice);
  EXPECT_FALSE(cli.gui);
  EXPECT_FALSE(cli.gui_floating);
  EXPECT_EQ(cli.port, 3000);
  EXPECT_FALSE(cli.no_daemon);
  EXPECT_FALSE(cli.log_target);  // absent: the logging set-up chooses "file"
  EXPECT_FALSE(cli.sandbox_policy);
  EXPECT_FALSE(cli.debug_tokens);
  EXPECT_FALSE(cli.command);
}

TEST(CommandLine, EveryGlobalOptionReachesItsField) {
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const Cli&)> check;
  };
  const std::vector<Case> cases = {
      {{"-q", "hello"}, [](const Cli& c) { return c.question == "hello"; }},
      {{"--question=two words"}, [](const Cli& c) { return c.question == "two words"; }},
      {{"-q", ""}, [](const Cli& c) { return c.question == ""; }},
      {{"--cwd", "/tmp/x"}, [](const Cli& c) { return c.cwd == "/tmp/x"; }},
      {{"--enhanced"}, [](const Cli& c) { return c.enhanced; }},
      {{"--interface", "cli"}, [](const Cli& c) { return c.interface == InterfaceMode::Cli; }},
      {{"--interface", "tui"}, [](const Cli& c) { return c.interface == InterfaceMode::Tui; }},
      {{"--interface", "web"}, [](const Cli& c) { return c.interface == InterfaceMode::Web; }},
      {{"--interface", "voice"}, [](const Cli& c) { return c.interface == InterfaceMode::Voice; }},
      {{"--interface=interactive"}, [](const Cli& c) { return c.interface == InterfaceMode::Interactive; }},
      {{"--interface", "gui"}, [](const Cli& c) { return c.interface == InterfaceMode::Gui; }},
      {{"--voice"}, [](const Cli& c) { return c.voice; }},
      {{"--gui"}, [](const Cli& c) { return c.gui && !c.gui_floating; }},
      {{"--gui-floating"}, [](const Cli& c) { return c.gui_floating && !c.gui; }},
      {{"--port", "0"}, [](const Cli& c) { return c.port == 0; }},
      {{"--port=8080"}, [](const Cli& c) { return c.port == 8080; }},
      {{"--port", "65535"}, [](const Cli& c) { return c.port == 65535; }},
      {{"--no-daemon"}, [](const Cli& c) { return c.no_daemon; }},
      {{"--log-target", "console"}, [](const Cli& c) { return c.log_target == LogTarget::Console; }},
      {{"--log-target", "file"}, [](const Cli& c) { return c.log_target == LogTarget::File; }},
      {{"--log-target", "both"}, [](const Cli& c) { return c.log_target == LogTarget::Both; }},
      {{"--sandbox-policy", "strict"}, [](const Cli& c) { return c.sandbox_policy == "strict"; }},
      {{"--debug-tokens"}, [](const Cli& c) { return c.debug_tokens; }},
      // Options combine freely; precedence is decided later.
      {{"--gui", "--gui-floating", "-q", "x", "--voice"},
       [](const Cli& c) { return c.gui && c.gui_floating && c.voice && c.question == "x"; }},
      // A window-app flag before a subcommand: both are kept.
      {{"--gui", "mcp", "list"},
       [](const Cli& c) { return c.gui && c.command && std::holds_alternative<Mcp>(*c.command); }},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    ParseOutcome out = parse(c.args);
    ASSERT_TRUE(out.cli) << shown << out.err;
    EXPECT_TRUE(c.check(*out.cli)) << shown;
  }
}

TEST(CommandLine, McpSubcommands) {
  auto action = [](std::vector<std::string> args) {
    Cli cli = parsed(std::move(args));
    EXPECT_TRUE(cli.command && std::holds_alternative<Mcp>(*cli.command));
    return cli.command ? std::get<Mcp>(*cli.command).action : McpCommands{};
  };
  EXPECT_TRUE(std::holds_alternative<McpList>(action({"mcp", "list"})));
  EXPECT_TRUE(std::holds_alternative<McpStatus>(action({"mcp", "status"})));
  EXPECT_EQ(std::get<McpSearch>(action({"mcp", "search", "file system"})).query, "file system");
  EXPECT_EQ(std::get<McpInstall>(action({"mcp", "install", "pkg-a"})).package_id, "pkg-a");
  EXPECT_EQ(std::get<McpUninstall>(action({"mcp", "uninstall", "pkg-b"})).package_id, "pkg-b");
  EXPECT_EQ(std::get<McpStart>(action({"mcp", "start", "pkg-c"})).package_id, "pkg-c");
  EXPECT_EQ(std::get<McpStop>(action({"mcp", "stop", "pkg-d"})).package_id, "pkg-d");
}

TEST(CommandLine, SandboxSubcommands) {
  auto action = [](std::vector<std::string> args) {
    Cli cli = parsed(std::move(args));
    EXPECT_TRUE(cli.command && std::holds_alternative<Sandbox>(*cli.command));
    return cli.command ? std::get<Sandbox>(*cli.command).action : SandboxCommands{};
  };
  using namespace torvik::sandbox;
  EXPECT_TRUE(std::holds_alternative<SandboxList>(action({"sandbox", "list"})));
  EXPECT_EQ(std::get<SandboxShow>(action({"sandbox", "show", "p"})).name, "p");

  auto create = std::get<SandboxCreate>(action({"sandbox", "create", "p"}));
  EXPECT_EQ(create.name, "p");
  EXPECT_FALSE(create.network);
  EXPECT_TRUE(std::get<SandboxCreate>(action({"sandbox", "create", "p", "--network"})).network);

  EXPECT_EQ(std::get<SandboxDelete>(action({"sandbox", "delete", "p"})).name, "p");
  EXPECT_EQ(std::get<SandboxSetDefault>(action({"sandbox", "set-default", "p"})).name, "p");

  auto add = std::get<SandboxAddPath>(action({"sandbox", "add-path", "p", "C:\\dir"}));
  EXPECT_EQ(add.policy, "p");
  EXPECT_EQ(add.path, "C:\\dir");
  EXPECT_EQ(add.access, "rw");
  EXPECT_TRUE(add.inherit);
  auto add_ro =
      std::get<SandboxAddPath>(action({"sandbox", "add-path", "p", "/d", "--access", "ro", "--inherit"}));
  EXPECT_EQ(add_ro.access, "ro");
  EXPECT_TRUE(add_ro.inherit);
  // The parser does not check the access text.
  EXPECT_EQ(std::get<SandboxAddPath>(action({"sandbox", "add-path", "p", "/d", "--access=anything"})).access,
            "anything");

  auto remove = std::get<SandboxRemovePath>(action({"sandbox", "remove-path", "p", "/d"}));
  EXPECT_EQ(remove.policy, "p");
  EXPECT_EQ(remove.path, "/d");

  EXPECT_FALSE(std::get<SandboxApplyAcl>(action({"sandbox", "apply-acl"})).name);
  EXPECT_EQ(std::get<SandboxApplyAcl>(action({"sandbox", "apply-acl", "p"})).name, "p");
}

TEST(CommandLine, UsageErrorsEndWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--unknown"},
      {"-q"},                  // missing value
      {"--interface", "CLI"},  // values are case-sensitive
      {"--interface", "desktop"},
      {"--log-target", "stderr"},
      {"--port", "65536"},
      {"--port", "-1"},
      {"--port", "eighty"},
      {"--cwd", "a", "--cwd", "b"},  // an option given twice
      {"--gui", "--gui"},
      {"frobnicate"},  // unknown subcommand
      {"mcp", "frobnicate"},
      {"mcp", "search"},  // missing required positional
      {"mcp", "install"},
      {"sandbox", "show"},
      {"sandbox", "add-path", "p"},
      {"sandbox", "add-path", "p", "C:\\dir", "ro"},  // --access is an option, not a third argument
      {"sandbox", "add-path", "p", "C:\\dir", "--inherit", "false"},  // the flag takes no value
      {"sandbox", "add-path", "p", "C:\\dir", "--inherit=false"},
      {"sandbox", "create", "p", "--network=false"},
      {"sandbox", "remove-path", "p"},
      {"mcp", "list", "--gui"},  // global options belong before the subcommand
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    ParseOutcome out = parse(args);
    EXPECT_FALSE(out.cli) << shown;
    EXPECT_EQ(out.exit_status, 2) << shown;
    EXPECT_FALSE(out.err.empty()) << shown;
    EXPECT_TRUE(out.out.empty()) << shown;
  }
}

TEST(CommandLine, ValueSetErrorsListThePossibleValues) {
  ParseOutcome out = parse({"--interface", "CLI"});
  for (const char* value : {"cli", "tui", "web", "voice", "interactive", "gui"}) {
    EXPECT_NE(out.err.find(value), std::string::npos) << out.err;
  }
  out = parse({"--log-target", "x"});
  for (const char* value : {"console", "file", "both"}) EXPECT_NE(out.err.find(value), std::string::npos);
}

TEST(CommandLine, SubcommandGroupAlonePrintsItsHelpOnStandardError) {
  for (const char* group : {"mcp", "sandbox"}) {
    ParseOutcome out = parse({group});
    EXPECT_FALSE(out.cli);
    EXPECT_EQ(out.exit_status, 2);
    EXPECT_TRUE(out.out.empty());
    EXPECT_NE(
        out.err.find(std::string(group) == "mcp" ? "MCP package management" : "Sandbox policy management"),
        std::string::npos)
        << out.err;
    EXPECT_NE(out.err.find("list"), std::string::npos);
  }
}

TEST(CommandLine, HelpAndVersionGoToStandardOutputWithStatusZero) {
  ParseOutcome version = parse({"--version"});
  EXPECT_FALSE(version.cli);
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "tvk 0.1.8\n");
  EXPECT_EQ(parse({"-V"}).out, "tvk 0.1.8\n");

  ParseOutcome help = parse({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_TRUE(help.err.empty());
  for (const char* text : {"YelkMgr LLM CLI - An open-source AI agent compatible with multiple LLM models",
                           "--question", "Question to ask the AI (non-interactive mode)", "--gui-floating",
                           "--sandbox-policy", "--debug-tokens", "Print help", "Print version", "mcp",
                           "sandbox", "Print this message or the help of the given subcommand(s)",
                           "Terminal User Interface", "Output logs to both console and file"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }

  // Help of a subcommand through -h and through `help`.
  ParseOutcome add_path = parse({"sandbox", "add-path", "-h"});
  EXPECT_EQ(add_path.exit_status, 0);
  EXPECT_NE(add_path.out.find("Access mode (ro or rw)"), std::string::npos) << add_path.out;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"help", "sandbox", "add-path"},
                                               std::vector<std::string>{"sandbox", "help", "add-path"}}) {
    ParseOutcome via_help = parse(args);
    EXPECT_FALSE(via_help.cli);
    EXPECT_EQ(via_help.exit_status, 0);
    EXPECT_NE(via_help.out.find("Whether to inherit permissions to child objects"), std::string::npos)
        << via_help.out << via_help.err;
  }
  ParseOutcome top = parse({"help"});
  EXPECT_EQ(top.exit_status, 0);
  EXPECT_NE(top.out.find("--no-daemon"), std::string::npos);
  EXPECT_EQ(parse({"help", "nothing"}).exit_status, 2);
}

}  // namespace
}  // namespace torvik::console
