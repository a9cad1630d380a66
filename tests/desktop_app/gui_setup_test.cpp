// Start-up, windows, tray and close behaviour of the window app against the
// fake shell: the setup's order and windows, the init task in both modes,
// the close behaviours read from config.toml, and the tray handlers.

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop_app/dispatcher.h"
#include "desktop_app/gui_app.h"
#include "desktop_app/windows.h"
#include "display/registry.h"
#include "global_state/abort_flags.h"
#include "platform/fake/window_shell_fake.h"
#include "support/desktop_session.h"
#include "support/temp_home.h"
#include "uia/screen_capture.h"

namespace torvik::desktop_app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::filesystem::path config_toml(const testing::TempHome& home) {
  return home.home() / "AppData" / "Local" / "juvo" / "config.toml";
}

TEST(FloatingPositionTest, FollowsTheScreenWidth) {
  struct Case {
    std::optional<std::pair<int, int>> screen;
    FloatingPosition expected;
  };
  const std::vector<Case> cases = {
      {std::pair(1920, 1080), {1216, 108}}, {std::pair(651, 1000), {200, 100}},
      {std::pair(650, 1000), {100, 200}},  // exactly 650: the narrow rule
      {std::pair(640, 480), {100, 96}},     {std::nullopt, {100, 100}},
      {std::pair(0, 0), {100, 100}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(floating_window_position(c.screen), c.expected)
        << (c.screen ? c.screen->first : -1) << "x" << (c.screen ? c.screen->second : -1);
  }
}

// A shell that forwards to the fake and notes, at each window creation,
// whether the process-wide shell handle was already filled.
class ObservingShell final : public platform::WindowShell {
 public:
  Status create_window(const platform::WindowOptions& o) override {
    handle_filled_at_creation.push_back(gui_app_handle() == this);
    return fake.create_window(o);
  }
  bool has_window(std::string_view l) override { return fake.has_window(l); }
  Status show_window(std::string_view l) override { return fake.show_window(l); }
  Status hide_window(std::string_view l) override { return fake.hide_window(l); }
  Status focus_window(std::string_view l) override { return fake.focus_window(l); }
  Status move_window(std::string_view l, int x, int y) override { return fake.move_window(l, x, y); }
  Status set_window_size(std::string_view l, int w, int h) override { return fake.set_window_size(l, w, h); }
  Status set_skip_taskbar(std::string_view l, bool s) override { return fake.set_skip_taskbar(l, s); }
  Status set_deletable(std::string_view l, bool d) override { return fake.set_deletable(l, d); }
  Status destroy_window(std::string_view l) override { return fake.destroy_window(l); }
  bool is_visible(std::string_view l) override { return fake.is_visible(l); }
  Result<platform::WindowHandle> native_handle(std::string_view l) override { return fake.native_handle(l); }
  bool set_click_through(std::string_view l, bool on) override { return fake.set_click_through(l, on); }
  void on_close_requested(std::string_view l, std::function<void()> h) override {
    fake.on_close_requested(l, std::move(h));
  }
  void emit(std::string_view e, const nlohmann::json& p) override { fake.emit(e, p); }
  void listen(std::string_view e, platform::EventListener l) override { fake.listen(e, std::move(l)); }
  void set_commands(std::vector<platform::CommandSpec> c) override { fake.set_commands(std::move(c)); }
  Status create_tray(platform::TrayOptions o) override { return fake.create_tray(std::move(o)); }
  Status notify(std::string_view t, std::string_view b) override { return fake.notify(t, b); }
  void request_exit(int code) override { fake.request_exit(code); }

  platform::FakeWindowShell fake;
  std::vector<bool> handle_filled_at_creation;
};

// The setup and init task over a shell that outlives the detached init
// thread (each test case runs in a process of its own).
class Setup : public ::testing::Test {
 protected:
  // Every init task started must have ended before the test process does.
  void TearDown() override {
    EXPECT_TRUE(testing::wait_until([&] { return finished->load() == started; }, 30s));
    display::set_display_renderer(nullptr);
  }

  // setup_gui_app, counting the init tasks it starts.
  Status setup(const std::shared_ptr<GuiApp>& gui, InitInputs in, const std::string& icon,
               std::optional<std::pair<int, int>> screen) {
    in.on_finished = [done = finished] { done->fetch_add(1); };
    Status done = setup_gui_app(gui, std::move(in), icon, screen);
    if (done) ++started;
    return done;
  }

  std::shared_ptr<GuiApp> make_app(bool floating_only) {
    auto gui = std::make_shared<GuiApp>(*shell, std::make_shared<AppStateInner>(), floating_only);
    shell->set_commands(command_specs(*gui));
    return gui;
  }
  InitInputs inputs(bool floating_only, bool build_ok) {
    InitInputs in;
    in.floating_only = floating_only;
    in.mode_delay = 0ms;
    in.build = [this, build_ok](const console::Cli&,
                                const config::Config&) -> Result<std::shared_ptr<console::AgentApp>> {
      std::vector<std::string> events;
      for (const auto& e : shell->fake.emitted()) events.push_back(e.event);
      events_before_build = events;
      if (!build_ok) return fail(Error("no key").context("while building"));
      return std::make_shared<console::AgentApp>();
    };
    return in;
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : shell->fake.emitted()) out.push_back(e.event);
    return out;
  }

  testing::TempHome home;
  // Leaked on purpose: the detached init thread may still hold it.
  ObservingShell* shell = new ObservingShell();
  std::vector<std::string> events_before_build;
  int started = 0;
  std::shared_ptr<std::atomic<int>> finished = std::make_shared<std::atomic<int>>(0);
};

TEST_F(Setup, FullModeCreatesTheWindowsAndTrayAfterFillingTheHandle) {
  auto gui = make_app(false);
  ASSERT_TRUE(setup(gui, inputs(false, true), "/tmp/icon.png", std::pair(1920, 1080)));
  EXPECT_THAT(shell->handle_filled_at_creation, ElementsAre(true, true));

  auto main = shell->fake.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->options.title, "Quelvo助手");
  EXPECT_EQ(main->options.page, "/index.html");
  EXPECT_EQ(main->size, std::pair(1280, 720));
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->deletable);
  EXPECT_FALSE(main->options.x.has_value());

  auto floating = shell->fake.window("floating");
  ASSERT_TRUE(floating);
  EXPECT_EQ(floating->options.title, "Quelvo助手 - 浮窗");
  EXPECT_EQ(floating->options.page, "/floating.html");
  EXPECT_EQ(floating->size, std::pair(420, 120));
  EXPECT_EQ(floating->position, std::pair(1216, 108));
  EXPECT_FALSE(floating->visible);
  EXPECT_FALSE(floating->options.decorated);
  EXPECT_TRUE(floating->options.transparent);
  EXPECT_TRUE(floating->options.always_on_top);
  EXPECT_FALSE(floating->options.resizable);
  EXPECT_TRUE(floating->options.skip_taskbar);

  auto tray = shell->fake.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main-tray");
  EXPECT_EQ(tray->title, "Quelvo助手");
  EXPECT_EQ(tray->icon_path, "/tmp/icon.png");
  ASSERT_EQ(tray->menu.size(), 2u);
  EXPECT_EQ(tray->menu[0].id, "show");
  EXPECT_EQ(tray->menu[0].label, "显示窗口");
  EXPECT_EQ(tray->menu[1].id, "quit");
  EXPECT_EQ(tray->menu[1].label, "退出");

  ASSERT_TRUE(testing::wait_until([&] { return gui->state->executor() != nullptr; }));
  EXPECT_TRUE(events_before_build.empty());  // no floating:mode in full mode
  // The process-wide renderer is now the window renderer.
  display::display_print_line("hello");
  EXPECT_EQ(shell->fake.emitted().back().event, "agent:log");
  EXPECT_EQ(shell->fake.emitted().back().payload["session_id"], nullptr);
  // The click-through slot reaches the floating window (hidden: no change).
  EXPECT_FALSE(platform::set_floating_click_through(true));
  ASSERT_TRUE(shell->fake.show_window("floating"));
  EXPECT_TRUE(platform::set_floating_click_through(true));
  EXPECT_TRUE(shell->fake.window("floating")->click_through);
}

TEST_F(Setup, FullModeBuildFailureKeepsTheWindowsAndTellsThePages) {
  auto gui = make_app(false);
  ASSERT_TRUE(setup(gui, inputs(false, false), "/tmp/icon.png", std::nullopt));
  EXPECT_EQ(shell->fake.window("floating")->position, std::pair(100, 100));
  ASSERT_TRUE(testing::wait_until([&] {
    auto e = events();
    return std::find(e.begin(), e.end(), "agent:init_error") != e.end();
  }));
  EXPECT_EQ(gui->state->init_error(), "应用初始化失败: no key");
  EXPECT_EQ(shell->fake.emitted().back().payload, (nlohmann::json{{"error", "应用初始化失败: no key"}}));
  EXPECT_TRUE(shell->fake.exit_requests().empty());
  EXPECT_TRUE(shell->fake.has_window("main"));
}

TEST_F(Setup, FloatingOnlyModeShowsOnlyTheFloatingWindowAndSendsItsModeFirst) {
  auto gui = make_app(true);
  InitInputs in = inputs(true, false);
  EXPECT_EQ(InitInputs{}.mode_delay, 500ms);
  ASSERT_TRUE(setup(gui, std::move(in), "", std::pair(640, 480)));
  EXPECT_FALSE(shell->fake.has_window("main"));
  EXPECT_FALSE(shell->fake.tray().has_value());
  auto floating = shell->fake.window("floating");
  ASSERT_TRUE(floating);
  EXPECT_TRUE(floating->visible);
  EXPECT_EQ(floating->position, std::pair(100, 96));

  // The mode goes out before the build starts, also when the build fails;
  // the failure is printed and the process asked to end with 1.
  ASSERT_TRUE(testing::wait_until([&] { return !shell->fake.exit_requests().empty(); }));
  EXPECT_THAT(shell->fake.exit_requests(), ElementsAre(1));
  EXPECT_THAT(events_before_build, ElementsAre("floating:mode"));
  EXPECT_EQ(shell->fake.emitted().front().payload, (nlohmann::json{{"mode", "cli"}}));
  const auto emitted = shell->fake.emitted();
  EXPECT_EQ(emitted.back().event, "agent:log");
  EXPECT_EQ(emitted.back().payload["text"], "❌ 应用初始化失败: no key");
}

TEST_F(Setup, AWindowThatCannotBeCreatedEndsTheSetup) {
  // Full mode without the main window: setup fails before the floating window.
  ASSERT_TRUE(shell->fake.create_window(main_window_options()));
  auto gui = make_app(false);
  EXPECT_FALSE(setup(gui, inputs(false, true), "/tmp/icon.png", std::nullopt));
  EXPECT_FALSE(shell->fake.has_window("floating"));

  // Floating-only mode without its window fails; full mode goes on without it.
  ObservingShell* other = new ObservingShell();
  ASSERT_TRUE(other->fake.create_window(floating_window_options({}, false)));
  auto floating_only = std::make_shared<GuiApp>(*other, std::make_shared<AppStateInner>(), true);
  EXPECT_FALSE(setup(floating_only, inputs(true, true), "", std::nullopt));
  EXPECT_TRUE(other->fake.exit_requests().empty());

  ObservingShell* third = new ObservingShell();
  ASSERT_TRUE(third->fake.create_window(floating_window_options({}, false)));
  auto full = std::make_shared<GuiApp>(*third, std::make_shared<AppStateInner>(), false);
  EXPECT_TRUE(setup(full, inputs(false, true), "/tmp/icon.png", std::nullopt));
  EXPECT_TRUE(third->fake.has_window("main"));
  // And without an icon there is no tray, so setup fails.
  ObservingShell* fourth = new ObservingShell();
  auto no_icon = std::make_shared<GuiApp>(*fourth, std::make_shared<AppStateInner>(), false);
  auto failed = setup(no_icon, inputs(false, true), "", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "无法获取默认图标");
  ASSERT_TRUE(testing::wait_until([&] { return full->state->executor() != nullptr; }));
}

TEST_F(Setup, TheSavedMonitorIsAppliedInFullModeOnly) {
  testing::write_file(config_toml(home), "[gui]\ntarget_monitor_index = 2\n");
  uia::set_target_monitor_index(std::nullopt);
  ASSERT_TRUE(setup(make_app(true), inputs(true, false), "", std::nullopt));
  EXPECT_EQ(uia::get_target_monitor_index(), std::nullopt);
  ObservingShell* other = new ObservingShell();
  auto full = std::make_shared<GuiApp>(*other, std::make_shared<AppStateInner>(), false);
  ASSERT_TRUE(setup(full, inputs(false, true), "/tmp/icon.png", std::nullopt));
  EXPECT_EQ(uia::get_target_monitor_index(), 2);
  ASSERT_TRUE(testing::wait_until([&] { return !shell->fake.exit_requests().empty(); }));
}

class CloseAndTray : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shell.create_window(main_window_options()));
    ASSERT_TRUE(shell.create_window(floating_window_options({}, true)));
    shell.on_close_requested("main", [this] { on_main_window_close_requested(gui); });
    shell.set_commands(command_specs(gui));
  }
  void ready() { ASSERT_TRUE(shell.invoke("main", "notify_frontend_ready")); }
  std::size_t count(std::string_view event) const {
    std::size_t n = 0;
    for (const auto& e : shell.emitted()) n += e.event == event ? 1 : 0;
    return n;
  }

  testing::TempHome home;
  platform::FakeWindowShell shell;
  GuiApp gui{shell, std::make_shared<AppStateInner>(), false};
};

TEST_F(CloseAndTray, CloseButtonIsInertUntilThePageIsReady) {
  testing::write_file(config_toml(home), "[gui]\nclose_behavior = \"exit\"\n");
  shell.request_close("main");
  EXPECT_TRUE(shell.has_window("main"));
  EXPECT_TRUE(shell.emitted().empty());
  EXPECT_TRUE(shell.exit_requests().empty());
}

TEST_F(CloseAndTray, AskWhenTheSettingIsMissingOrUnreadable) {
  ready();
  shell.request_close("main");  // no config.toml
  EXPECT_EQ(count("window:close_confirm"), 1u);
  EXPECT_EQ(shell.emitted().back().payload, nullptr);
  testing::write_file(config_toml(home), "[gui\nbroken");  // does not parse
  shell.request_close("main");
  EXPECT_EQ(count("window:close_confirm"), 2u);
  std::filesystem::remove(config_toml(home));
  std::filesystem::create_directories(config_toml(home));  // cannot be read
  shell.request_close("main");
  EXPECT_EQ(count("window:close_confirm"), 3u);
  EXPECT_TRUE(shell.window("main")->visible);
  EXPECT_TRUE(shell.exit_requests().empty());
}

TEST_F(CloseAndTray, MinimizeHidesBothAndTheTrayBringsTheMainWindowBack) {
  ready();
  testing::write_file(config_toml(home), "[gui]\nclose_behavior = \"minimize\"\n");
  shell.request_close("main");
  EXPECT_FALSE(shell.window("main")->visible);
  EXPECT_TRUE(shell.window("main")->options.skip_taskbar);
  EXPECT_FALSE(shell.window("floating")->visible);
  EXPECT_EQ(count("window:close_confirm"), 0u);

  // A right click, a press or a double click do nothing; a left click
  // (at its release) shows the main window.
  on_tray_icon_event(gui, {TrayButton::Right, true, false});
  on_tray_icon_event(gui, {TrayButton::Left, false, false});
  on_tray_icon_event(gui, {TrayButton::Left, true, true});
  EXPECT_FALSE(shell.window("main")->visible);
  on_tray_icon_event(gui, {TrayButton::Left, true, false});
  EXPECT_TRUE(shell.window("main")->visible);
  EXPECT_FALSE(shell.window("main")->options.skip_taskbar);
  EXPECT_TRUE(shell.window("main")->focused);
  EXPECT_FALSE(shell.window("floating")->visible);

  hide_to_tray(shell);
  const platform::TrayOptions tray = tray_options(gui, "/i.png");
  tray.on_menu("other");
  EXPECT_FALSE(shell.window("main")->visible);
  tray.on_menu("show");
  EXPECT_TRUE(shell.window("main")->visible);
  EXPECT_TRUE(shell.exit_requests().empty());
  tray.on_menu("quit");
  EXPECT_THAT(shell.exit_requests(), ElementsAre(0));
  EXPECT_FALSE(shell.has_window("main"));
  EXPECT_FALSE(shell.has_window("floating"));
}

TEST_F(CloseAndTray, ExitDestroysTheWindowsAndEndsWithZero) {
  ready();
  testing::write_file(config_toml(home), "[gui]\nclose_behavior = \"exit\"\n");
  int ended = -1;
  gui.end_process = [&](int code) { ended = code; };
  shell.request_close("main");
  EXPECT_FALSE(shell.has_window("main"));
  EXPECT_FALSE(shell.has_window("floating"));
  EXPECT_THAT(shell.exit_requests(), ElementsAre(0));
  EXPECT_EQ(ended, 0);
}

TEST_F(CloseAndTray, FloatingWindowCommands) {
  ASSERT_TRUE(shell.hide_window("floating"));
  auto shown = shell.invoke("main", "show_floating_window");
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_TRUE(shell.window("floating")->visible);
  EXPECT_TRUE(shell.window("floating")->focused);
  ASSERT_TRUE(shell.invoke("main", "hide_floating_window"));
  EXPECT_FALSE(shell.window("floating")->visible);
  // Without a floating window both succeed and do nothing.
  ASSERT_TRUE(shell.destroy_window("floating"));
  EXPECT_TRUE(shell.invoke("main", "show_floating_window"));
  EXPECT_TRUE(shell.invoke("main", "hide_floating_window"));
}

}  // namespace
}  // namespace torvik::desktop_app
