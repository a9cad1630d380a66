#pragma once

// Screenshots of the window app's windows for the display tests of its
// pages: PNG files in the tests' output folder, to be looked at.

#include <string>

#include "platform/window_system.h"

namespace torvik::testing {

// Writes a PNG of the window's rectangle on the screen to `name` in the
// output folder, once the window has painted it (a fresh window is black
// until its first frames). Fails the test when it cannot.
void screenshot(platform::WindowHandle window, const std::string& name);

}  // namespace torvik::testing
