// The window app's entry: runs the GTK/WebKitGTK shell on the main thread.
// Linked only into juvo-desktop.

#include <cstdio>
#include <cstdlib>

#include "config/paths.h"
#include "desktop_app/dispatcher.h"
#include "desktop_app/gui_app.h"
#include "desktop_app/windows.h"
#include "global_state/abort_flags.h"
#include "platform/process.h"
#include "uia/element_finder.h"
#include "utils/log.h"

namespace torvik::desktop_app {

namespace {

// Leaves at once: running agent tasks are neither stopped nor awaited, and
// nothing of the shell is torn down under them (the scheduled runs were cut
// short and recorded before).
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  log::flush();
  platform::end_children_now();
  std::_Exit(code);
}

// The icon file for the windows and the tray, written from the asset table
// into the base folder; "" when that fails (logged).
std::string icon_file(platform::AssetTable assets) {
  auto base = config::base_dir();
  if (!base) {
    log::warn(kLogTarget, "无法获取默认图标: {}", base.error().message());
    return {};
  }
  auto written = platform::write_icon_file(assets, kIconAsset, *base / "icons");
  if (!written) {
    log::warn(kLogTarget, "{}: {}",
              written.error().contexts().empty() ? "" : written.error().contexts().back(),
              written.error().message());
    return {};
  }
  return written->string();
}

}  // namespace

Status run_gui_app(const console::Cli& cli, config::Config config, bool floating_only) {
  global_state::set_gui_mode();
  std::optional<std::string> question = floating_only ? cli.question : std::nullopt;
  auto state = std::make_shared<AppStateInner>();

  platform::ShellOptions options;
  options.assets = gui_assets();
  options.icon_path = icon_file(options.assets);
  const std::string icon = options.icon_path;

  // The app object needs the shell, which exists only inside the run; it
  // is made in the setup and lives until the process ends.
  std::shared_ptr<GuiApp> gui;
  InitInputs inputs;
  inputs.cli = cli;
  inputs.config = std::move(config);
  inputs.question = std::move(question);
  inputs.floating_only = floating_only;
  inputs.build = console::build_app;
  options.setup = [&](platform::WindowShell& shell) -> Status {
    gui = std::make_shared<GuiApp>(shell, state, floating_only);
    gui->end_process = [](int code) { end_process(code); };
    shell.set_commands(command_specs(*gui));
    const auto [width, height] = uia::get_screen_size();
    std::optional<std::pair<int, int>> screen;
    if (width > 0 && height > 0) screen = std::pair<int, int>(width, height);
    return setup_gui_app(gui, std::move(inputs), icon, screen);
  };

  auto ran = platform::run_window_shell(std::move(options));
  if (!ran) {
    log::error(kLogTarget, "运行窗口应用失败: {}", ran.error().message());
    return fail(std::move(ran.error()).context("运行窗口应用失败"));
  }
  // However the shell's loop ended, a scheduled run still going on is cut
  // short and recorded before the process ends.
  if (auto agent = state->app()) console::cut_scheduled_runs(*agent);
  end_process(*ran);
}

}  // namespace torvik::desktop_app
