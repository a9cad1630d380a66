#include "platform/linux/x11_connection.h"

#include "platform/environment.h"
#include "utils/text.h"

namespace torvik::platform::x11 {
namespace {

thread_local ErrorTrap* t_trap = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  // Errors outside a trap belong to requests whose answer nobody waits for
  // (an event sent to a window that has gone); they are dropped rather than
  // ending the process as Xlib's default handler would.
  (void)ErrorTrap::record(display, *event);
  return 0;
}

int on_io_error(Display* /*display*/) {
  // The per-connection exit handler marks the connection lost; returning
  // here keeps Xlib from printing and exiting.
  return 0;
}

}  // namespace

void prepare_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
  });
}

// The connection is left open: the owners live until the process ends, and
// closing a connection whose server has just gone can wait for ever inside
// Xlib.
Connection::~Connection() = default;

void Connection::on_io_error_exit(Display* /*display*/, void* self) {
  static_cast<Connection*>(self)->lost_.store(true);
}

Display* Connection::display() {
  if (display_ != nullptr && !lost_.load()) return display_;
  // A lost connection is dropped without XCloseDisplay, which can wait for
  // ever on a connection whose server has gone; its memory and descriptor
  // stay with the process.
  display_ = nullptr;
  std::optional<std::string> name = env::get_non_empty("DISPLAY");
  if (!name) return nullptr;
  prepare_xlib();
  Display* display = XOpenDisplay(name->c_str());
  if (display == nullptr) return nullptr;
  XSetIOErrorExitHandler(display, &Connection::on_io_error_exit, this);
  lost_.store(false);
  display_ = display;
  return display_;
}

Atom Connection::atom(const char* name) {
  Display* display = this->display();
  if (display == nullptr) return None;
  return XInternAtom(display, name, False);
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), previous_(t_trap) { t_trap = this; }

ErrorTrap::~ErrorTrap() { t_trap = previous_; }

bool ErrorTrap::record(Display* display, const XErrorEvent& event) {
  for (ErrorTrap* trap = t_trap; trap != nullptr; trap = trap->previous_) {
    if (trap->display_ != display) continue;
    if (trap->error_code_ == 0) trap->error_code_ = event.error_code;
    return true;
  }
  return false;
}

std::optional<std::string> ErrorTrap::first_error() const {
  if (error_code_ == 0) return std::nullopt;
  char text[256] = {};
  XGetErrorText(display_, error_code_, text, sizeof text);
  return std::string(text);
}

std::optional<std::string> ErrorTrap::sync() {
  XSync(display_, False);
  return first_error();
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) text::append_utf8(c, out);
  return out;
}

std::optional<std::vector<unsigned long>> get_cardinals(Display* display, Window window, Atom property,
                                                        Atom type) {
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap(display);
  int rc = XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual_type, &format,
                              &count, &after, &data);
  std::optional<std::vector<unsigned long>> out;
  if (rc == Success && data != nullptr && format == 32 && (type == AnyPropertyType || actual_type == type)) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    out.emplace(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

std::optional<std::string> get_bytes(Display* display, Window window, Atom property, Atom type) {
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap(display);
  int rc = XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual_type, &format,
                              &count, &after, &data);
  std::optional<std::string> out;
  if (rc == Success && data != nullptr && format == 8 && (type == AnyPropertyType || actual_type == type)) {
    out.emplace(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

namespace {

// The first window carrying WM_STATE among `w`'s descendants.
std::optional<Window> client_below(Display* d, Window w, Atom wm_state, int depth) {
  if (depth > 8) return std::nullopt;
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return std::nullopt;
  std::vector<Window> list(children, children + count);
  if (children != nullptr) XFree(children);
  for (Window child : list) {
    if (get_cardinals(d, child, wm_state, wm_state)) return child;
  }
  for (Window child : list) {
    if (auto found = client_below(d, child, wm_state, depth + 1)) return found;
  }
  return std::nullopt;
}

}  // namespace

Window window_at_point(Display* d, Atom wm_state, int x, int y) {
  Window root = DefaultRootWindow(d);
  ErrorTrap trap(d);
  Window current = root;
  Window top = None;  // the top-level window (the frame) under the point
  for (int depth = 0; depth < 64; ++depth) {
    int cx = 0;
    int cy = 0;
    Window child = None;
    if (!XTranslateCoordinates(d, root, current, x, y, &cx, &cy, &child) || child == None) break;
    if (top == None) top = child;
    if (get_cardinals(d, child, wm_state, wm_state)) return child;
    current = child;
  }
  // A point on the frame's decorations: the client inside that frame.
  if (top != None) {
    if (std::optional<Window> client = client_below(d, top, wm_state, 0)) return *client;
    // A window the window manager does not manage (an open menu, a popup)
    // is a top-level window of its own program.
    XWindowAttributes attributes;
    if (XGetWindowAttributes(d, top, &attributes) && attributes.override_redirect) return top;
  }
  return root;
}

}  // namespace torvik::platform::x11
