#include "support/desktop_session.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
// Xlib names its int return type Status, which would hide ours.
#undef Status

#include "platform/environment.h"

#ifndef JUVO_GTK_FIXTURE_PATH
#define JUVO_GTK_FIXTURE_PATH "gtk_fixture"
#endif

namespace torvik::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStartTimeout = 30s;

Result<platform::ChildProcess> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                           platform::StdioMode stdin_mode, platform::StdioMode stderr_mode) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = args;
  options.stdin_mode = stdin_mode;
  options.stdout_mode = platform::StdioMode::Pipe;
  options.stderr_mode = stderr_mode;
  auto child = platform::ChildProcess::spawn(options);
  if (!child) return fail(child.error().to_error().context("starting " + program));
  return std::move(*child);
}

// Waits until a window manager has announced itself on the root window.
Status wait_for_window_manager(const std::string& display_name, platform::ChildProcess& window_manager) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return failf(ErrorCode::Unavailable, "cannot open display {}", display_name);
  Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False);
  auto has_property = [&](Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    int rc = XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1, False, AnyPropertyType,
                                &type, &format, &count, &after, &data);
    if (data != nullptr) XFree(data);
    return rc == Success && type != None;
  };
  Clock::time_point deadline = Clock::now() + kStartTimeout;
  Status result = failf(ErrorCode::Timeout, "the window manager did not start on {}", display_name);
  while (Clock::now() < deadline) {
    if (has_property(check) && has_property(client_list)) {
      result = {};
      break;
    }
    auto ended = window_manager.try_wait();
    if (ended && *ended) {
      result = fail(ErrorCode::Unavailable, "the window manager ended at its start");
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  XCloseDisplay(display);
  return result;
}

}  // namespace

LineQueue::LineQueue(platform::PipeReader reader)
    : reader_([this, r = std::move(reader)](std::stop_token stop) mutable {
        std::string line;
        while (true) {
          auto got = r.read_line(line, stop);
          if (!got || !*got) break;
          std::lock_guard lock(mutex_);
          lines_.push_back(line);
          all_.push_back(line);
          changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
      }) {}

LineQueue::~LineQueue() {
  reader_.request_stop();
  if (reader_.joinable()) reader_.join();
}

std::optional<std::string> LineQueue::wait_for(const std::function<bool(std::string_view)>& match,
                                               std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  while (true) {
    while (!lines_.empty()) {
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      if (match(line)) return line;
    }
    if (ended_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && lines_.empty()) return std::nullopt;
  }
}

std::optional<std::string> LineQueue::wait_for_prefix(std::string_view prefix,
                                                      std::chrono::milliseconds timeout) {
  return wait_for([prefix](std::string_view line) { return line.starts_with(prefix); }, timeout);
}

std::string LineQueue::transcript() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& line : all_) out += line + "\n";
  return out;
}

std::string gtk_fixture_path() { return JUVO_GTK_FIXTURE_PATH; }

bool DesktopSession::xvfb_installed() { return platform::find_program("Xvfb").has_value(); }

Result<std::unique_ptr<DesktopSession>> DesktopSession::start(const DesktopSessionOptions& options) {
  std::unique_ptr<DesktopSession> session(new DesktopSession());
  JUVO_TRY(session->start_all(options));
  return session;
}

Status DesktopSession::start_all(const DesktopSessionOptions& options) {
  for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
    saved_env_[name] = platform::env::get(name);

  JUVO_ASSIGN_OR_RETURN(auto xvfb, spawn_child("Xvfb",
                                               {"-displayfd", "1", "-screen", "0",
                                                fmt::format("{}x{}x24", options.width, options.height),
                                                "-nolisten", "tcp", "-noreset"},
                                               platform::StdioMode::Null, platform::StdioMode::Null));
  xvfb_.emplace(std::move(xvfb));
  {
    LineQueue xvfb_out(*xvfb_->take_stdout());
    std::optional<std::string> number =
        xvfb_out.wait_for([](std::string_view) { return true; }, kStartTimeout);
    if (!number || number->empty()) return fail(ErrorCode::Unavailable, "Xvfb did not report its display");
    display_ = ":" + *number;
  }
  platform::env::set("DISPLAY", display_);

  if (options.dbus) {
    JUVO_ASSIGN_OR_RETURN(auto dbus,
                          spawn_child("dbus-daemon", {"--session", "--nofork", "--print-address=1"},
                                      platform::StdioMode::Null, platform::StdioMode::Null));
    dbus_.emplace(std::move(dbus));
    LineQueue dbus_out(*dbus_->take_stdout());
    std::optional<std::string> address =
        dbus_out.wait_for([](std::string_view) { return true; }, kStartTimeout);
    if (!address || address->empty())
      return fail(ErrorCode::Unavailable, "dbus-daemon did not report its address");
    platform::env::set("DBUS_SESSION_BUS_ADDRESS", *address);
  }

  if (options.window_manager) {
    JUVO_ASSIGN_OR_RETURN(auto wm, spawn_child("openbox", {"--sm-disable"}, platform::StdioMode::Null,
                                               platform::StdioMode::Null));
    window_manager_.emplace(std::move(wm));
    JUVO_TRY(wait_for_window_manager(display_, *window_manager_));
  }

  if (options.fixture) {
    JUVO_ASSIGN_OR_RETURN(auto fixture, spawn_child(gtk_fixture_path(), options.fixture_args,
                                                    platform::StdioMode::Pipe, platform::StdioMode::Inherit));
    fixture_.emplace(std::move(fixture));
    fixture_input_ = fixture_->take_stdin();
    fixture_lines_ = std::make_unique<LineQueue>(*fixture_->take_stdout());
    if (!fixture_lines_->wait_for_prefix("ready", kStartTimeout)) {
      return fail(ErrorCode::Unavailable,
                  "the GTK fixture did not show its window: " + fixture_lines_->transcript());
    }
  }
  return {};
}

DesktopSession::~DesktopSession() {
  if (plain_display_ != nullptr) XCloseDisplay(static_cast<Display*>(plain_display_));
  fixture_input_.reset();
  for (auto* child : {&fixture_, &window_manager_, &dbus_, &xvfb_}) {
    if (*child) (void)(*child)->kill_tree();
    child->reset();
  }
  fixture_lines_.reset();
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      platform::env::set(name, *value);
    } else {
      platform::env::unset(name);
    }
  }
}

Status DesktopSession::send_to_fixture(std::string_view command_line) {
  if (!fixture_input_) return fail(ErrorCode::Unavailable, "no fixture");
  return fixture_input_->write_all(std::string(command_line) + "\n");
}

bool DesktopSession::wait_fixture_exit(std::chrono::milliseconds timeout) {
  if (!fixture_) return true;
  auto waited = fixture_->wait(Clock::now() + timeout);
  return waited && waited->kind == platform::WaitResult::Kind::Exited;
}

std::optional<DesktopSession::Box> DesktopSession::fixture_widget(std::string_view name) {
  if (!send_to_fixture(fmt::format("where {}", name))) return std::nullopt;
  std::string prefix = fmt::format("where {} ", name);
  std::optional<std::string> line = fixture_lines_->wait_for_prefix(prefix, 30s);
  if (!line) return std::nullopt;
  Box box;
  std::istringstream in(line->substr(prefix.size()));
  if (!(in >> box.x >> box.y >> box.width >> box.height)) return std::nullopt;
  return box;
}

Status DesktopSession::set_output_primary() {
  Display* display = XOpenDisplay(display_.c_str());
  if (display == nullptr) return failf(ErrorCode::Unavailable, "cannot open display {}", display_);
  XRRScreenResources* resources = XRRGetScreenResources(display, DefaultRootWindow(display));
  bool done = false;
  if (resources != nullptr && resources->noutput > 0) {
    XRRSetOutputPrimary(display, DefaultRootWindow(display), resources->outputs[0]);
    done = true;
  }
  if (resources != nullptr) XRRFreeScreenResources(resources);
  XSync(display, False);
  XCloseDisplay(display);
  if (!done) return fail(ErrorCode::NotFound, "the server has no output");
  return {};
}

Result<DesktopSession::PlainWindow> DesktopSession::create_plain_window(
    const std::string& title, const std::vector<PlainChild>& children) {
  if (plain_display_ == nullptr) plain_display_ = XOpenDisplay(display_.c_str());
  auto* display = static_cast<Display*>(plain_display_);
  if (display == nullptr) return fail(ErrorCode::Unavailable, "cannot open display " + display_);
  PlainWindow out;
  Window top = XCreateSimpleWindow(display, DefaultRootWindow(display), 50, 50, 400, 300, 0, 0, 0xffffff);
  XStoreName(display, top, title.c_str());
  std::string res_name = "plain";
  std::string res_class = "PlainWindow";
  XClassHint hint{res_name.data(), res_class.data()};
  XSetClassHint(display, top, &hint);
  out.window = top;
  for (const PlainChild& c : children) {
    Window child = XCreateSimpleWindow(display, top, c.x, c.y, static_cast<unsigned>(c.width),
                                       static_cast<unsigned>(c.height), 0, 0, 0xcccccc);
    XStoreName(display, child, c.name.c_str());
    std::string child_name = c.class_name;
    std::string child_class = c.class_name;
    XClassHint child_hint{child_name.data(), child_class.data()};
    XSetClassHint(display, child, &child_hint);
    XMapWindow(display, child);
    out.children.push_back(child);
  }
  XMapWindow(display, top);
  XSync(display, False);
  return out;
}

Status DesktopSession::add_monitor(const std::string& name, int x, int y, int width, int height) {
  Display* display = XOpenDisplay(display_.c_str());
  if (display == nullptr) return failf(ErrorCode::Unavailable, "cannot open display {}", display_);
  XRRMonitorInfo* monitor = XRRAllocateMonitor(display, 0);
  monitor->name = XInternAtom(display, name.c_str(), False);
  monitor->primary = False;
  monitor->automatic = False;
  monitor->x = x;
  monitor->y = y;
  monitor->width = width;
  monitor->height = height;
  monitor->mwidth = width / 4;
  monitor->mheight = height / 4;
  XRRSetMonitor(display, DefaultRootWindow(display), monitor);
  XRRFreeMonitors(monitor);
  XSync(display, False);
  XCloseDisplay(display);
  return {};
}

Status DesktopSession::turn_wheel_notch(bool down) {
  Display* display = XOpenDisplay(display_.c_str());
  if (display == nullptr) return failf(ErrorCode::Unavailable, "cannot open display {}", display_);
  const unsigned button = down ? 5 : 4;
  XTestFakeButtonEvent(display, button, True, CurrentTime);
  XTestFakeButtonEvent(display, button, False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return {};
}

void DesktopSession::kill_x_server() {
  if (!xvfb_) return;
  (void)xvfb_->kill_tree();
  (void)xvfb_->wait(Clock::now() + 10s);
}

Result<platform::ChildProcess> DesktopSession::spawn(const std::string& program,
                                                     const std::vector<std::string>& args) {
  return spawn_child(program, args, platform::StdioMode::Null, platform::StdioMode::Inherit);
}

}  // namespace torvik::testing
