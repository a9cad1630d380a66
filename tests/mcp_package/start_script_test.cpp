#include "mcp_package/start_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/temp_home.h"

namespace torvik::mcp_package {
namespace {

namespace fs = std::filesystem;

LaunchConfig config(std::string command, std::map<std::string, std::string> env = {},
                    std::optional<std::string> working_dir = std::nullopt,
                    std::vector<std::string> args = {}) {
  LaunchConfig c;
  c.command_template = std::move(command);
  c.env_vars = std::move(env);
  c.working_dir = std::move(working_dir);
  c.args = std::move(args);
  return c;
}

TEST(StartScripts, ThreeLinesWithoutArgsEnvOrWorkingDir) {
  auto c = config("python excel_mcp_server.py");
  EXPECT_EQ(start_bat_text(c), "@echo off\ncd /d \"%~dp0\"\npython excel_mcp_server.py \n");
  EXPECT_EQ(start_sh_text(c),
            "#!/bin/sh\ncd \"$(dirname -- \"$0\")\" || exit 1\npython excel_mcp_server.py \n");
}

TEST(StartScripts, GoldenWithEveryLine) {
  auto c = config("node dist/index.js", {{"URL", "http://h/?a=1&b=%HOME%"}, {"API_MODE", "it's"}}, "srv data",
                  {"--port", "8080"});
  EXPECT_EQ(start_bat_text(c),
            "@echo off\n"
            "set \"API_MODE=it's\"\n"
            "set \"URL=http://h/?a=1&b=%HOME%\"\n"
            "cd /d \"%~dp0\"\n"
            "cd \"srv data\"\n"
            "node dist/index.js --port 8080\n");
  EXPECT_EQ(start_sh_text(c),
            "#!/bin/sh\n"
            "export API_MODE='it'\\''s'\n"
            "export URL='http://h/?a=1&b=%HOME%'\n"
            "cd \"$(dirname -- \"$0\")\" || exit 1\n"
            "cd 'srv data' || exit 1\n"
            "node dist/index.js --port 8080\n");
}

TEST(StartScripts, LaunchConfigChecks) {
  struct Case {
    const char* label;
    LaunchConfig config;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"plain", config("run", {{"_A1", "x y&z;$(q)`w` 'v'"}}, "a&b"), nullptr},
      {"empty value", config("run", {{"A", ""}}), nullptr},
      {"digit first", config("run", {{"1A", "x"}}), "Invalid environment variable name in launch_config: 1A"},
      {"blank in key", config("run", {{"A B", "x"}}),
       "Invalid environment variable name in launch_config: A B"},
      {"equals in key", config("run", {{"A=B", "x"}}),
       "Invalid environment variable name in launch_config: A=B"},
      {"empty key", config("run", {{"", "x"}}), "Invalid environment variable name in launch_config: "},
      {"quote in value", config("run", {{"KEY", "se\"cret"}}), "Invalid value in launch_config for KEY"},
      {"line feed in value", config("run", {{"KEY", "a\nb"}}), "Invalid value in launch_config for KEY"},
      {"carriage return in value", config("run", {{"KEY", "a\rb"}}),
       "Invalid value in launch_config for KEY"},
      {"NUL in value", config("run", {{"KEY", std::string("a\0b", 3)}}),
       "Invalid value in launch_config for KEY"},
      {"quote in working_dir", config("run", {}, "a\"b"), "Invalid working_dir in launch_config"},
      {"line feed in working_dir", config("run", {}, "a\nb"), "Invalid working_dir in launch_config"},
  };
  for (const auto& c : cases) {
    auto checked = check_launch_config(c.config);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << c.label << ": " << checked.error().to_string();
    } else {
      ASSERT_FALSE(checked) << c.label;
      EXPECT_EQ(checked.error().message(), c.error) << c.label;
      EXPECT_TRUE(checked.error().is(ErrorCode::InvalidArgument));
    }
  }
}

// start.sh run by /bin/sh from another folder: the values reach the
// program unchanged, and it runs in the working folder below the script's.
TEST(StartScripts, ShellScriptCarriesValuesAsData) {
  testing::TempHome home;
  fs::path package = home.root() / "pkg";
  fs::create_directories(package / "it's $HOME; & dir");
  std::map<std::string, std::string> env = {{"V_QUOTE", "it's 'quoted'"},
                                            {"V_DOLLAR", "$HOME ${PATH} $(echo no) `echo no`"},
                                            {"V_SEMI", "a; echo injected"},
                                            {"V_AMP", "http://h/?a=1&b=2 & echo injected"},
                                            {"V_EMPTY", ""}};
  auto c = config("pwd && env", env, "it's $HOME; & dir");
  ASSERT_TRUE(check_launch_config(c));
  testing::write_file(package / kStartSh, start_sh_text(c));

  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {(package / kStartSh).string()};
  options.cwd = home.work();
  options.stdin_mode = platform::StdioMode::Null;
  options.stderr_mode = platform::StdioMode::Null;
  auto child = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error().message;
  std::string out;
  auto out_pipe = child->take_stdout();
  ASSERT_TRUE(out_pipe);
  ASSERT_TRUE(out_pipe->read_to_end(out));
  auto waited = child->wait(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ASSERT_TRUE(waited);
  ASSERT_EQ(waited->kind, platform::WaitResult::Kind::Exited);
  EXPECT_TRUE(waited->status.success());

  std::vector<std::string> lines;
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(fs::path(lines[0]), fs::canonical(package / "it's $HOME; & dir"));
  for (const auto& [key, value] : env) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), key + "=" + value), lines.end()) << key;
  }
  // Nothing inside a value ran as a command of its own.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "injected"), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "no"), lines.end());
}

}  // namespace
}  // namespace torvik::mcp_package
