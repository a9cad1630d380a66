#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf16.h"
#include "launcher.h"

namespace torvik::lowgate {
namespace {

using midspawn::utf16_to_utf8;

const char kUsage[] =
    "Usage: lowgate.exe [options] -- <command> [args...]\n"
    "\n"
    "Options:\n"
    "  --low-il              Set Low Integrity Level on child process\n"
    "  --restricted-token    Create Restricted Token (strip admin SIDs)\n"
    "  --job-object          Assign child process to a Job Object\n"
    "  --max-processes=N     Max child processes in Job Object (default: 64)\n"
    "  --writable-dir=DIR    Grant Low IL write access to DIR (repeatable)\n"
    "  --timeout=SECONDS     Execution timeout in seconds (0 = infinite)\n"
    "  --verbose             Print debug info to stderr\n"
    "  --help                Show this help message\n"
    "\n"
    "Example:\n"
    "  lowgate.exe --low-il --restricted-token --job-object -- powershell.exe -Command \"Get-Date\"\n";

TEST(LauncherOptionsTest, UsageTextByteForByte) { EXPECT_EQ(utf16_to_utf8(usage_text()), kUsage); }

TEST(LauncherOptionsTest, EachOptionSetsItsField) {
  struct Case {
    std::vector<std::u16string> args;
    bool low_il = false;
    bool restricted_token = false;
    bool job_object = false;
    bool verbose = false;
    std::uint32_t max_processes = 64;
    std::uint32_t timeout_seconds = 0;
    std::vector<std::u16string> writable_dirs = {};
    std::u16string command_line = u"cmd";
  };
  const std::vector<Case> cases = {
      {.args = {u"--", u"cmd"}},
      {.args = {u"--low-il", u"--", u"cmd"}, .low_il = true},
      {.args = {u"--restricted-token", u"--", u"cmd"}, .restricted_token = true},
      {.args = {u"--job-object", u"--", u"cmd"}, .job_object = true},
      {.args = {u"--verbose", u"--", u"cmd"}, .verbose = true},
      {.args = {u"--max-processes=5", u"--", u"cmd"}, .max_processes = 5},
      {.args = {u"--max-processes=0", u"--", u"cmd"}, .max_processes = 64},
      {.args = {u"--max-processes=abc", u"--", u"cmd"}, .max_processes = 64},
      {.args = {u"--max-processes=12abc", u"--", u"cmd"}, .max_processes = 12},
      {.args = {u"--max-processes=99999999999", u"--", u"cmd"}, .max_processes = 4294967295u},
      {.args = {u"--timeout=30", u"--", u"cmd"}, .timeout_seconds = 30},
      {.args = {u"--timeout=", u"--", u"cmd"}, .timeout_seconds = 0},
      {.args = {u"--timeout=4294968", u"--", u"cmd"}, .timeout_seconds = 4294968},
      {.args = {u"--writable-dir=C:\\a", u"--writable-dir=D:\\b c", u"--writable-dir=", u"--", u"cmd"},
       .writable_dirs = {u"C:\\a", u"D:\\b c", u""}},
      {.args = {u"--", u"cmd", u"--verbose"}, .command_line = u"cmd --verbose"},
      {.args = {u"--low-il", u"--", u"--", u"--low-il"}, .low_il = true, .command_line = u"-- --low-il"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf16_to_utf8(c.args.front()));
    const ParseOutcome outcome = parse_launcher_options(c.args);
    ASSERT_TRUE(outcome.options);
    EXPECT_EQ(outcome.messages, u"");
    const LauncherOptions& o = *outcome.options;
    EXPECT_EQ(o.low_il, c.low_il);
    EXPECT_EQ(o.restricted_token, c.restricted_token);
    EXPECT_EQ(o.job_object, c.job_object);
    EXPECT_EQ(o.verbose, c.verbose);
    EXPECT_EQ(o.max_processes, c.max_processes);
    EXPECT_EQ(o.timeout_seconds, c.timeout_seconds);
    EXPECT_EQ(o.writable_dirs, c.writable_dirs);
    EXPECT_EQ(o.command_line, c.command_line);
  }
}

TEST(LauncherOptionsTest, HelpUnknownOptionsAndMissingCommandFail) {
  struct Case {
    std::vector<std::u16string> args;
    std::string messages;
  };
  const std::string usage = kUsage;
  const std::vector<Case> cases = {
      {{u"-h"}, usage},
      {{u"--help", u"--", u"cmd"}, usage},
      {{u"-x", u"--", u"cmd"}, "[lowgate] Unknown option: -x\n" + usage},
      {{u"--Low-IL", u"--", u"cmd"}, "[lowgate] Unknown option: --Low-IL\n" + usage},
      {{u"--low-il=1", u"--", u"cmd"}, "[lowgate] Unknown option: --low-il=1\n" + usage},
      {{}, "[lowgate] Error: No command specified after '--'\n" + usage},
      {{u"--low-il"}, "[lowgate] Error: No command specified after '--'\n" + usage},
      {{u"--low-il", u"--"}, "[lowgate] Error: No command specified after '--'\n" + usage},
  };
  for (const auto& c : cases) {
    const ParseOutcome outcome = parse_launcher_options(c.args);
    EXPECT_FALSE(outcome.options);
    EXPECT_EQ(utf16_to_utf8(outcome.messages), c.messages);
  }
}

TEST(LauncherOptionsTest, CommandLineQuotesEachArgumentForTheChildsParser) {
  struct Case {
    std::vector<std::u16string> command;
    std::u16string line;
  };
  const std::vector<Case> cases = {
      {{u"cmd", u"/c", u"echo a b"}, u"cmd /c \"echo a b\""},
      {{u"run", u"a\tb"}, u"run \"a\tb\""},
      {{u"run", u"a\"b"}, u"run \"a\\\"b\""},
      {{u"run", u""}, u"run \"\""},
      {{u"run", u"", u"x"}, u"run \"\" x"},
      {{u"run", u"C:\\My Dir\\", u"next"}, u"run \"C:\\My Dir\\\\\" next"},
      {{u"C:\\dir\\prog.exe", u"C:\\dir\\file"}, u"C:\\dir\\prog.exe C:\\dir\\file"},
  };
  for (const auto& c : cases) {
    std::vector<std::u16string> args{u"--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const ParseOutcome outcome = parse_launcher_options(args);
    ASSERT_TRUE(outcome.options);
    EXPECT_EQ(outcome.options->command_line, c.line) << utf16_to_utf8(c.line);
  }
}

TEST(LauncherOptionsTest, DecimalNumbersTakeTheLeadingDigitsAndSaturate) {
  struct Case {
    std::u16string text;
    std::uint32_t value;
  };
  const std::vector<Case> cases = {
      {u"", 0},
      {u"abc", 0},
      {u"7", 7},
      {u"12abc", 12},
      {u"007", 7},
      {u"-5", 0},
      {u"4294967295", 4294967295u},
      {u"4294967296", 4294967295u},
      {u"99999999999999999999999", 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << utf16_to_utf8(c.text);
}

TEST(WritableDirsTest, SplitsAtSemicolonsKeepingPiecesAsTheyAre) {
  EXPECT_EQ(split_writable_dirs(u"a;;b;"), (std::vector<std::u16string>{u"a", u"b"}));
  EXPECT_EQ(split_writable_dirs(u" a; b "), (std::vector<std::u16string>{u" a", u" b "}));
  EXPECT_EQ(split_writable_dirs(u";"), std::vector<std::u16string>{});
  EXPECT_EQ(split_writable_dirs(u"C:\\one"), std::vector<std::u16string>{u"C:\\one"});
}

}  // namespace
}  // namespace torvik::lowgate
