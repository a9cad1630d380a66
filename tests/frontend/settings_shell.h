#pragma once

// The real `juvo --gui` in a desktop session, under a temporary HOME, driven
// through the window shell's test hook: what the settings view's display
// test and its benchmark share. The program runs in the Asia/Shanghai zone
// (eight hours east of universal time, no summer time).

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "console/juvo_process.h"
#include "support/desktop_session.h"
#include "support/window_shell_probe_client.h"
#include "utils/result.h"

namespace torvik::testing {

// Writes a config.toml naming a chat service that is never called.
void write_gui_config(const JuvoHome& juvo);

// Starts `juvo --gui` in `session` with the hook socket in `juvo`'s HOME
// and TZ=Asia/Shanghai, and waits until the main page shows its sidebar and
// holds the page helpers (window.settingsProbe).
Result<std::unique_ptr<ShellProbe>> start_gui(DesktopSession& session, const JuvoHome& juvo);

// Runs `script` in the main page; its value, or the hook's error as an
// object {"error": ...}.
nlohmann::json page(ShellProbe& probe, std::string_view script);

// Opens "设置" and waits until every card of the view is filled; the time it
// took in milliseconds as the page measured it, or a negative number when
// the view did not fill.
double open_settings(ShellProbe& probe);

}  // namespace torvik::testing
