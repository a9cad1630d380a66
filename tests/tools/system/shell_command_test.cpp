// From parameters to command line: lenient reading, time-outs, the
// execution directory, quote repair, and the PowerShell/cmd steps.

#include "tools/system/shell_command.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/log_capture.h"
#include "system_test_support.h"

namespace torvik::tools::system {
namespace {

using json::Json;
using platform::ShellKind;
using torvik::testing::LogCapture;

TEST(ReadShellParamsTest, TimeoutIsAWholeNonNegativeNumberOrTheDefault) {
  struct Case {
    Json value;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {Json(30), 30},    {Json(0), 0},      {Json(30.5), 120},
      {Json(-5), 120},   {Json("60"), 120}, {Json(nullptr), 120},
      {Json(600u), 600}, {Json(true), 120}, {Json(18446744073709551615ULL), 18446744073709551615ULL}};
  for (const auto& c : cases) {
    EXPECT_EQ(read_shell_params(Json{{"command", "x"}, {"timeout", c.value}}).timeout_secs, c.expected)
        << c.value;
  }
  EXPECT_EQ(read_shell_params(Json{{"command", "x"}}).timeout_secs, 120u);
}

TEST(ReadShellParamsTest, FlagsAndTextsAreLenient) {
  ShellParams p = read_shell_params(Json{{"command", 5},
                                         {"cwd", 3},
                                         {"long_running", "true"},
                                         {"run_in_background", 1},
                                         {"stream_output", true},
                                         {"use_cmd", true},
                                         {"merge_env", false},
                                         {"truncate_output", "no"}});
  EXPECT_FALSE(p.command);
  EXPECT_FALSE(p.cwd);
  EXPECT_FALSE(p.long_running);
  EXPECT_FALSE(p.run_in_background);
  EXPECT_TRUE(p.stream_output);
  EXPECT_TRUE(p.use_cmd);
  EXPECT_FALSE(p.merge_env);
  EXPECT_TRUE(p.truncate_output);  // only JSON false turns it off
  EXPECT_FALSE(read_shell_params(Json{{"truncate_output", false}}).truncate_output);
  EXPECT_FALSE(read_shell_params(Json("not an object")).command);
}

TEST(EffectiveTimeoutTest, LongRunningAndWingetInstallationsGetFiveMinutes) {
  LogCapture logs;
  auto timeout = [](Json params, std::string_view cmd) {
    params["command"] = cmd;
    return effective_timeout_secs(read_shell_params(params), cmd);
  };
  EXPECT_EQ(timeout(Json{{"long_running", true}, {"timeout", 600}}, "x"), 600u);
  EXPECT_EQ(timeout(Json{{"long_running", true}, {"timeout", 10}}, "x"), 300u);
  EXPECT_EQ(timeout(Json::object(), "WINGET Install Git.Git"), 300u);
  EXPECT_EQ(timeout(Json::object(), "winget upgrade --all"), 300u);
  EXPECT_EQ(timeout(Json::object(), "winget uninstall x"), 300u);
  EXPECT_EQ(timeout(Json::object(), "winget search git"), 120u);
  EXPECT_EQ(logs.count(log::Level::Info, "Long running command detected, increasing timeout to 5 minutes"),
            4u);
}

TEST(ExecutionDirectoryTest, AbsoluteRelativeAndAbsent) {
  EXPECT_EQ(execution_directory("/work", std::nullopt), "/work");
  EXPECT_EQ(execution_directory("/work", "sub/dir"), "/work/sub/dir");
  EXPECT_EQ(execution_directory("/work", "/elsewhere"), "/elsewhere");
}

TEST(RepairQuotesTest, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"echo 'hello", "echo 'hello'"},     // one single quote followed by text
      {"echo hello'", "echo hello'"},      // the odd quote is the last character
      {"echo 'a' 'b'", "echo 'a' 'b'"},    // even count
      {"echo \"hi", "echo \"hi\""},        // double quote
      {"echo \"hi   ", "echo \"hi   \""},  // text (and blanks) after it
      {"git commit -m \"don't stop\"", "git commit -m \"don't stop\""},  // balanced when read as quotations
      {"echo \"it's", "echo \"it's\""},        // the apostrophe inside does not count
      {"echo 'say \"hi'", "echo 'say \"hi'"},  // double quote inside single quotes
      {"echo 'a \"b", "echo 'a \"b'"},         // repaired single quote closes the quotation
      {"echo 'x' \"y", "echo 'x' \"y\""},
      {"echo ' ", "echo ' "},  // only blanks after it
  };
  for (ShellKind kind : {ShellKind::PosixSh, ShellKind::PowerShell, ShellKind::Cmd}) {
    for (const auto& c : cases) EXPECT_EQ(repair_quotes(c.in, kind), c.out) << c.in;
  }
}

// Under POSIX sh a backslash escapes a quote (outside single quotes): such a
// quote does not count, and whatever the repair leaves must still parse.
// PowerShell and cmd have no backslash escape: there the quote counts.
TEST(RepairQuotesTest, BackslashEscapesUnderPosixSh) {
  struct Case {
    std::string in;
    std::string posix;
    std::string windows;
  };
  const Case cases[] = {
      {R"(echo don\'t)", R"(echo don\'t)", R"(echo don\'t')"},
      {R"(echo \"hi)", R"(echo \"hi)", R"(echo \"hi")"},
      {R"(echo "a \" b")", R"(echo "a \" b")", R"(echo "a \" b")"},  // escaped inside double quotes
      {R"(echo 'a\' b)", R"(echo 'a\' b)", R"(echo 'a\' b)"},        // nothing is escaped in single quotes
      {R"(echo "it\'s)", R"(echo "it\'s")", R"(echo "it\'s")"},      // \' inside double quotes is text
      {R"(echo \\"hi)", R"(echo \\"hi")", R"(echo \\"hi")"},         // an escaped backslash, then a quote
      {R"(echo "a\\" 'b)", R"(echo "a\\" 'b')", R"(echo "a\\" 'b')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(repair_quotes(c.in, ShellKind::PosixSh), c.posix);
    EXPECT_EQ(repair_quotes(c.in, ShellKind::PowerShell), c.windows);
    EXPECT_EQ(repair_quotes(c.in, ShellKind::Cmd), c.windows);

    // /bin/sh -n reads the command without running it.
    platform::SpawnOptions check;
    check.program = "/bin/sh";
    check.args = {"-n", "-c", c.posix};
    check.stdin_mode = check.stdout_mode = check.stderr_mode = platform::StdioMode::Null;
    auto child = platform::ChildProcess::spawn(check);
    ASSERT_TRUE(child) << child.error().message;
    auto waited = child->wait();
    ASSERT_TRUE(waited);
    EXPECT_TRUE(waited->status.success()) << c.posix;
  }
}

TEST(JoinCommandLinesTest, Table) {
  EXPECT_EQ(join_command_lines("cd /tmp\n  ls -la  \r\n\n echo done"), "cd /tmp; ls -la; echo done");
  EXPECT_EQ(join_command_lines("one line"), "one line");
  EXPECT_EQ(join_command_lines("$s = @'\nline\n'@"), "$s = @'\nline\n'@");
  EXPECT_EQ(join_command_lines("$s = @\"\nline\n\"@"), "$s = @\"\nline\n\"@");
}

TEST(WaitModeRefusalTest, PowerShellAndCmdForms) {
  auto ps = wait_mode_refusal("Start-Process notepad -WAIT", ShellKind::PowerShell);
  ASSERT_TRUE(ps);
  EXPECT_EQ(ps->content, "❌ 不允许使用wait模式启动进程\n请移除 -Wait 参数");
  EXPECT_EQ(ps->display_content, "❌ 不允许使用wait模式启动进程");
  EXPECT_FALSE(ps->success);
  EXPECT_FALSE(ps->metadata);

  auto cmd = wait_mode_refusal("START /WAIT setup.exe", ShellKind::Cmd);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->content, "❌ 不允许使用wait模式启动进程\n请移除 /wait 参数");

  EXPECT_FALSE(wait_mode_refusal("Start-Process notepad", ShellKind::PowerShell));
  EXPECT_FALSE(wait_mode_refusal("start /wait x", ShellKind::PowerShell));
  EXPECT_FALSE(wait_mode_refusal("start-process x -wait", ShellKind::PosixSh));
}

TEST(CommandRewritesTest, Table) {
  LogCapture logs;
  EXPECT_EQ(apply_command_rewrites("gpresult /r"), "gpresult /s");
  EXPECT_EQ(apply_command_rewrites("gpresult /r; gpresult /r /v"), "gpresult /s; gpresult /s /v");
  EXPECT_EQ(apply_command_rewrites("gpresult /z"), "timeout 15 gpresult /z");
  EXPECT_EQ(logs.count(log::Level::Warn, "Detected slow gpresult command, using fast version..."), 3u);
  // Get-WinEvent comes first: the gpresult rule is not applied.
  EXPECT_EQ(apply_command_rewrites("Get-WinEvent x; gpresult /r"), "Get-WinEvent x; gpresult /r");
  EXPECT_EQ(apply_command_rewrites("Get-WinEvent -FilterXPath '*'"), "Get-WinEvent -FilterXPath '*'");
  std::string chain = "echo aaaaaaaaaaaaaaaaaaaa && echo bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  EXPECT_EQ(apply_command_rewrites(chain), chain);
  EXPECT_EQ(apply_command_rewrites("GPRESULT /r"), "GPRESULT /r");  // case-sensitive
}

TEST(PrepareCommandTest, WindowsStepsApplyOnlyToPowerShellAndCmd) {
  auto sh = prepare_command("  echo a\n  echo 'b  \n", ShellKind::PosixSh);
  EXPECT_EQ(sh.text, "echo a\n  echo 'b'");  // trimmed and repaired, lines kept
  EXPECT_FALSE(sh.refusal);
  EXPECT_EQ(prepare_command("gpresult /r", ShellKind::PosixSh).text, "gpresult /r");
  EXPECT_FALSE(prepare_command("start-process x -wait", ShellKind::PosixSh).refusal);

  auto ps = prepare_command("  echo a\n  echo 'b  \n", ShellKind::PowerShell);
  EXPECT_EQ(ps.text, "echo a; echo 'b'");
  EXPECT_EQ(prepare_command("gpresult /r", ShellKind::Cmd).text, "gpresult /s");
  EXPECT_TRUE(prepare_command("Start-Process x\n-Wait", ShellKind::PowerShell).refusal);
}

TEST(ShellSpawnSpecTest, CommandLinesByShell) {
  auto ps = shell_spawn_spec(ShellKind::PowerShell, "Get-Date");
  EXPECT_EQ(ps.program, "powershell");
  EXPECT_EQ(ps.first_arg, "-Command");
  EXPECT_EQ(ps.command_arg, "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; Get-Date");
  EXPECT_FALSE(ps.raw_command);
  auto cmd = shell_spawn_spec(ShellKind::Cmd, "dir \"C:\\x\"");
  EXPECT_EQ(cmd.program, "cmd");
  EXPECT_EQ(cmd.first_arg, "/C");
  EXPECT_EQ(cmd.command_arg, "dir \"C:\\x\"");
  EXPECT_TRUE(cmd.raw_command);
  auto sh = shell_spawn_spec(ShellKind::PosixSh, "ls");
  EXPECT_EQ(sh.program, "/bin/sh");
  EXPECT_EQ(sh.first_arg, "-c");
  EXPECT_EQ(sh.command_arg, "ls");

  auto bg = background_spawn_options(ShellKind::PowerShell, "Get-Date");
  EXPECT_EQ(bg.program, "powershell");
  EXPECT_EQ(bg.args,
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                      "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; Get-Date"}));
  auto bg_sh = background_spawn_options(ShellKind::PosixSh, "sleep 1");
  EXPECT_EQ(bg_sh.program, "/bin/sh");
  EXPECT_EQ(bg_sh.args, (std::vector<std::string>{"-c", "sleep 1"}));
}

}  // namespace
}  // namespace torvik::tools::system
