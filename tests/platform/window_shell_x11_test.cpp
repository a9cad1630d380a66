// The real window shell in a private X session: the probe program runs it
// with the probe page, and the tests drive the pages through the test hook.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/input.h"
#include "platform/process.h"
#include "platform/screen.h"
#include "platform/unique_fd.h"
#include "platform/window_helpers.h"
#include "platform/window_shell.h"
#include "platform/window_system.h"
#include "support/desktop_session.h"
#include "support/temp_home.h"
#include "support/window_shell_probe_client.h"

namespace torvik::platform {
namespace {

using testing::ShellProbe;

// The value of `script`, failing the test when the hook reports an error.
nlohmann::json expect_value(ShellProbe& probe, std::string_view window, std::string_view script) {
  auto answer = probe.run(window, script);
  EXPECT_TRUE(answer.value("ok", false)) << script << ": " << answer.dump();
  return answer.value("value", nlohmann::json());
}

using namespace std::chrono_literals;
using testing::DesktopSession;
using testing::wait_until;

#define JUVO_START_PROBE(session, var, ...)                                                     \
  JUVO_START_DESKTOP_SESSION(session, __VA_ARGS__);                                             \
  testing::TempHome var##_home;                                                                 \
  auto var##_started = ShellProbe::start(*session, var##_home.root(), JUVO_WINDOW_SHELL_PROBE); \
  ASSERT_TRUE(var##_started) << var##_started.error().to_string();                              \
  std::unique_ptr<ShellProbe> var = std::move(*var##_started);                                  \
  ASSERT_TRUE(var->lines().wait_for_prefix("setup done", 30s)) << var->lines().transcript();    \
  ASSERT_TRUE(var->wait_value("main", "typeof window.probe", "object"));                        \
  ASSERT_TRUE(var->wait_value("floating", "typeof window.probe", "object"))

testing::DesktopSessionOptions no_fixture() {
  testing::DesktopSessionOptions o;
  o.fixture = false;
  return o;
}

TEST(WindowShellX11Test, MainWindowHasItsTitleClassSizeAndProcess) {
  JUVO_START_PROBE(session, probe, no_fixture());
  std::optional<WindowHandle> window;
  ASSERT_TRUE(
      wait_until([&] { return (window = window_system().find_by_title("Juvo 探针")).has_value(); }, 20s));
  WindowDescription d = window_system().describe(*window);
  EXPECT_EQ(d.class_name, "juvo.Pexmont");
  EXPECT_EQ(d.pid, probe->child().pid());
  EXPECT_TRUE(d.visible);
  ASSERT_TRUE(d.rect);
  EXPECT_GE(d.rect->right - d.rect->left, 640);
  EXPECT_GE(d.rect->bottom - d.rect->top, 480);
  // The floating window is never shown, so the window manager does not list it.
  EXPECT_FALSE(window_system().find_by_title("floating").has_value());
}

TEST(WindowShellX11Test, PageBridgeAnswersAndRejectsInvokesAndRefusesOtherRequests) {
  JUVO_START_PROBE(session, probe, no_fixture());
  EXPECT_EQ(expect_value(*probe, "main", "window.probe.invoke('echo', {a: [1, '二']})"),
            (nlohmann::json{{"window", "main"}, {"args", {{"a", {1, "二"}}}}}));
  EXPECT_EQ(expect_value(*probe, "floating", "window.probe.invoke('echo')"),
            (nlohmann::json{{"window", "floating"}, {"args", nlohmann::json::object()}}));
  EXPECT_EQ(expect_value(*probe, "main",
                         "window.probe.invoke('fail').then(() => 'resolved', e => typeof e + ':' + e)"),
            "string:任务失败: boom");
  EXPECT_EQ(expect_value(*probe, "main", "window.probe.invoke('absent').catch(e => e)"),
            "unknown command: absent");
  for (std::string_view kind : {"tray", "notification", "eval", ""}) {
    auto script =
        fmt::format("window.webkit.messageHandlers.juvo.postMessage({{kind: '{}'}}).then(JSON.parse)", kind);
    auto answer = expect_value(*probe, "main", script);
    EXPECT_EQ(answer.value("ok", true), false) << kind;
    EXPECT_TRUE(answer.value("error", "").starts_with("request not permitted")) << answer.dump();
  }
  auto op = expect_value(
      *probe, "main",
      "window.webkit.messageHandlers.juvo.postMessage({kind: 'window', op: 'close_other'}).then(JSON.parse)");
  EXPECT_EQ(op.value("ok", true), false);
}

TEST(WindowShellX11Test, TestHookAnswersValuesAndPromisesAndIsNotInherited) {
  JUVO_START_PROBE(session, probe, no_fixture());
  EXPECT_EQ(expect_value(*probe, "main", "document.title"), "probe page");
  EXPECT_EQ(expect_value(*probe, "main", "new Promise(r => setTimeout(() => r({n: 42}), 10))"),
            (nlohmann::json{{"n", 42}}));
  auto thrown = probe->run("main", "Promise.reject(new Error('nein'))");
  EXPECT_FALSE(thrown.value("ok", true));
  EXPECT_NE(thrown.value("error", "").find("nein"), std::string::npos) << thrown.dump();
  EXPECT_FALSE(probe->run("absent", "1").value("ok", true));
  EXPECT_EQ(expect_value(*probe, "main", "window.probe.invoke('hook_variable')"),
            (nlohmann::json{{"map", false}, {"children", false}, {"process", false}}));
}

TEST(WindowShellX11Test, ContentSecurityPolicyAndNavigationKeepPagesOnTheEmbeddedOrigin) {
  JUVO_START_PROBE(session, probe, no_fixture());
  EXPECT_EQ(expect_value(*probe, "main", "typeof window.inlineScriptRan"), "undefined");
  EXPECT_EQ(expect_value(*probe, "main", "getComputedStyle(document.getElementById('styled')).color"),
            "rgb(0, 0, 0)");
  EXPECT_EQ(expect_value(*probe, "main", "typeof window.probe"), "object");  // the module script did run
  for (std::string_view target :
       {"about:blank", "https://127.0.0.1/", "file:///etc/passwd", "data:text/html,x"}) {
    expect_value(*probe, "main", fmt::format("(location.href = '{}', 1)", target));
    EXPECT_EQ(expect_value(*probe, "main", "location.href"), "juvo://app/index.html") << target;
    EXPECT_EQ(expect_value(*probe, "main", "typeof window.probe"), "object") << target;
  }
  EXPECT_EQ(expect_value(*probe, "main", "String(window.open('juvo://app/index.html'))"), "null");
  EXPECT_EQ(
      expect_value(*probe, "main", "fetch('juvo://app/missing.js').then(() => 'loaded', () => 'refused')"),
      "refused");
}

TEST(WindowShellX11Test, EventsArriveInEmitOrderAlsoInTheNeverShownWindow) {
  JUVO_START_PROBE(session, probe, no_fixture());
  nlohmann::json first50 = nlohmann::json::array();
  for (int i = 0; i < 50; ++i) first50.push_back(i);
  for (std::string_view window : {"main", "floating"}) {
    EXPECT_TRUE(probe->wait_value(window, "window.received.length", 50)) << window;
    EXPECT_EQ(expect_value(*probe, window, "window.received"), first50) << window;
  }
  expect_value(*probe, "main", "window.probe.invoke('burst', {threads: 4, each: 300})");
  const char* check =
      "(() => { const next = [0, 0, 0, 0]; for (const e of window.received.slice(50)) {"
      " if (e.i !== next[e.t]) return 'out of order'; next[e.t]++; } return next; })()";
  for (std::string_view window : {"main", "floating"}) {
    EXPECT_TRUE(probe->wait_value(window, "window.received.length", 50 + 1200)) << window;
    EXPECT_EQ(expect_value(*probe, window, check), (nlohmann::json{300, 300, 300, 300})) << window;
  }
  // A page's emit reaches every page and the native listener.
  expect_value(*probe, "floating", "window.probe.emit('test:event', 'from floating')");
  EXPECT_TRUE(probe->wait_value("main", "window.received[window.received.length - 1]", "from floating"));
  expect_value(*probe, "main", "window.probe.emit('page:event', {x: 1})");
  EXPECT_TRUE(probe->lines().wait_for_prefix("native page:event {\"x\":1}", 20s))
      << probe->lines().transcript();
}

TEST(WindowShellX11Test, NotificationWithoutAServerFailsWithTheBusError) {
  JUVO_START_PROBE(session, probe, no_fixture());
  auto text =
      expect_value(*probe, "main", "window.probe.invoke('notify', {title: 't', body: 'b'}).catch(e => e)");
  ASSERT_TRUE(text.is_string());
  EXPECT_NE(text.get<std::string>().find("org.freedesktop.Notifications"), std::string::npos) << text;
}

TEST(WindowShellX11Test, ClickThroughLetsAClickReachTheWindowBelow) {
  JUVO_START_PROBE(session, probe, testing::DesktopSessionOptions());
  auto area = session->fixture_widget("drawing");
  ASSERT_TRUE(area);
  // The main window (kept above) over the fixture's drawing area.
  expect_value(*probe, "main",
               fmt::format("window.probe.invoke('move_main', {{x: {}, y: {}}})", area->x - 20, area->y - 20));
  std::optional<WindowHandle> window;
  ASSERT_TRUE(
      wait_until([&] { return (window = window_system().find_by_title("Juvo 探针")).has_value(); }, 20s));
  ASSERT_TRUE(wait_until(
      [&] {
        auto r = get_window_rect(*window);
        return r && r->left <= area->x && r->top <= area->y;
      },
      20s));
  const int x = area->x + 5;
  const int y = area->y + 5;
  auto click = [&] {
    InputEvent events[] = {InputEvent::move(x, y), InputEvent::button_down(MouseButton::Left),
                           InputEvent::button_up(MouseButton::Left)};
    return input_device().send(events);
  };
  // The window manager stacks the window and the server applies its input
  // shape in their own time: click again (once a second) until the expected
  // receiver has seen a click.
  const auto click_until = [&](const std::function<bool()>& seen) {
    return wait_until(
        [&] {
          if (!click()) return false;
          return wait_until(seen, 1s);
        },
        30s);
  };
  ASSERT_TRUE(click_until([&] { return probe->value("main", "window.clicks") >= 1; }));

  EXPECT_EQ(expect_value(*probe, "main", "window.probe.invoke('click_through', {on: true})"), true);
  EXPECT_EQ(expect_value(*probe, "main", "window.probe.invoke('click_through', {on: true})"), false);
  const std::string press = fmt::format("press 1 {} {}", x, y);
  EXPECT_TRUE(click_until([&] { return session->fixture_lines().wait_for_prefix(press, 0ms).has_value(); }))
      << session->fixture_lines().transcript();
  // Clicks sent before the input shape applied may have reached the window;
  // from now on each click reaches the window below and none the window.
  const nlohmann::json clicks = expect_value(*probe, "main", "window.clicks");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(click());
    EXPECT_TRUE(session->fixture_lines().wait_for_prefix(press, 30s))
        << session->fixture_lines().transcript();
  }
  EXPECT_EQ(expect_value(*probe, "main", "window.clicks"), clicks);
  EXPECT_EQ(expect_value(*probe, "main", "window.probe.invoke('click_through', {on: false})"), true);
}

// A see-through window (the floating one) over the main window paints
// nothing outside its page: without a compositing manager it is cut to what
// the page paints opaque from its first frame on (to nothing while the page
// paints nothing opaque), also while it takes a new size; a compositing
// manager that comes blends it, and once it goes the window is cut again.
// Its page is a white pill on a faint veil; a see-through pixel painted
// without a compositor shows black, the window below is dark blue.
TEST(WindowShellX11Test, ASeeThroughWindowPaintsNothingOutsideItsPage) {
  JUVO_START_PROBE(session, probe, testing::DesktopSessionOptions());
  // Over the fixture's drawing area (dark blue, not black); the main
  // window, kept above the others, out of the way.
  auto area = session->fixture_widget("drawing");
  ASSERT_TRUE(area);
  expect_value(*probe, "main", "window.probe.invoke('move_main', {x: 1200, y: 500})");
  // At first the page paints nothing opaque: a faint veil over the whole
  // window (as a shadow is, or a page on its way in).
  expect_value(*probe, "floating",
               "(document.body.innerHTML = '', document.body.style.background = 'rgb(0 0 0 / 0.1)', true)");
  expect_value(
      *probe, "floating",
      fmt::format("window.probe.invoke('move_floating', {{x: {}, y: {}}})", area->x + 10, area->y + 10));
  // The corners of the window's rectangle on the screen, one sample each
  // 10 ms for `span` while the window is shown (counted in `samples`): how
  // many samples showed a black corner.
  int samples = 0;
  auto black_corners = [&](std::chrono::milliseconds span) {
    int black = 0;
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      auto found = window_system().find_by_title("floating");
      auto rect = found ? window_system().window_rect(*found) : fail(ErrorCode::NotFound, "no window");
      if (rect && window_system().is_visible(*found)) {
        const int width = rect->right - rect->left;
        const int height = rect->bottom - rect->top;
        auto shot = screen().capture(rect->left, rect->top, width, height);
        if (shot && shot->width == static_cast<std::uint32_t>(width)) {
          ++samples;
          for (const auto& [x, y] :
               {std::pair{1, 1}, {width - 2, 1}, {1, height - 2}, {width - 2, height - 2}}) {
            const std::size_t i = (static_cast<std::size_t>(y) * shot->width + x) * 4;
            if (shot->data[i] < 40 && shot->data[i + 1] < 40 && shot->data[i + 2] < 40) {
              ++black;
              break;
            }
          }
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return black;
  };
  // Shown, then painting its pill, then given a new size.
  expect_value(*probe, "floating", "window.probe.currentWindow.show().then(() => true)");
  EXPECT_EQ(black_corners(2s), 0);
  EXPECT_GT(samples, 0) << "the window did not show";
  expect_value(
      *probe, "floating",
      "document.body.innerHTML = '<div style=\"position: absolute; left: 20px; top: 20px; width: 200px; "
      "height: 40px; border-radius: 20px; background: white\"></div>'");
  EXPECT_EQ(black_corners(2s), 0);
  expect_value(*probe, "floating", "window.probe.currentWindow.setSize(280, 90).then(() => true)");
  EXPECT_EQ(black_corners(2s), 0);

  // A compositing manager comes and goes.
  SpawnOptions options;
  options.program = "xcompmgr";
  options.stdin_mode = StdioMode::Null;
  options.stdout_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Null;
  auto compositor = ChildProcess::spawn(options);
  if (!compositor) GTEST_SKIP() << "xcompmgr cannot start; scripts/install-deps installs it";
  struct Ended {
    ChildProcess& child;
    ~Ended() {
      (void)child.kill_tree();
      (void)child.wait(std::chrono::steady_clock::now() + 10s);
    }
  } ended{*compositor};
  // (A compositing manager announces itself before it draws the windows;
  // on a loaded machine the server may show see-through pixels black in
  // between, longer than the window stays cut for it. Once it draws them,
  // none is black.)
  EXPECT_TRUE(wait_until([&] { return black_corners(200ms) == 0; }, 20s));
  EXPECT_EQ(black_corners(3s), 0);
  ASSERT_TRUE(compositor->kill_tree());
  (void)compositor->wait(std::chrono::steady_clock::now() + 10s);
  // (Until the window learns that the compositor went, the server shows
  // its see-through pixels black.)
  EXPECT_TRUE(wait_until([&] { return black_corners(200ms) == 0; }, 20s));
  EXPECT_EQ(black_corners(2s), 0);
}

// The fake tray watcher and notification server, with its input and output.
struct DesktopServices {
  ChildProcess child;
  PipeWriter input;
  std::unique_ptr<testing::LineQueue> lines;
};

Result<DesktopServices> start_desktop_services() {
  SpawnOptions options;
  options.program = JUVO_FAKE_DESKTOP_SERVICES;
  options.stderr_mode = StdioMode::Inherit;
  auto child = ChildProcess::spawn(options);
  if (!child) return fail(child.error().to_error());
  DesktopServices services{std::move(*child), {}, {}};
  services.input = *services.child.take_stdin();
  services.lines = std::make_unique<testing::LineQueue>(*services.child.take_stdout());
  if (!services.lines->wait_for_prefix("ready", 20s)) {
    return fail(ErrorCode::Timeout, "fake desktop services did not start: " + services.lines->transcript());
  }
  return services;
}

TEST(WindowShellX11Test, TrayRegistersWithTheWatcherAndMenuEventsReachTheirHandlers) {
  JUVO_START_DESKTOP_SESSION(session, no_fixture());
  auto services = start_desktop_services();
  ASSERT_TRUE(services) << services.error().to_string();
  testing::TempHome home;
  auto started = ShellProbe::start(*session, home.root(), JUVO_WINDOW_SHELL_PROBE);
  ASSERT_TRUE(started) << started.error().to_string();
  auto& probe = *started;
  ASSERT_TRUE(probe->lines().wait_for_prefix("setup done", 30s)) << probe->lines().transcript();
  EXPECT_TRUE(services->lines->wait_for_prefix("watcher register", 30s)) << services->lines->transcript();
  EXPECT_NE(services->lines->transcript().find("/org/ayatana/NotificationItem/main_tray"), std::string::npos)
      << services->lines->transcript();

  ASSERT_TRUE(services->input.write_all("click 退出\n"));
  EXPECT_TRUE(probe->lines().wait_for_prefix("menu quit", 20s))
      << probe->lines().transcript() << services->lines->transcript();
  ASSERT_TRUE(services->input.write_all("click 显示主窗口\n"));
  EXPECT_TRUE(probe->lines().wait_for_prefix("menu show", 20s))
      << probe->lines().transcript() << services->lines->transcript();
  ASSERT_TRUE(services->input.write_all("secondary\n"));
  EXPECT_TRUE(probe->lines().wait_for_prefix("menu show", 20s))
      << probe->lines().transcript() << services->lines->transcript();

  ASSERT_TRUE(probe->wait_value("main", "typeof window.probe", "object"));
  EXPECT_EQ(
      expect_value(*probe, "main", "window.probe.invoke('notify', {title: '任务完成', body: '全部完成'})"),
      true);
  EXPECT_TRUE(services->lines->wait_for_prefix("notify juvo-app 任务完成 全部完成", 20s))
      << services->lines->transcript();
  (void)services->child.kill_tree();
}

TEST(WindowShellX11Test, ExitCodeIsReturnedFromTheLoop) {
  JUVO_START_PROBE(session, probe, no_fixture());
  (void)probe->run("main", "window.probe.invoke('exit', {code: 7})");
  auto ended = probe->child().wait(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(ended);
  ASSERT_EQ(ended->kind, WaitResult::Kind::Exited);
  EXPECT_EQ(ended->status.code, 7);
  EXPECT_TRUE(probe->lines().wait_for_prefix("loop ended 7", 30s)) << probe->lines().transcript();
}

}  // namespace
}  // namespace torvik::platform
