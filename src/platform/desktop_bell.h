#pragma once

// The desktop's alert sound. Linux: the X keyboard bell (XkbBell) on a
// short-lived connection to DISPLAY from the environment map; desktops that
// handle the bell play their alert sound. Nothing happens without a display.

namespace torvik::platform {

void ring_desktop_bell();

}  // namespace torvik::platform
