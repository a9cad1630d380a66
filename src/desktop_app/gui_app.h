#pragma once

// The window app's start: the entry the mode dispatch calls for --gui and
// --gui-floating, the setup that runs inside the shell before its event
// loop (renderer, windows, tray, the init task), and the init task that
// builds the agent application while the windows are on screen.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "console/app_builder.h"
#include "console/cli.h"
#include "desktop_app/app_state.h"
#include "platform/window_shell.h"
#include "utils/result.h"

namespace torvik::desktop_app {

// The compiled-in pages, scripts, style sheets and icon.
platform::AssetTable gui_assets();

// What the setup captures for the init task.
struct InitInputs {
  console::Cli cli;
  config::Config config;
  // The one-shot question (floating-only mode only).
  std::optional<std::string> question;
  bool floating_only = false;
  // Builds the agent application (build_app; tests put their own).
  std::function<Result<std::shared_ptr<console::AgentApp>>(const console::Cli&, const config::Config&)> build;
  // Waited before floating:mode is sent (floating-only mode).
  std::chrono::milliseconds mode_delay{500};
  // Called last by the init task, when its work is done.
  std::function<void()> on_finished;
};

// The setup, on the shell's thread: fills the shell handle, installs the
// renderer, creates the windows and the tray, and starts the init task on
// a thread of its own (detached). `icon_path` is the tray's icon file;
// `screen` the primary screen's size (nullopt: unknown).
Status setup_gui_app(const std::shared_ptr<GuiApp>& app, InitInputs inputs, const std::string& icon_path,
                     std::optional<std::pair<int, int>> screen);

// The init task (blocking; run on its own thread by the setup). `gui` must
// live until it returns.
void init_gui_core(GuiApp& gui, InitInputs inputs);

// The entry of both window modes: sets the GUI-mode flag, runs the shell on
// the calling (main) thread and ends the process inside it with the code
// that leaving it asked for. Returns only an error: no display, or a setup
// that failed.
Status run_gui_app(const console::Cli& cli, config::Config config, bool floating_only);

}  // namespace torvik::desktop_app
