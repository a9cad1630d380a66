#include "desktop_app/windows.h"

#include "config/loader.h"
#include "platform/window_helpers.h"
#include "utils/log.h"

namespace torvik::desktop_app {

FloatingPosition floating_window_position(std::optional<std::pair<int, int>> screen) {
  if (!screen || screen->first <= 0 || screen->second <= 0) return {100, 100};
  const auto [width, height] = *screen;
  if (width > 650) {
    return {static_cast<int>((width - 400) * 0.8), static_cast<int>(height * 0.1)};
  }
  return {100, static_cast<int>(height * 0.2)};
}

platform::WindowOptions main_window_options() {
  platform::WindowOptions o;
  o.label = std::string(kMainWindow);
  o.title = std::string(kWindowTitle);
  o.page = "/index.html";
  o.width = 1280;
  o.height = 720;
  o.deletable = false;
  return o;
}

platform::WindowOptions floating_window_options(FloatingPosition position, bool visible) {
  platform::WindowOptions o;
  o.label = std::string(kFloatingWindow);
  o.title = std::string(kFloatingTitle);
  o.page = "/floating.html";
  o.width = 420;
  o.height = 120;
  o.x = position.x;
  o.y = position.y;
  o.visible = visible;
  o.decorated = false;
  o.transparent = true;
  o.always_on_top = true;
  o.resizable = false;
  o.skip_taskbar = true;
  return o;
}

platform::TrayOptions tray_options(GuiApp& gui, std::string icon_path) {
  platform::TrayOptions o;
  o.id = "main-tray";
  o.title = std::string(kWindowTitle);
  o.icon_path = std::move(icon_path);
  o.menu = {{"show", "显示窗口"}, {"quit", "退出"}};
  o.on_menu = [&gui](const std::string& id) { on_tray_menu_event(gui, id); };
  // The indicator gives no left clicks; its activation (middle click)
  // shows the window as a left click does elsewhere.
  o.activate_item = "show";
  return o;
}

void hide_to_tray(platform::WindowShell& shell) {
  if (shell.has_window(kMainWindow)) {
    (void)shell.set_skip_taskbar(kMainWindow, true);
    (void)shell.hide_window(kMainWindow);
  }
  if (shell.has_window(kFloatingWindow)) (void)shell.hide_window(kFloatingWindow);
}

void show_main_window(platform::WindowShell& shell) {
  if (!shell.has_window(kMainWindow)) return;
  (void)shell.set_skip_taskbar(kMainWindow, false);
  (void)shell.show_window(kMainWindow);
  (void)shell.focus_window(kMainWindow);
}

void exit_gui_app(GuiApp& gui) {
  if (gui.shell.has_window(kFloatingWindow)) (void)gui.shell.destroy_window(kFloatingWindow);
  if (gui.shell.has_window(kMainWindow)) (void)gui.shell.destroy_window(kMainWindow);
  request_gui_exit(gui, 0);
}

void on_main_window_close_requested(GuiApp& gui) {
  if (!gui.close_enabled.load()) return;
  auto settings = config::load_gui_config();
  const config::CloseBehavior behavior = settings ? settings->close_behavior : config::CloseBehavior::Ask;
  switch (behavior) {
    case config::CloseBehavior::Ask:
      log::info(kLogTarget, "🔴 主窗口关闭请求，弹出确认对话框");
      gui.shell.emit("window:close_confirm", nullptr);
      return;
    case config::CloseBehavior::Minimize:
      log::info(kLogTarget, "🔴 主窗口关闭请求，隐藏到系统托盘");
      hide_to_tray(gui.shell);
      return;
    case config::CloseBehavior::Exit:
      log::info(kLogTarget, "🔴 主窗口关闭请求，退出应用");
      exit_gui_app(gui);
      return;
  }
}

void on_tray_icon_event(GuiApp& gui, const TrayIconEvent& event) {
  if (event.button != TrayButton::Left || !event.released || event.double_click) return;
  log::info(kLogTarget, "📱 托盘图标点击：显示窗口");
  show_main_window(gui.shell);
}

void on_tray_menu_event(GuiApp& gui, std::string_view id) {
  if (id == "show") {
    log::info(kLogTarget, "📱 托盘菜单：显示窗口");
    show_main_window(gui.shell);
  } else if (id == "quit") {
    log::info(kLogTarget, "🔴 托盘菜单：退出应用");
    exit_gui_app(gui);
  }
}

void exclude_floating_from_capture(platform::WindowShell& shell, bool at_creation) {
  auto handle = shell.native_handle(kFloatingWindow);
  if (!handle) {
    if (at_creation) log::warn(kLogTarget, "获取浮窗 HWND 失败: {}", handle.error().message());
    return;
  }
  if (auto excluded = platform::exclude_window_from_capture(*handle); !excluded) {
    log::warn(kLogTarget, "设置浮窗截图排除失败: {}", excluded.error().message());
  }
}

namespace commands {

CommandAnswer show_floating_window(CommandContext& ctx, const CommandArgs&) {
  platform::WindowShell& shell = ctx.gui.shell;
  if (!shell.has_window(kFloatingWindow)) return nullptr;
  exclude_floating_from_capture(shell, false);
  if (auto shown = shell.show_window(kFloatingWindow); !shown) return fail(std::move(shown.error()));
  if (auto focused = shell.focus_window(kFloatingWindow); !focused) return fail(std::move(focused.error()));
  return nullptr;
}

CommandAnswer hide_floating_window(CommandContext& ctx, const CommandArgs&) {
  platform::WindowShell& shell = ctx.gui.shell;
  if (!shell.has_window(kFloatingWindow)) return nullptr;
  if (auto hidden = shell.hide_window(kFloatingWindow); !hidden) return fail(std::move(hidden.error()));
  return nullptr;
}

}  // namespace commands

}  // namespace torvik::desktop_app
