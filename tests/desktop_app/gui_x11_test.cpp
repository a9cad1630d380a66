// The real juvo in a private X session (Xvfb, openbox, session D-Bus with
// the fake tray watcher): juvo execs juvo-desktop for the window modes; the
// tests find its windows through the window system, drive its pages through
// the shell's test hook and talk to it like the desktop does.

#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../console/juvo_process.h"
#include "platform/process.h"
#include "platform/window_system.h"
#include "support/desktop_session.h"
#include "support/fake_chat_server.h"
#include "support/temp_home.h"
#include "support/window_shell_probe_client.h"

namespace torvik::desktop_app {
namespace {

using namespace std::chrono_literals;
using platform::window_system;
using testing::DesktopSession;
using testing::FakeAnswer;
using testing::FakeChatServer;
using ::testing::HasSubstr;
using testing::ShellProbe;
using testing::wait_until;

testing::DesktopSessionOptions no_fixture() {
  testing::DesktopSessionOptions o;
  o.fixture = false;
  return o;
}

// The page's value of `script`, failing the test when the hook reports an
// error.
nlohmann::json page_value(ShellProbe& probe, std::string_view window, std::string_view script) {
  auto answer = probe.run(window, script);
  EXPECT_TRUE(answer.value("ok", false)) << script << ": " << answer.dump();
  return answer.value("value", nlohmann::json());
}

// A script that invokes `command` from the page and gives its value, or
// "rejected: <text>".
std::string invoke_script(std::string_view command, std::string_view args = "{}") {
  return fmt::format(
      "import('/assets/bridge.js').then(b => b.invoke('{}', {})).then(v => v, e => 'rejected: ' + e)",
      command, args);
}

// The fake tray watcher and notification server.
struct DesktopServices {
  platform::ChildProcess child;
  platform::PipeWriter input;
  std::unique_ptr<testing::LineQueue> lines;
};

Result<DesktopServices> start_desktop_services() {
  platform::SpawnOptions options;
  options.program = JUVO_FAKE_DESKTOP_SERVICES;
  options.stderr_mode = platform::StdioMode::Inherit;
  auto child = platform::ChildProcess::spawn(options);
  if (!child) return fail(child.error().to_error());
  DesktopServices services{std::move(*child), {}, {}};
  services.input = *services.child.take_stdin();
  services.lines = std::make_unique<testing::LineQueue>(*services.child.take_stdout());
  if (!services.lines->wait_for_prefix("ready", 20s)) {
    return fail(ErrorCode::Timeout, "fake desktop services did not start: " + services.lines->transcript());
  }
  return services;
}

// The exit status of the probe's program, or -1.
int wait_exit(ShellProbe& probe) {
  auto ended = probe.child().wait(std::chrono::steady_clock::now() + 30s);
  if (!ended || ended->kind != platform::WaitResult::Kind::Exited) return -1;
  return ended->status.code_or_minus_one();
}

class GuiX11 : public ::testing::Test {
 protected:
  // Starts juvo --gui (with its log on standard output) and waits until the
  // main page has reported ready.
  void start_gui(const testing::DesktopSessionOptions& options = no_fixture()) {
    if (!DesktopSession::xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    auto started = DesktopSession::start(options);
    ASSERT_TRUE(started) << started.error().to_string();
    session = std::move(*started);
    auto services_started = start_desktop_services();
    ASSERT_TRUE(services_started) << services_started.error().to_string();
    services.emplace(std::move(*services_started));
    juvo.write_config(fake.base_url());
    auto probe_started = ShellProbe::start(*session, juvo.home(), testing::juvo_binary().string(),
                                           {"--gui", "--log-target", "console"});
    ASSERT_TRUE(probe_started) << probe_started.error().to_string();
    probe = std::move(*probe_started);
    ASSERT_TRUE(
        probe->lines().wait_for([](std::string_view l) { return l.find("✅ 前端已就绪") != l.npos; }, 60s))
        << probe->lines().transcript();
  }

  void write_close_behavior(std::string_view behavior) {
    juvo.write_config(fake.base_url());
    const auto path = juvo.base() / "config.toml";
    testing::write_file(
        path, testing::read_file(path) + fmt::format("\n[gui]\nclose_behavior = \"{}\"\n", behavior));
  }

  std::optional<platform::WindowHandle> find_window(std::string_view title) {
    std::optional<platform::WindowHandle> window;
    wait_until([&] { return (window = window_system().find_by_title(title)).has_value(); }, 20s);
    return window;
  }

  FakeChatServer fake;
  testing::JuvoHome juvo;
  std::unique_ptr<DesktopSession> session;
  std::optional<DesktopServices> services;
  std::unique_ptr<ShellProbe> probe;
};

TEST_F(GuiX11, WindowsPagesAndCommands) {
  start_gui();
  auto main = find_window("Quelvo助手");
  ASSERT_TRUE(main);
  platform::WindowDescription d = window_system().describe(*main);
  EXPECT_EQ(d.class_name, "juvo.Pexmont");
  // juvo replaced itself with juvo-desktop: same process.
  EXPECT_EQ(d.pid, probe->child().pid());
  EXPECT_TRUE(wait_until([&] { return window_system().is_visible(*main); }, 20s));
  EXPECT_TRUE(
      probe->wait_value("main", "[window.innerWidth, window.innerHeight]", nlohmann::json({1280, 720})));
  EXPECT_EQ(page_value(*probe, "main", "document.title"), "AI Agent Interface Design");
  EXPECT_TRUE(probe->wait_value("floating", "document.title", "JUVO - 浮窗"));

  // The floating window starts hidden; the page shows and hides it.
  auto hidden = window_system().find_by_title("Quelvo助手 - 浮窗");
  EXPECT_TRUE(!hidden || !window_system().is_visible(*hidden));
  EXPECT_EQ(page_value(*probe, "main", invoke_script("show_floating_window")), nullptr);
  auto floating = find_window("Quelvo助手 - 浮窗");
  ASSERT_TRUE(floating);
  ASSERT_TRUE(wait_until([&] { return window_system().is_visible(*floating); }, 20s));
  ASSERT_TRUE(wait_until(
      [&] {
        auto r = window_system().window_rect(*floating);
        return r && r->left == 1216 && r->top == 108;
      },
      20s))
      << window_system().window_rect(*floating)->left << "," << window_system().window_rect(*floating)->top;
  // The floating page fits its window to the capsule's content, once its
  // script has mounted the capsule (the title is there before it).
  ASSERT_TRUE(probe->wait_value("floating", "document.querySelector('.floating-fit') !== null", true));
  const auto fitted = page_value(
      *probe, "floating", "(e => [e.scrollWidth, e.scrollHeight])(document.querySelector('.floating-fit'))");
  EXPECT_TRUE(wait_until(
      [&] {
        auto r = window_system().window_rect(*floating);
        return r && nlohmann::json({r->right - r->left, r->bottom - r->top}) == fitted;
      },
      20s))
      << fitted.dump();
  EXPECT_EQ(page_value(*probe, "main", invoke_script("hide_floating_window")), nullptr);
  EXPECT_TRUE(wait_until([&] { return !window_system().is_visible(*floating); }, 20s));

  // Commands check their arguments and answer through the bridge.
  EXPECT_EQ(page_value(*probe, "main", invoke_script("submit_user_confirmation", "{id: 'nope', input: 'y'}")),
            "rejected: confirmation id not found");
  EXPECT_EQ(page_value(*probe, "floating", invoke_script("set_target_monitor_index")),
            "rejected: command set_target_monitor_index is missing the argument index");
  EXPECT_EQ(page_value(*probe, "main", invoke_script("no_such_command")),
            "rejected: unknown command: no_such_command");

  // Pages stay on the embedded origin.
  page_value(*probe, "main", "(location.href = 'https://127.0.0.1/', 1)");
  EXPECT_EQ(page_value(*probe, "main", "location.href"), "juvo://app/index.html");
}

TEST_F(GuiX11, CloseBehavioursAndTray) {
  start_gui();
  auto main = find_window("Quelvo助手");
  ASSERT_TRUE(main);
  EXPECT_TRUE(services->lines->wait_for_prefix("watcher register", 30s)) << services->lines->transcript();

  // "ask" (no setting): the page is asked, the window stays.
  ASSERT_EQ(
      page_value(*probe, "main",
                 "import('/assets/bridge.js').then(b => b.listen('window:close_confirm', e => {"
                 " window.closeAsked = (window.closeAsked || 0) + 1; window.closePayload = e.payload; }))"
                 ".then(() => true)"),
      true);
  ASSERT_TRUE(window_system().close(*main));
  EXPECT_TRUE(probe->wait_value("main", "window.closeAsked", 1));
  EXPECT_EQ(page_value(*probe, "main", "window.closePayload"), nullptr);
  EXPECT_TRUE(window_system().is_visible(*main));

  // "minimize": both windows hide; the tray's show item brings main back.
  write_close_behavior("minimize");
  ASSERT_TRUE(window_system().close(*main));
  EXPECT_TRUE(wait_until([&] { return !window_system().is_visible(*main); }, 20s));
  ASSERT_TRUE(services->input.write_all("click 显示窗口\n"));
  EXPECT_TRUE(wait_until([&] { return window_system().is_visible(*main); }, 20s))
      << services->lines->transcript();

  // The tray's quit item ends the process with 0.
  ASSERT_TRUE(services->input.write_all("click 退出\n"));
  EXPECT_EQ(wait_exit(*probe), 0) << probe->lines().transcript();
}

TEST_F(GuiX11, CloseWithExitEndsWithZero) {
  start_gui();
  write_close_behavior("exit");
  auto main = find_window("Quelvo助手");
  ASSERT_TRUE(main);
  ASSERT_TRUE(window_system().close(*main));
  EXPECT_EQ(wait_exit(*probe), 0) << probe->lines().transcript();
}

class FloatingOnlyX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DesktopSession::xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    auto started = DesktopSession::start(no_fixture());
    ASSERT_TRUE(started) << started.error().to_string();
    session = std::move(*started);
    juvo.write_config(fake.base_url());
  }

  FakeChatServer fake;
  testing::JuvoHome juvo;
  std::unique_ptr<DesktopSession> session;
};

TEST_F(FloatingOnlyX11, OneShotQuestionPrintsAnEmptyLineAndEndsWithZero) {
  fake.push_chat(FakeAnswer::chat_reply("forty-two"));
  auto outcome = juvo.run({"--gui-floating", "-q", "what is the answer?"});
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  // The agent's own output shows the answer; the run ends with one empty
  // line of its own.
  EXPECT_THAT(outcome.out, ::testing::EndsWith("forty-two\n\n"));
}

TEST_F(FloatingOnlyX11, AFailedTaskEndsWithOne) {
  fake.push_chat(FakeAnswer::text(401, "{\"error\":{\"message\":\"bad key\"}}"));
  auto outcome = juvo.run({"--gui-floating", "-q", "anyone there?"});
  EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("❌ 任务执行失败: "));
}

TEST_F(FloatingOnlyX11, AFailedBuildEndsWithOne) {
  // The project folder cannot be created: a file stands in its way.
  testing::write_file(juvo.base() / "projects", "in the way");
  auto outcome = juvo.run({"--gui-floating", "-q", "anyone there?"});
  EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("❌ 应用初始化失败: "));
}

TEST(GuiWithoutDisplay, EndsWithOne) {
  testing::JuvoHome juvo;
  juvo.write_config("http://127.0.0.1:9/v1");
  for (const char* mode : {"--gui", "--gui-floating"}) {
    auto outcome = juvo.run({mode}, {"DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(outcome.status, 1) << mode << outcome.out << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("Error: 运行窗口应用失败")) << mode;
  }
}

TEST(GuiWithoutDisplay, MissingDesktopProgramIsReported) {
  // A copy of juvo alone in a folder has no juvo-desktop next to it.
  testing::TempHome home;
  const auto lone = home.root() / "bin" / "juvo";
  std::filesystem::create_directories(lone.parent_path());
  std::filesystem::copy_file(testing::juvo_binary(), lone);
  platform::SpawnOptions options;
  options.program = lone.string();
  options.args = {"--gui"};
  options.stderr_mode = platform::StdioMode::Pipe;
  auto child = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(child);
  std::string err;
  ASSERT_TRUE(child->take_stderr()->read_to_end(err));
  auto ended = child->wait(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(ended && ended->kind == platform::WaitResult::Kind::Exited);
  EXPECT_EQ(ended->status.code_or_minus_one(), 1);
  EXPECT_THAT(err, HasSubstr("Error: cannot run " + (lone.parent_path() / "juvo-desktop").string()));
}

}  // namespace
}  // namespace torvik::desktop_app
