#pragma once

// One Xlib connection shared by the calls of one facility owner, and the
// process-wide Xlib set-up those connections rely on. Internal to the Linux
// platform layer.
//
// A connection is opened on first use from DISPLAY in the environment map and
// used only under its owner's mutex. X protocol errors (a window that
// vanished between two requests) are caught by a process-wide handler and
// handed to the ErrorTrap of the calling thread, never ending the process. A
// lost X server marks the connection dead: from then on every call sees no
// display, and the next use after that tries to open a new connection.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

// Xlib names its int return type Status, which would hide ours.
#undef Status

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::platform::x11 {

// XInitThreads and the process-wide error handlers, once, before the first
// connection of any owner.
void prepare_xlib();

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The owner's mutex; hold it across every use of display().
  std::mutex& mutex() { return mutex_; }

  // The open display, opening it (or a new one after a lost server) when
  // needed; nullptr when there is no DISPLAY or no server answers. Caller
  // holds mutex().
  Display* display();

  // True once the server of the current connection was lost. Callers test it
  // after a request to tell a lost server from an empty answer.
  bool lost() const { return lost_.load(); }

  // The atom of `name`, created when missing.
  Atom atom(const char* name);

 private:
  static void on_io_error_exit(Display* display, void* self);

  std::mutex mutex_;
  Display* display_ = nullptr;
  std::atomic<bool> lost_{false};
};

// Catches the X protocol errors of the calling thread's requests on one
// display while it lives. Only one trap per thread at a time.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits for the server to answer every request sent so far and returns the
  // text of the first error they caused, if any ("BadWindow (invalid Window
  // parameter)").
  std::optional<std::string> sync();
  // The first error seen so far, without a round trip.
  std::optional<std::string> first_error() const;

  // Called by the process-wide handler.
  static bool record(Display* display, const XErrorEvent& event);

 private:
  Display* display_;
  ErrorTrap* previous_;
  int error_code_ = 0;
};

// Latin-1 text (STRING properties and selections) as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

// Property readers; nullopt when the property is missing, of another type or
// the window is gone.
std::optional<std::vector<unsigned long>> get_cardinals(Display* display, Window window, Atom property,
                                                        Atom type);
std::optional<std::string> get_bytes(Display* display, Window window, Atom property, Atom type);

// The top-level window at root point (x, y): the client window (the one
// carrying WM_STATE, `wm_state`) of the frame there, or an override-redirect
// window (an open menu, a popup) of its own; the root window where there is
// none.
Window window_at_point(Display* display, Atom wm_state, int x, int y);

}  // namespace torvik::platform::x11
