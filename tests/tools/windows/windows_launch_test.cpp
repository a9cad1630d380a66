#include "tools/windows/windows_launch.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/fake/window_system_fake.h"
#include "support/temp_home.h"
#include "utils/desktop_entry.h"

namespace torvik::tools::windows {
namespace {

namespace fs = std::filesystem;
using platform::FakeWindow;
using torvik::testing::write_file;

void make_executable(const fs::path& path, const std::string& script) {
  write_file(path, script);
  fs::permissions(path, fs::perms::owner_all);
}

// A temporary application folder and PATH: desktop entries written on
// demand, stub programs that report their working folder and arguments
// through a FIFO. The process environment is restored afterwards.
struct LaunchDesk {
  torvik::testing::TempHome home;
  std::map<std::string, std::string> saved_env = platform::env::snapshot();
  fs::path bin = home.root() / "bin";
  fs::path apps = home.root() / "data" / "applications";
  fs::path report = home.root() / "report";
  platform::FakeWindowSystem ws;
  std::vector<WindowHandle> activated;

  LaunchDesk() {
    fs::create_directories(bin);
    fs::create_directories(apps);
    platform::env::set("XDG_DATA_HOME", (home.root() / "data").string());
    platform::env::set("XDG_DATA_DIRS", (home.root() / "none").string());
    platform::env::set("PATH", bin.string() + ":/usr/bin:/bin");
    platform::SpawnOptions mkfifo;
    mkfifo.program = "mkfifo";
    mkfifo.args = {report.string()};
    auto child = platform::ChildProcess::spawn(mkfifo);
    EXPECT_TRUE(child && child->wait() && child->wait()->status.success());
    const std::string stub = "#!/bin/sh\nprintf '%s\\n' \"$PWD\" \"$@\" > '" + report.string() + "'\n";
    make_executable(bin / "stubapp", stub);
    make_executable(bin / "x-terminal-emulator", stub);
  }
  ~LaunchDesk() { platform::env::replace_all(saved_env); }

  void entry(const std::string& file, const std::string& name, const std::string& extra) {
    write_file(apps / file, "[Desktop Entry]\nType=Application\nName=" + name + "\n" + extra);
  }
  // The lines the stub reported (blocks until a stub writes them).
  std::vector<std::string> reported() {
    std::ifstream in(report);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  WindowsLaunchTool tool(WindowPolicy policy = {}, std::optional<uia::AppScanner> scanner = std::nullopt) {
    LaunchToolOptions options;
    options.policy = std::move(policy);
    if (!options.policy.process_name) {
      options.policy.process_name = [](std::uint32_t pid) -> Result<std::string> {
        if (pid == 77) return std::string("Editor");
        return fail(ErrorCode::NotFound, "no such process");
      };
    }
    options.activate = [this](WindowHandle w) { activated.push_back(w); };
    options.scanner = std::move(scanner);
    return WindowsLaunchTool(std::move(options));
  }
};

TEST(DesktopExec, ArgumentsQuotingAndFieldCodes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(text::desktop_exec_arguments("gedit %U"), (V{"gedit"}));
  EXPECT_EQ(text::desktop_exec_arguments("\"/opt/my app/run\" --x=\"a\\\"b\" 100%% %f"),
            (V{"/opt/my app/run", "--x=a\"b", "100%"}));
  EXPECT_EQ(text::desktop_exec_arguments("prog \"\" tail\t--k%u"), (V{"prog", "", "tail", "--k"}));
  EXPECT_FALSE(text::desktop_exec_arguments("prog \"open"));
  EXPECT_FALSE(text::desktop_exec_arguments("%f"));
}

TEST(WindowsLaunch, NamesAliasesAndTheListOfApplications) {
  LaunchDesk d;
  d.entry("editor.desktop", "Editor", "Exec=stubapp\n");
  auto tool = d.tool();
  const std::string list = "Editor, calc, calculator, notepad, 计算器";
  EXPECT_EQ(tool.list_available_apps(), list);

  auto chrome = tool.execute({{"name", "chrome"}}, {});
  ASSERT_TRUE(chrome);
  EXPECT_FALSE(chrome->success);
  EXPECT_EQ(chrome->display_content, "应用启动失败");
  EXPECT_EQ(chrome->content,
            "❌ 未找到可启动的应用：chrome (也尝试了别名: Google Chrome)\n\n🔍 可用的应用：\n" + list);
  auto missing = tool.execute({{"name", "Ghost.EXE"}}, {});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->content, "❌ 未找到可启动的应用：Ghost.EXE\n\n🔍 可用的应用：\n" + list);

  // ".exe" in any case is dropped for the lookup; the answer keeps the name.
  auto started = tool.execute({{"name", "EDITOR.Exe"}, {"verify_launch", false}, {"wait_time", 10}}, {});
  ASSERT_TRUE(started);
  EXPECT_EQ(started->content, "✅ 启动成功: EDITOR.Exe");
  EXPECT_EQ(d.reported(), (std::vector<std::string>{d.home.work().string()}));
}

TEST(WindowsLaunch, StartsTheEntrysCommandDetached) {
  LaunchDesk d;
  const fs::path folder = d.home.root() / "folder";
  fs::create_directories(folder);
  d.entry("a.desktop", "Writer", "Exec=stubapp --flag \"two words\" %U\nPath=" + folder.string() + "\n");
  d.entry("b.desktop", "Console", "Exec=/usr/bin/top -d 5\nTerminal=true\n");
  d.entry("c.desktop", "Missing", "Exec=" + (d.home.root() / "nothing").string() + "\n");
  make_executable(d.home.root() / "plain", "#!/bin/sh\n");
  fs::permissions(d.home.root() / "plain", fs::perms::owner_read);
  d.entry("d.desktop", "Plain", "Exec=" + (d.home.root() / "plain").string() + " %f\n");
  d.entry("e.desktop", "Broken", "Exec=\"unclosed\n");
  auto tool = d.tool();

  auto writer = tool.execute({{"name", "writer"}}, {});
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->content, "✅ 启动成功: writer");
  EXPECT_EQ(d.reported(), (std::vector<std::string>{folder.string(), "--flag", "two words"}));

  auto console = tool.execute({{"name", "Console"}}, {});
  ASSERT_TRUE(console);
  EXPECT_TRUE(console->success) << console->content;
  EXPECT_EQ(d.reported(),
            (std::vector<std::string>{d.home.work().string(), "-e", "/usr/bin/top", "-d", "5"}));

  struct Case {
    const char* name;
    std::string error;
  };
  const Case cases[] = {
      {"Missing", "启动Win32应用失败: Missing - No such file or directory (os error 2)"},
      {"Plain", "启动Win32应用失败: Plain - Permission denied (os error 13)"},
      {"Broken", "启动Win32应用失败: Broken - unusable Exec line in " + (d.apps / "e.desktop").string()},
  };
  for (const Case& c : cases) {
    auto result = tool.execute({{"name", c.name}}, {});
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->success);
    EXPECT_TRUE(result->content.starts_with(
        fmt::format("❌ 应用 {} 启动失败：{}\n\n🔍 可用的应用：\n", c.name, c.error)))
        << result->content;
  }
  // Without the terminal, the start fails with the OS error.
  fs::remove(d.bin / "x-terminal-emulator");
  auto no_terminal = tool.execute({{"name", "Console"}}, {});
  ASSERT_TRUE(no_terminal);
  EXPECT_TRUE(no_terminal->content.starts_with(
      "❌ 应用 Console 启动失败：启动Win32应用失败: Console - No such file or directory (os error 2)"))
      << no_terminal->content;
}

TEST(WindowsLaunch, PolicyProbeAndReuse) {
  LaunchDesk d;
  d.entry("editor.desktop", "Editor", "Exec=stubapp\n");
  d.entry("other.desktop", "Other", "Exec=/bin/true\n");
  uia::AppScanner scanner;
  scanner.apps = uia::scan_installed_apps(scanner);
  uia::UwpApp notes;
  notes.package_family_name = "Vendor.NotesApp_8wekyb";
  notes.display_name = "Notes";
  notes.app_user_model_id = "Vendor.NotesApp_8wekyb!App";
  scanner.apps->emplace("Notes", notes);
  scanner.clock = [t = *scanner.last_scan] { return t; };

  WindowPolicy white;
  white.whitelist.enabled = true;
  white.whitelist.processes = {"STUBAPP.exe", "notesapp.exe"};
  WindowPolicy black;
  black.blacklist.enabled = true;
  black.blacklist.processes = {"true"};
  struct Case {
    WindowPolicy policy;
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {white, "Other", "白名单限制：该应用不在允许启动的列表中。请询问用户是否需要执行其他操作。"},
      {black, "Other", "黑名单限制：该应用在禁止启动的列表中。请询问用户是否需要执行其他操作。"},
      {white, "Notes", "❌ 应用 Notes 启动失败：启动UWP应用失败: Notes - not available on this system"},
  };
  for (const Case& c : cases) {
    auto result = d.tool(c.policy, scanner).execute({{"name", c.name}}, {});
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->success);
    EXPECT_TRUE(result->content.starts_with(c.content)) << result->content;
  }

  // A running window, matched by its process, is the one brought forward;
  // a window that is only titled like the name comes later in the list.
  d.ws.add(FakeWindow{"editor", "X", 5, {0, 0, 10, 10}, false});
  d.ws.add(FakeWindow{"Notes about the editor", "X", 9, {0, 0, 10, 10}});
  const WindowHandle by_process = d.ws.add(FakeWindow{"Untitled 1", "X", 77, {0, 0, 10, 10}});
  const WindowHandle by_title = d.ws.add(FakeWindow{"EDITOR", "X", 9, {0, 0, 10, 10}});
  auto reused = d.tool(white, scanner).execute({{"name", "editor"}}, {});
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->content, "✅ 激活现有 editor 窗口");
  EXPECT_EQ(d.activated, (std::vector<WindowHandle>{by_process}));
  (void)by_title;
}

}  // namespace
}  // namespace torvik::tools::windows
