#include <thread>

#include "config/loader.h"
#include "config/paths.h"
#include "console/interactive_console.h"
#include "desktop_app/dispatcher.h"
#include "desktop_app/gui_app.h"
#include "desktop_app/renderers.h"
#include "desktop_app/windows.h"
#include "display/console_lines.h"
#include "display/registry.h"
#include "uia/screen_capture.h"
#include "utils/log.h"

// The generated asset table (juvo_embed_assets).
torvik::platform::AssetTable gui_asset_table();

namespace torvik::desktop_app {

platform::AssetTable gui_assets() { return gui_asset_table(); }

Status setup_gui_app(const std::shared_ptr<GuiApp>& app, InitInputs inputs, const std::string& icon_path,
                     std::optional<std::pair<int, int>> screen) {
  GuiApp& gui = *app;
  platform::WindowShell& shell = gui.shell;
  (void)set_gui_app_handle(&shell);
  platform::set_floating_click_through_handler([](bool on) {
    platform::WindowShell* handle = gui_app_handle();
    return handle != nullptr && handle->set_click_through(kFloatingWindow, on);
  });

  if (gui.floating_only) {
    display::set_display_renderer(std::make_shared<TeeRenderer>(shell));
  } else {
    display::set_display_renderer(std::make_shared<GuiRenderer>(shell));
    if (auto settings = config::load_gui_config()) {
      const std::int32_t index = settings->target_monitor_index;
      uia::set_target_monitor_index(index > 0 ? std::optional<std::int32_t>(index) : std::nullopt);
    }
  }

  const FloatingPosition position = floating_window_position(screen);

  if (!gui.floating_only) {
    if (auto created = shell.create_window(main_window_options()); !created) {
      log::error(kLogTarget, "❌ 创建主窗口失败: {}", created.error().message());
      return created;
    }
    shell.on_close_requested(kMainWindow, [&gui] { on_main_window_close_requested(gui); });
    if (icon_path.empty()) return fail(ErrorCode::NotFound, "无法获取默认图标");
    JUVO_TRY(shell.create_tray(tray_options(gui, icon_path)));
  }

  if (auto created = shell.create_window(floating_window_options(position, gui.floating_only)); created) {
    exclude_floating_from_capture(shell, true);
    if (gui.floating_only) log::info(kLogTarget, "✅ 浮窗窗口创建成功");
  } else if (gui.floating_only) {
    log::error(kLogTarget, "❌ 创建浮窗窗口失败: {}", created.error().message());
    return created;
  } else {
    log::error(kLogTarget, "⚠️ 创建浮窗窗口失败，将继续运行主窗口: {}",
               created.error().message());
  }

  std::thread([app, inputs = std::move(inputs)]() mutable {
    std::function<void()> finished = std::move(inputs.on_finished);
    init_gui_core(*app, std::move(inputs));
    if (finished) finished();
  }).detach();
  log::info(kLogTarget, "GUI 应用初始化完成");
  return {};
}

void init_gui_core(GuiApp& gui, InitInputs inputs) {
  if (inputs.floating_only) {
    std::this_thread::sleep_for(inputs.mode_delay);
    gui.shell.emit("floating:mode", {{"mode", "cli"}});
  }
  auto built = inputs.build ? inputs.build(inputs.cli, inputs.config)
                            : Result<std::shared_ptr<console::AgentApp>>(
                                  fail(ErrorCode::Unavailable, "no application builder"));
  if (!built) {
    const std::string message = std::string(kInitErrorPrefix) + built.error().message();
    (void)gui.state->set_init_error(message);
    log::error(kLogTarget, "{}", message);
    if (inputs.floating_only) {
      display::display_print_line("❌ " + message);
      request_gui_exit(gui, 1);
    } else {
      gui.shell.emit("agent:init_error", {{"error", message}});
    }
    return;
  }
  (void)gui.state->set_app(std::move(*built));
  if (!inputs.floating_only) {
    log::info(kLogTarget, "✅ GUI 应用核心初始化完成");
    return;
  }
  log::info(kLogTarget, "✅ 浮窗模式核心初始化完成");
  auto executor = gui.state->executor();
  if (inputs.question) {
    log::info(kLogTarget, "❓ 浮窗模式 - 单问题: {}", *inputs.question);
    auto answer = executor->run_task(*inputs.question);
    if (answer) {
      display::display_print_line("");
      request_gui_exit(gui, 0);
    } else {
      log::error(kLogTarget, "任务执行失败: {}", answer.error().message());
      display::display_print_line("❌ 任务执行失败: " + answer.error().message());
      request_gui_exit(gui, 1);
    }
    return;
  }
  log::info(kLogTarget, "🔄 浮窗模式 - 交互循环");
  const display::InteractiveConsoleSettings settings =
      display::interactive_console_settings(config::user_base_dir());
  if (auto ended = console::run_enhanced_interactive(settings, executor); !ended) {
    log::error(kLogTarget, "交互循环退出: {}", ended.error().message());
  }
  request_gui_exit(gui, 0);
}

}  // namespace torvik::desktop_app
