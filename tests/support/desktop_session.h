#pragma once

// A private X session for display tests: Xvfb on a free display, the openbox
// window manager, a session D-Bus daemon and (unless asked otherwise) the GTK
// fixture program. DISPLAY and DBUS_SESSION_BUS_ADDRESS go into the process
// environment map while the session lives, so that our facilities and every
// child see the session; the old values come back when it ends. Every program
// is a ChildProcess killed with its group when the session is dropped.
//
// Every wait has a deadline; nothing sleeps a fixed time. One session per
// test process: the facilities keep one connection per process.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "utils/result.h"

namespace torvik::testing {

// Lines of a child's standard output, read on a thread of their own and kept
// until a test asks for them.
class LineQueue {
 public:
  explicit LineQueue(platform::PipeReader reader);
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // The first unread line for which `match` holds; the lines before it are
  // dropped. Nullopt when the deadline passes or the stream ends first.
  std::optional<std::string> wait_for(const std::function<bool(std::string_view)>& match,
                                      std::chrono::milliseconds timeout);
  // The first unread line starting with `prefix`.
  std::optional<std::string> wait_for_prefix(std::string_view prefix, std::chrono::milliseconds timeout);
  // Every line read so far, dropped or not (for failure messages).
  std::string transcript() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  std::vector<std::string> all_;
  bool ended_ = false;
  std::jthread reader_;
};

struct DesktopSessionOptions {
  int width = 1920;
  int height = 1080;
  bool window_manager = true;
  bool dbus = true;
  bool fixture = true;
  std::vector<std::string> fixture_args;

  // Xvfb alone: no window manager, no D-Bus, no fixture.
  static DesktopSessionOptions bare() {
    DesktopSessionOptions o;
    o.window_manager = false;
    o.dbus = false;
    o.fixture = false;
    return o;
  }
  // The full session with the fixture started with `args`.
  static DesktopSessionOptions fixture_with(std::vector<std::string> args) {
    DesktopSessionOptions o;
    o.fixture_args = std::move(args);
    return o;
  }
};

class DesktopSession {
 public:
  // Starts the session; fails with what did not start.
  static Result<std::unique_ptr<DesktopSession>> start(const DesktopSessionOptions& options = {});
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // True when an Xvfb program is found in PATH.
  static bool xvfb_installed();

  // ":N".
  const std::string& display() const { return display_; }

  // The fixture's output and input (only when the fixture was started).
  LineQueue& fixture_lines() { return *fixture_lines_; }
  Status send_to_fixture(std::string_view command_line);
  platform::ChildProcess& fixture() { return *fixture_; }
  // Waits until the fixture has ended (true) or the time runs out.
  bool wait_fixture_exit(std::chrono::milliseconds timeout);

  // The rectangle the fixture reports for one of its widgets: x, y, width,
  // height in root coordinates.
  struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    int centre_x() const { return x + width / 2; }
    int centre_y() const { return y + height / 2; }
  };
  std::optional<Box> fixture_widget(std::string_view name);

  // Adds a RandR monitor (no outputs) named `name` to the server.
  Status add_monitor(const std::string& name, int x, int y, int width, int height);
  // Flags the server's first output primary.
  Status set_output_primary();

  // A plain X window of the test's own (no toolkit, no accessibility):
  // top-level `title` with one mapped child window per entry (name, class,
  // position inside the parent, size). The windows live until the session
  // ends. Returns the top-level window and the children's handles.
  struct PlainChild {
    std::string name;
    std::string class_name;
    int x = 0, y = 0, width = 0, height = 0;
  };
  struct PlainWindow {
    std::uint64_t window = 0;
    std::vector<std::uint64_t> children;
  };
  Result<PlainWindow> create_plain_window(const std::string& title, const std::vector<PlainChild>& children);

  // One notch of the mouse wheel where the pointer is, as a mouse sends it:
  // a press and a release of button 5 (down) or 4 (up), through the XTEST
  // extension on a connection of its own.
  Status turn_wheel_notch(bool down);
  // Kills the X server (tests of a lost server).
  void kill_x_server();

  // Starts another program in the session (its stdout piped, stderr kept).
  Result<platform::ChildProcess> spawn(const std::string& program, const std::vector<std::string>& args);

 private:
  DesktopSession() = default;
  Status start_all(const DesktopSessionOptions& options);

  std::map<std::string, std::optional<std::string>> saved_env_;
  std::string display_;
  std::optional<platform::ChildProcess> xvfb_;
  std::optional<platform::ChildProcess> dbus_;
  std::optional<platform::ChildProcess> window_manager_;
  std::optional<platform::ChildProcess> fixture_;
  std::optional<platform::PipeWriter> fixture_input_;
  std::unique_ptr<LineQueue> fixture_lines_;
  void* plain_display_ = nullptr;  // the connection that owns the plain windows
};

// Polls `condition` every 10 ms until it holds (true) or `timeout` passes
// (false). The default bound is generous: on a busy machine a window or a
// page can take many seconds to react.
template <class F>
bool wait_until(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The path of the built gtk_fixture program.
std::string gtk_fixture_path();

}  // namespace torvik::testing

// Starts a desktop session into `var` (a std::unique_ptr<DesktopSession>),
// skipping the test when Xvfb is not installed and failing it when anything
// else does not start.
#define JUVO_START_DESKTOP_SESSION(var, ...)                                   \
  if (!::torvik::testing::DesktopSession::xvfb_installed()) {                  \
    GTEST_SKIP() << "Xvfb is not installed; scripts/install-deps installs it"; \
  }                                                                            \
  auto var##_started = ::torvik::testing::DesktopSession::start(__VA_ARGS__);  \
  ASSERT_TRUE(var##_started) << var##_started.error().to_string();             \
  std::unique_ptr<::torvik::testing::DesktopSession> var = std::move(*var##_started)
