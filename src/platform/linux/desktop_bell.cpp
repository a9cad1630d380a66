#include "platform/desktop_bell.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <optional>
#include <string>

#include "platform/environment.h"
#include "platform/linux/x11_connection.h"

namespace torvik::platform {
namespace {

void on_lost(Display* /*display*/, void* lost) { *static_cast<bool*>(lost) = true; }

}  // namespace

void ring_desktop_bell() {
  const std::optional<std::string> name = env::get_non_empty("DISPLAY");
  if (!name) return;
  x11::prepare_xlib();
  Display* display = XOpenDisplay(name->c_str());
  if (display == nullptr) return;
  // A server lost meanwhile leaves the connection unclosed: closing it then
  // can wait for ever inside Xlib.
  bool lost = false;
  XSetIOErrorExitHandler(display, &on_lost, &lost);
  XkbBell(display, None, 0, None);
  XSync(display, False);
  if (!lost) XCloseDisplay(display);
}

}  // namespace torvik::platform
