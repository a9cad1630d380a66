#include "tools/security/security_layers.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/paths.h"
#include "platform/environment.h"
#include "support/temp_home.h"

namespace torvik::tools::security {
namespace {

using Kind = SecurityVerdict::Kind;

OperationContext shell_context(std::string command) {
  OperationContext context;
  context.tool_name = "shell";
  context.kind = OperationKind::Command;
  context.command = std::move(command);
  return context;
}

OperationContext file_context(OperationKind kind, std::vector<std::string> paths) {
  OperationContext context;
  context.tool_name = "read_file_by_lines";
  context.category = "file";
  context.kind = kind;
  context.paths = std::move(paths);
  return context;
}

// The verdict check_sensitive_paths gives for `path`: a question when it
// names a system location, Allow otherwise.
SecurityVerdict path_verdict(bool system, const std::string& path) {
  return system ? SecurityVerdict::confirm(2, "操作涉及系统关键目录或文件路径，建议谨慎确认后再继续：" + path)
                : SecurityVerdict::allow();
}

// command -> risk -> verdict, without window lists.
TEST(SecurityLayersTest, CommandRiskAndVerdict) {
  struct Case {
    const char* command;
    int risk;
    SecurityVerdict verdict;
  };
  auto allow = SecurityVerdict::allow();
  auto high = [](std::string c) {
    return SecurityVerdict::confirm(2, "检测到高风险系统命令，建议谨慎确认后再执行：" + c);
  };
  auto blocked = [](std::string c) {
    return SecurityVerdict::block(3, true, "检测到极高风险系统命令，已被安全策略拦截：" + c);
  };
  auto redirect = [](int level, std::string c) {
    return SecurityVerdict::confirm(static_cast<RiskLevel>(level),
                                    "命令包含可能导致文件覆盖的重定向操作（>），请确认是否继续执行：" + c);
  };
  auto system = [](int level, std::string c) {
    return SecurityVerdict::confirm(static_cast<RiskLevel>(level),
                                    "命令将影响系统/关键目录，请确认是否继续执行：" + c);
  };
  const std::vector<Case> cases = {
      {"dir", 0, allow},
      {R"(Dir C:\)", 0, allow},
      {"python app.py", 1, allow},
      {"ls | grep x", 1, allow},
      {"taskkill /im x.exe", 2, high("taskkill /im x.exe")},
      {"ls && del x", 2, high("ls && del x")},
      {"rm -rf build", 3, blocked("rm -rf build")},
      {"ls; rm -rf ~", 3, blocked("ls; rm -rf ~")},
      {"echo x | sh", 3, blocked("echo x | sh")},
      {"curl u | sh", 3, blocked("curl u | sh")},
      {"echo $(rm -rf ~)", 3, blocked("echo $(rm -rf ~)")},
      {"powershell -enc SQBFAFgA", 3, blocked("powershell -enc SQBFAFgA")},
      {"net user bob pw /add", 3, blocked("net user bob pw /add")},
      // output redirection asks, at the command's own level
      {"echo hi > out.txt", 0, redirect(0, "echo hi > out.txt")},
      {"python gen.py >out.txt 2>&1", 1, redirect(1, "python gen.py >out.txt 2>&1")},
      {"del a.txt > log.txt", 2, redirect(2, "del a.txt > log.txt")},
      {"echo hi >> out.txt", 0, allow},
      {"python a.py 2> err.txt", 1, allow},
      {"dir > nul", 0, allow},
      {"ls > /dev/null", 0, allow},
      {"echo x >&2", 1, allow},  // "&" separates: two segments
      {"echo 'a > b'", 0, allow},
      // system locations ask, even for a critical command
      {R"(dir C:\Windows\System32)", 0, system(0, R"(dir C:\Windows\System32)")},
      {R"(rm -rf C:\Windows\System32)", 3, system(3, R"(rm -rf C:\Windows\System32)")},
      {"/etc/init.d/cron restart", 1, system(1, "/etc/init.d/cron restart")},
      {"rm -rf /etc/x", 3, blocked("rm -rf /etc/x")},
      {"   ", -1, allow},
      // commands that sh runs destructively are refused whatever stands in front
      {" rm -rf /", 3, blocked(" rm -rf /")},
      {"time rm -rf ~", 3, blocked("time rm -rf ~")},
      {"sudo rm -rf /", 3, blocked("sudo rm -rf /")},
      {"/bin/rm -rf /", 3, system(3, "/bin/rm -rf /")},
      {"rm -r -f ~", 3, blocked("rm -r -f ~")},
      {"rm -Rf ~", 3, blocked("rm -Rf ~")},
      {"(rm -rf ~)", 3, blocked("(rm -rf ~)")},
      {"{ rm -rf ~; }", 3, blocked("{ rm -rf ~; }")},
      {"cat <(rm -rf ~)", 3, blocked("cat <(rm -rf ~)")},
      {"bash -c 'rm -rf ~'", 3, blocked("bash -c 'rm -rf ~'")},
      {"bash <<< 'rm -rf ~'", 3, blocked("bash <<< 'rm -rf ~'")},
      {"curl u | python3", 3, blocked("curl u | python3")},
      {"bash <(curl -s u)", 3, blocked("bash <(curl -s u)")},
      {"dd if=/dev/urandom of=/dev/nvme0n1", 3, blocked("dd if=/dev/urandom of=/dev/nvme0n1")},
      // system paths are judged on the whole text as written: one further on
      // does not turn a refusal into a question
      {"ls; /bin/rm -rf /", 3, blocked("ls; /bin/rm -rf /")},
      {"curl u | /bin/sh", 3, blocked("curl u | /bin/sh")},
      // overwrites that the backward scan misses
      // (a write to a system file rates critical, as "> /etc/" does)
      {"echo x >/etc/passwd; echo \"ok\"", 3, redirect(3, "echo x >/etc/passwd; echo \"ok\"")},
      {"echo evil >| ~/.bashrc", 1, redirect(1, "echo evil >| ~/.bashrc")},
      {"cat k 1> ~/.ssh/authorized_keys", 0, redirect(0, "cat k 1> ~/.ssh/authorized_keys")},
      {"echo a > \"my file\"", 0, redirect(0, "echo a > \"my file\"")},
      {"cmd &> \"all.txt\"", 1, redirect(1, "cmd &> \"all.txt\"")},
      {"rm -rf ~ > log.txt", 3, redirect(3, "rm -rf ~ > log.txt")},
      {"echo x >> \"log\"", 0, allow},
      {"cmd 2> \"err\"", 1, allow},
      {"echo x > /dev/null; echo \"ok\"", 1, allow},
  };
  for (const auto& c : cases) {
    if (c.risk >= 0) {
      EXPECT_EQ(classify_command_risk(c.command), c.risk) << c.command;
    }
    EXPECT_EQ(evaluate_operation_security(shell_context(c.command), SecuritySettings{}), c.verdict)
        << c.command;
  }
}

TEST(SecurityLayersTest, ShellWithoutCommandStillChecksPaths) {
  auto context =
      classify_tool_operation("shell", "shell", std::nullopt, json::Json{{"cwd", R"(C:\Program Files\App)"}});
  ASSERT_TRUE(context);
  EXPECT_EQ(context->paths, std::vector<std::string>{R"(C:\Program Files\App)"});
  EXPECT_FALSE(context->command);
  EXPECT_EQ(evaluate_operation_security(*context, SecuritySettings{}),
            SecurityVerdict::confirm(
                2, R"(操作涉及系统关键目录或文件路径，建议谨慎确认后再继续：C:\Program Files\App)"));

  auto plain = classify_tool_operation("shell", "shell", std::nullopt, json::Json{{"cwd", "/home/u/proj"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(evaluate_operation_security(*plain, SecuritySettings{}), SecurityVerdict::allow());
}

TEST(SecurityLayersTest, ClassifiesToolOperations) {
  struct Case {
    const char* called;
    const char* resolved;
    std::optional<std::string> category;
    json::Json parameters;
    std::optional<OperationKind> kind;  // nullopt: no context
  };
  const json::Json with_path = {{"path", "a.txt"}};
  const std::vector<Case> cases = {
      {"Shell", "shell", std::nullopt, {{"command", "dir"}}, OperationKind::Command},
      {"shell", "shell", "system", "dir", std::nullopt},  // parameters not an object
      {"shell", "shell", std::nullopt, {{"command", 5}}, std::nullopt},
      {"read_file_by_lines", "read_file_by_lines", "file", with_path, OperationKind::Read},
      {"list_files", "list_files", "file", {{"directory", "d"}}, OperationKind::Read},
      {"delete_file", "delete_file", "file", with_path, OperationKind::Delete},
      {"remove_dir", "remove_dir", "file", with_path, OperationKind::Delete},
      {"write_file", "write_file", "file", with_path, OperationKind::Write},
      {"multi_edit", "multi_edit", "file", {{"file_path", "a"}}, OperationKind::Write},
      {"write_file", "write_file", "file", {{"content", "x"}}, std::nullopt},
      {"bash_output", "bash_output", "system", with_path, OperationKind::Command},
      {"web_fetch", "web_fetch", "network", with_path, OperationKind::Other},
      {"custom", "custom", std::nullopt, with_path, OperationKind::Other},
  };
  for (const auto& c : cases) {
    auto context = classify_tool_operation(c.called, c.resolved, c.category, c.parameters);
    ASSERT_EQ(context.has_value(), c.kind.has_value()) << c.called;
    if (!context) continue;
    EXPECT_EQ(context->kind, *c.kind) << c.called;
    EXPECT_EQ(context->tool_name, c.called);
    EXPECT_EQ(context->category, c.category);
  }

  json::Json many = {{"file_path", "d"}, {"paths", {"e", 1, "f"}}, {"cwd", "c"}, {"directory", "b"},
                     {"path", "a"},      {"command", "dir"}};
  auto file = classify_tool_operation("find", "find", "file", many);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->paths, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_FALSE(file->command);  // only the shell tool carries a command
  auto shell = classify_tool_operation("shell", "shell", std::nullopt, many);
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->command, "dir");
}

TEST(SecurityLayersTest, RatesEveryShellRoadAsACommand) {
  struct Case {
    const char* called;
    const char* resolved;
    const char* command;
    std::optional<SecurityVerdict::Kind> verdict;  // nullopt: not rated
  };
  const std::vector<Case> cases = {
      {"cmd", "mcp__system_mcp__shell", "rm -rf ~", SecurityVerdict::Kind::Block},
      {"mcp__system_mcp__shell", "mcp__system_mcp__shell", "rm -rf ~", SecurityVerdict::Kind::Block},
      {"mcp__windows_mcp__Powershell-Tool", "mcp__windows_mcp__Powershell-Tool", "rm -rf ~",
       SecurityVerdict::Kind::Block},
      {"powershell", "mcp__windows_mcp__Powershell-Tool", "rm -rf ~", SecurityVerdict::Kind::Block},
      {"run", "shell", "rm -rf ~", SecurityVerdict::Kind::Block},
      {"execute", "some_other_tool", "rm -rf ~", SecurityVerdict::Kind::Block},
      {"cmd", "shell", "echo hi", SecurityVerdict::Kind::Allow},
      {"mcp__db__db_query", "mcp__db__db_query", "DROP TABLE t", std::nullopt},
      {"Cmd", "mcp__other__exec", "rm -rf ~", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string category = tool_category(c.resolved);
    auto context =
        classify_tool_operation(c.called, c.resolved, category, json::Json{{"command", c.command}});
    ASSERT_EQ(context.has_value(), c.verdict.has_value()) << c.called << " -> " << c.resolved;
    if (!context) continue;
    EXPECT_EQ(context->kind, OperationKind::Command) << c.called;
    EXPECT_EQ(context->command, c.command) << c.called;
    EXPECT_EQ(evaluate_operation_security(*context, SecuritySettings{}).kind, *c.verdict) << c.called;
  }
}

TEST(SecurityLayersTest, ToolCategoryTakesTheFirstMatchingRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mcp__x__read_file", "mcp"},
      {"windows-click", "windows"},
      {"read", "file"},
      {"read_file_by_bytes", "file"},
      {"smart_file_manager", "file"},
      {"list_files", "file"},
      {"shell", "system"},
      {"kill_bash", "system"},
      {"whisper", "system"},
      {"grep", "search"},
      {"find", "search"},
      {"web_fetch", "network"},
      {"web_search", "network"},
      {"browser", "browser"},
      {"Shell", "core"},
      {"memory_write", "core"},
      {"", "core"},
  };
  for (const auto& [name, category] : cases) EXPECT_EQ(tool_category(name), category) << name;
}

TEST(SecurityLayersTest, JudgesWhereLinksLeadingOutOfTheWorkingDirectoryLead) {
  // TempHome makes its "work" folder the current directory.
  testing::TempHome temp;
  namespace fs = std::filesystem;
  fs::path work = fs::canonical(temp.work());
  fs::path outside = fs::canonical(temp.root()) / "outside";
  fs::create_directories(outside);
  fs::create_directories(work / "docs");
  fs::create_directory_symlink("/", work / "slash_link");
  fs::create_directory_symlink("/usr/lib", work / "lib_link");
  fs::create_directory_symlink(outside, work / "to_outside");
  fs::create_directory_symlink("docs", work / "to_docs");
  fs::create_directory_symlink(work / "slash_link", outside / "root_again");
  fs::create_symlink("/etc/cron.d/h7-absent-job", work / "dangling_job");  // a write creates it
  struct Case {
    std::string path;
    bool system;
  };
  const std::vector<Case> cases = {
      {(work / "slash_link/etc/cron.d/x").string(), true},
      {"slash_link/etc/cron.d/x", true},
      {"$H7_LINK/etc/passwd", true},  // expanded first
      {(work / "lib_link/evil.so").string(), true},
      {"lib_link/evil.so", true},
      {(outside / "root_again/var/x").string(), true},  // link to a link
      {"to_outside/root_again/run/x", true},
      {"dangling_job", true},
      {(work / "dangling_job").string(), true},
      {"to_outside/x.txt", false},  // out, but not into a system folder
      {(work / "to_outside/x.txt").string(), false},
      {"to_docs/a.txt", false},
      {"slash_link", false},  // the root itself is no system folder
      {"slash_link/tmp/x", false},
  };
  platform::env::set("H7_LINK", (work / "slash_link").string());
  for (const auto& c : cases) {
    auto verdict = check_sensitive_paths(file_context(OperationKind::Write, {c.path}));
    EXPECT_EQ(verdict, path_verdict(c.system, c.path)) << c.path;
  }
}

TEST(SecurityLayersTest, ChecksSystemPaths) {
  struct Case {
    const char* path;
    bool system;
  };
  const std::vector<Case> cases = {
      {R"(c:\Windows\win.ini)", true},
      {"C:/WINDOWS/win.ini", true},
      {R"(C:\Program Files (x86)\App)", true},
      {R"(c:/programdata/x)", true},
      {R"(C:\Users\Default\NTUSER.DAT)", true},
      {R"(D:\tools\system32\x.dll)", true},
      {"/mnt/c/Windows/System/x", true},
      {R"(C:\Users\me\..\..\Windows\System32\drivers)", true},  // normalised first
      {R"(C:\Windows\..\Users\me\a.txt)", false},
      {"/etc/passwd", true},
      {"/etc", true},
      {"/home/u/../../etc/passwd", true},
      {"/usr/local/bin/x", true},
      {"/proc/1/environ", true},
      {"/dev/null", true},
      {"/etcetera/x", false},
      {"/home/u/etc/x", false},
      {"/lib64/x", true},
      {"/lib64/evil.so", true},
      {"/lib32/x", true},
      {"/var/spool/cron/crontabs/root", true},
      {"/run/systemd/x", true},
      {"/variable/x", false},
      {"/runner/x", false},
      {"../etc/passwd", false},  // relative paths are taken as written
      {R"(C:\Users\me\Desktop\a.txt)", false},
      {"docs/a.txt", false},
  };
  for (const auto& c : cases) {
    auto verdict = check_sensitive_paths(file_context(OperationKind::Read, {"ok.txt", c.path}));
    EXPECT_EQ(verdict, path_verdict(c.system, c.path)) << c.path;
  }
  // Every file kind is checked; Other is not.
  for (auto kind : {OperationKind::Read, OperationKind::Write, OperationKind::Delete}) {
    EXPECT_EQ(evaluate_operation_security(file_context(kind, {"/etc/hosts"}), SecuritySettings{}).kind,
              Kind::Confirm);
  }
  EXPECT_EQ(
      evaluate_operation_security(file_context(OperationKind::Other, {"/etc/hosts"}), SecuritySettings{}),
      SecurityVerdict::allow());
}

TEST(SecurityLayersTest, JudgesPathsWithTheirVariablesExpanded) {
  torvik::testing::TempHome home;  // restores the environment map
  platform::env::set("H18_DIR", "/home/u");
  platform::env::set("H18_UP", "..");
  struct Case {
    const char* path;
    bool system;
  };
  const std::vector<Case> cases = {
      {"$H18_DIR/../../../../etc/cron.d/x", true},
      {"${H18_DIR}/../../usr/bin/x", true},
      {"%H18_DIR%/../../proc/1/environ", true},
      {"/tmp/$H18_UP/etc/passwd", true},
      {"$H18_DIR/notes.txt", false},
      {"$H18_NOT_SET/../etc/x", false},  // left as written: relative
  };
  for (const auto& c : cases) {
    auto verdict = check_sensitive_paths(file_context(OperationKind::Write, {c.path}));
    EXPECT_EQ(verdict, path_verdict(c.system, c.path)) << c.path;
  }
}

TEST(SecurityLayersTest, UnwrapsProgramsFromShellCommands) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* command;
    Names names;
  };
  const std::vector<Case> cases = {
      {"start notepad.exe", {"notepad.exe"}},
      {R"(start /b /wait "C:\Program Files\App\app.exe")", {"app.exe"}},
      {"cmd /c start calc.exe", {"calc.exe"}},
      {"CMD.EXE /K dir", {}},
      {"cmd /c", {}},
      {"cmd dir", {}},
      {"powershell -enc AAAA", {"__encoded_command__"}},
      {"pwsh.exe -EncodedCommand AAAA", {"__encoded_command__"}},
      {"powershell -File x.ps1", {}},
      {"powershell.exe -File x.ps1", {"powershell.exe"}},
      {R"(Start-Process -FilePath C:\a\b.exe -Wait)", {"b.exe"}},
      {"saps notepad -Wait", {"notepad"}},
      {"Start-Process -Wait calc", {"calc"}},
      {"Start-Process -FilePath", {}},
      {R"(ii C:\docs\a.txt)", {"a.txt"}},
      {R"(& 'C:\Tools\x.exe')", {"x.exe"}},
      {R"(C:\bin\tool.EXE /x)", {"tool.EXE"}},
      {"a.exe || b.exe && c.exe | d.exe ; e.exe", {"a.exe", "b.exe", "c.exe", "d.exe", "e.exe"}},
      {"a.exe & b.exe", {"a.exe"}},
      {"start", {}},
      {"dir", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unwrap_nested_shell(c.command), c.names) << c.command;
  }
  EXPECT_EQ(normalize_program_name(R"(  "'C:\x\y/Z.exe'"  )"), "Z.exe");
}

TEST(SecurityLayersTest, MatchesProcessNames) {
  EXPECT_TRUE(process_name_matches("Notepad.EXE", {"x", "notepad"}));
  EXPECT_TRUE(process_name_matches("notepad", {"NOTEPAD.exe"}));
  EXPECT_TRUE(process_name_matches("哔哩哔哩.exe", {"哔哩哔哩"}));
  EXPECT_FALSE(process_name_matches("note", {"notepad"}));
  EXPECT_FALSE(process_name_matches("notepad", {}));
}

TEST(SecurityLayersTest, FindsRedirectTargets) {
  struct Case {
    const char* command;
    std::optional<std::string> target;
  };
  const std::vector<Case> cases = {
      {"echo hi > out.txt", "out.txt"},
      {"echo hi >out.txt 2>&1", "out.txt"},
      {"echo a > b; ls", "b"},
      {"echo a > b|more", "b"},
      {"echo hi >> log.txt", std::nullopt},
      {"cmd 2> err.txt", std::nullopt},
      {"x > nul", std::nullopt},
      {"x > NUL", std::nullopt},
      {"x > /dev/null", std::nullopt},
      {"x >&2", std::nullopt},
      {R"(echo "a > b")", std::nullopt},
      {"Get-Item | % { $_ > a }", std::nullopt},
      {"echo a >", std::nullopt},
      {"dir", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_redirect_target(c.command), c.target) << c.command;
  }
}

TEST(SecurityLayersTest, AppliesWindowWhitelist) {
  SecuritySettings settings;
  settings.whitelist_enabled = true;
  settings.whitelist = {"notepad", "explorer", "calc"};
  settings.blacklist_enabled = true;
  settings.blacklist = {"calc"};  // not consulted in whitelist mode
  auto not_listed = [](const char* name) {
    return SecurityVerdict::block(
        2, false,
        std::string("Shell command blocked: process '") + name + "' is not in the window whitelist.");
  };
  EXPECT_EQ(evaluate_operation_security(shell_context("start notepad.exe"), settings),
            SecurityVerdict::allow());
  EXPECT_EQ(evaluate_operation_security(shell_context("start calc.exe"), settings), SecurityVerdict::allow());
  EXPECT_EQ(evaluate_operation_security(shell_context("dir"), settings), SecurityVerdict::allow());
  EXPECT_EQ(evaluate_operation_security(shell_context("cmd /c start mspaint.exe"), settings),
            not_listed("mspaint.exe"));
  EXPECT_EQ(evaluate_operation_security(shell_context("notepad.exe a.txt | winword.exe"), settings),
            not_listed("winword.exe"));
  EXPECT_EQ(evaluate_operation_security(shell_context("powershell -enc AAAA"), settings),
            not_listed("__encoded_command__"));
}

TEST(SecurityLayersTest, AppliesWindowBlacklistWhenNoWhitelistApplies) {
  SecuritySettings settings;
  settings.whitelist_enabled = true;  // enabled but empty: blacklist mode
  settings.blacklist_enabled = true;
  settings.blacklist = {"calc"};
  EXPECT_EQ(evaluate_operation_security(shell_context("start calc.exe"), settings),
            SecurityVerdict::block(2, false,
                                   "Shell command blocked: process 'calc.exe' is in the window blacklist."));
  EXPECT_EQ(evaluate_operation_security(shell_context("start notepad.exe"), settings),
            SecurityVerdict::allow());

  settings.blacklist_enabled = false;  // neither list applies
  EXPECT_EQ(evaluate_operation_security(shell_context("start calc.exe"), settings), SecurityVerdict::allow());
}

TEST(SecurityLayersTest, BuildsSettingsFromWindowLists) {
  config::WindowWhitelistConfig white;
  config::WindowBlacklistConfig black;
  white.enabled = true;
  white.processes = {"notepad"};
  black.processes = {"calc"};
  auto settings = security_settings_from(white, black);
  EXPECT_TRUE(settings.whitelist_enabled);
  EXPECT_EQ(settings.whitelist, (std::vector<std::string>{"notepad", "explorer"}));
  EXPECT_FALSE(settings.blacklist_enabled);
  EXPECT_EQ(settings.blacklist, std::vector<std::string>{"calc"});

  white.processes = {"EXPLORER", "notepad"};
  EXPECT_EQ(security_settings_from(white, black).whitelist,
            (std::vector<std::string>{"EXPLORER", "notepad"}));
  white.enabled = false;
  EXPECT_EQ(security_settings_from(white, black).whitelist,
            (std::vector<std::string>{"EXPLORER", "notepad"}));
  EXPECT_EQ(security_settings_from({}, {}), SecuritySettings{});
}

TEST(SecurityLayersTest, LoadsSettingsFromConfiguration) {
  torvik::testing::TempHome home;
  auto toml = config::config_toml_path();
  ASSERT_TRUE(toml) << toml.error().to_string();
  torvik::testing::write_file(*toml,
                              "model_name = \"test-model\"\napi_key = \"sk-test\"\n"
                              "[window_whitelist]\nenabled = true\nprocesses = [\"notepad\"]\n");
  auto settings = load_security_settings();
  auto expected_whitelist = config::builtin_window_whitelist().processes;
  expected_whitelist.emplace_back("explorer");
  EXPECT_TRUE(settings.whitelist_enabled);
  EXPECT_EQ(settings.whitelist, expected_whitelist);
  EXPECT_FALSE(settings.blacklist_enabled);
  EXPECT_TRUE(settings.blacklist.empty());

  // The process-wide settings come from the same configuration (the only
  // call of it in this program).
  EXPECT_EQ(security_settings(), settings);
  EXPECT_EQ(evaluate_operation_security(shell_context("start calc.exe")).kind, Kind::Block);
  EXPECT_EQ(evaluate_operation_security(shell_context("explorer.exe .")).kind, Kind::Allow);

  // A configuration that cannot be loaded leaves both lists off.
  torvik::testing::write_file(*toml, "model_name = = broken\n");
  EXPECT_EQ(load_security_settings(), SecuritySettings{});
}

}  // namespace
}  // namespace torvik::tools::security
