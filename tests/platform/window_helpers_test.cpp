#include "platform/window_helpers.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "platform/environment.h"
#include "platform/fake/window_system_fake.h"
#include "platform/input.h"
#include "platform/process.h"
#include "platform/screen.h"
#include "support/temp_home.h"

namespace torvik::platform {
namespace {

namespace fs = std::filesystem;

// A copy of the sleep program under `name` in `dir`, started for a minute.
ChildProcess start_named_program(const fs::path& dir, const std::string& name) {
  fs::path program = dir / name;
  fs::copy_file(fs::canonical("/bin/sleep"), program);
  fs::permissions(program, fs::perms::owner_all);
  SpawnOptions options;
  options.program = program.string();
  options.args = {"60"};
  options.stdin_mode = options.stdout_mode = options.stderr_mode = StdioMode::Null;
  auto child = ChildProcess::spawn(options);
  EXPECT_TRUE(child) << (child ? "" : child.error().message);
  return std::move(*child);
}

TEST(WindowHelpersTest, ProcessNamesLoseTheirFoldersAndAnExeSuffix) {
  testing::TempHome home;
  struct Case {
    std::string file;
    std::string expected;
  };
  const Case cases[] = {
      {"NOTEPAD.EXE", "NOTEPAD"},   {"a.exe", "a"},     {".exe", ".exe"},  // not longer than the suffix
      {"tool.Exe.exe", "tool.Exe"}, {"plain", "plain"},
  };
  for (const Case& c : cases) {
    ChildProcess child = start_named_program(home.work(), c.file);
    auto name = get_process_name(child.pid());
    ASSERT_TRUE(name) << name.error().to_string();
    EXPECT_EQ(*name, c.expected) << c.file;
  }
}

TEST(WindowHelpersTest, AProcessThatIsGoneGivesTheSystemsError) {
  auto name = get_process_name(0x7ffffff0);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().code(), ErrorCode::NotFound);
  EXPECT_NE(name.error().os_errno(), 0);
}

class MinimizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    foo_ = start_named_program(home_.work(), "foo.exe");
    bar_ = start_named_program(home_.work(), "bar");
  }
  WindowHandle add(std::string title, std::uint32_t pid, WindowRect rect = {0, 0, 300, 200}) {
    FakeWindow window;
    window.title = std::move(title);
    window.pid = pid;
    window.rect = rect;
    return windows_.add(window);
  }
  std::vector<WindowHandle> minimised() {
    std::vector<WindowHandle> out;
    for (const std::string& call : windows_.calls()) {
      if (call.starts_with("minimize ")) out.push_back(std::stoull(call.substr(9)));
    }
    return out;
  }

  testing::TempHome home_;
  std::optional<ChildProcess> foo_;
  std::optional<ChildProcess> bar_;
  FakeWindowSystem windows_;
};

TEST_F(MinimizeTest, ListedProgramsWindowsAreMinimisedAndTheRestLeftAlone) {
  WindowHandle foo = add("Foo main", foo_->pid());
  WindowHandle foo_second = add("Foo second", foo_->pid());
  add("Bar", bar_->pid());
  add("Ours", static_cast<std::uint32_t>(::getpid()));
  add("", foo_->pid());                         // no title
  add("Narrow", foo_->pid(), {0, 0, 10, 200});  // 10 wide
  add("Flat", foo_->pid(), {0, 0, 200, 10});    // 10 high
  WindowHandle hidden = add("Hidden", foo_->pid());
  ASSERT_TRUE(windows_.show(hidden, ShowCommand::Hide));
  WindowHandle iconic = add("Iconic", foo_->pid());
  ASSERT_TRUE(windows_.show(iconic, ShowCommand::Minimize));
  FakeWindow desktop;
  desktop.title = "Desktop";
  desktop.pid = foo_->pid();
  desktop.rect = {0, 0, 1920, 1080};
  desktop.shell = true;
  windows_.add(desktop);
  add("No process", 0);

  auto count = minimize_process_windows({"Foo.EXE"}, true);
  ASSERT_TRUE(count) << count.error().to_string();
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(minimised(), (std::vector<WindowHandle>{iconic, foo, foo_second}));
  EXPECT_TRUE(windows_.window(foo).minimized);
  EXPECT_TRUE(windows_.window(foo_second).minimized);
}

TEST_F(MinimizeTest, WithTheFlagOffEveryOtherProgramsWindowsAreMinimised) {
  add("Foo main", foo_->pid());
  WindowHandle bar = add("Bar", bar_->pid());
  add("Ours", static_cast<std::uint32_t>(::getpid()));
  auto count = minimize_process_windows({"foo"}, false);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(minimised(), (std::vector<WindowHandle>{bar}));
}

TEST_F(MinimizeTest, NothingChosenIsZero) {
  add("Bar", bar_->pid());
  auto count = minimize_process_windows({"foo.exe.exe"}, true);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  EXPECT_TRUE(minimised().empty());
}

TEST(WindowHelpersTest, ShortcutTargets) {
  testing::TempHome home;
  fs::path bin = home.work() / "bin";
  fs::create_directories(bin);
  fs::path tool = bin / "mytool";
  testing::write_file(tool, "#!/bin/sh\n");
  fs::permissions(tool, fs::perms::owner_all);
  env::set("PATH", bin.string());

  auto entry = [&](const std::string& name, const std::string& body) {
    fs::path p = home.work() / name;
    testing::write_file(p, body);
    return p.string();
  };
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::string by_name = entry("tool.desktop", "[Desktop Entry]\nName=Tool\nExec=mytool --new %U\n");
  const std::string quoted =
      entry("quoted.DESKTOP", "[Desktop Entry]\nExec=\"/opt/My Apps/run \\\"x\\\"\" %f\nType=Application\n");
  const std::string escaped = entry("escaped.desktop", "[Desktop Entry]\nExec=\"/opt/a\\sb/run\" --x\n");
  const std::string other_group =
      entry("group.desktop", "[Desktop Action New]\nExec=/wrong\n[Desktop Entry]\nExec=/right %u\n");
  const std::string missing = entry("missing.desktop", "[Desktop Entry]\nExec=not-installed-anywhere\n");
  const std::string no_exec = entry("noexec.desktop", "[Desktop Entry]\nName=Nothing\n");
  const std::string lnk = entry("app.LNK", "not a shell link");
  const Case cases[] = {
      {by_name, tool.string()},
      {quoted, "/opt/My Apps/run \"x\""},
      {escaped, "/opt/a b/run"},
      {other_group, "/right"},
      {missing, missing},
      {no_exec, no_exec},
      {lnk, lnk},
      {(home.work() / "none.desktop").string(), (home.work() / "none.desktop").string()},
      {"notes.txt", "notes.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_shortcut_target(c.path), c.expected) << c.path;
}

TEST(WindowHelpersTest, WithoutADisplayEveryCallAnswersAsAFailedCall) {
  testing::TempHome home;
  env::unset("DISPLAY");
  EXPECT_EQ(get_window_text(42), "");
  EXPECT_EQ(get_window_class_name(42), "");
  EXPECT_TRUE(list_monitors().empty());
  EXPECT_EQ(get_foreground_window_info(), std::nullopt);
  auto rect = get_window_rect(42);
  ASSERT_FALSE(rect);
  EXPECT_TRUE(rect.error().message().starts_with("GetWindowRect failed: ")) << rect.error().message();
  auto count = minimize_process_windows({"foo"}, true);
  ASSERT_FALSE(count);
  EXPECT_TRUE(count.error().message().starts_with("EnumWindows failed: ")) << count.error().message();
  auto excluded = exclude_window_from_capture(42);
  ASSERT_FALSE(excluded);
  EXPECT_EQ(excluded.error().message(), "SetWindowDisplayAffinity failed: not available on this system");
  EXPECT_FALSE(set_window_transitions_disabled(42, true));

  EXPECT_FALSE(screen().capture(0, 0, 10, 10));
  EXPECT_EQ(screen().capture(0, 0, 10, 10).error().code(), ErrorCode::Unavailable);
  EXPECT_FALSE(input_device().send({}));
  EXPECT_FALSE(clipboard().get_text());
  EXPECT_FALSE(clipboard().set_text("x"));
}

}  // namespace
}  // namespace torvik::platform
