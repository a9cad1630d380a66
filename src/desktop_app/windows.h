#pragma once

// The two windows and the tray of the window app: their attributes, where
// the floating window goes, what closing the main window does, the tray
// handlers, and the window operations other commands use (hide to the tray,
// show the main window, leave the app, show and hide the floating window).
// The handlers run on the shell's thread; the commands on its worker pool.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop_app/app_state.h"
#include "desktop_app/command_bodies.h"
#include "platform/window_shell.h"

namespace torvik::desktop_app {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kFloatingWindow = "floating";
inline constexpr std::string_view kWindowTitle = "Quelvo助手";
inline constexpr std::string_view kFloatingTitle = "Quelvo助手 - 浮窗";
// The URL path of the application icon in the asset table.
inline constexpr std::string_view kIconAsset = "/icons/icon.png";

struct FloatingPosition {
  int x = 100;
  int y = 100;
  bool operator==(const FloatingPosition&) const = default;
};

// From the primary screen's size in pixels (nullopt or an empty size: not
// known): wider than 650, ((W - 400) * 0.8, H * 0.1); otherwise (100,
// H * 0.2); unknown (100, 100).
FloatingPosition floating_window_position(std::optional<std::pair<int, int>> screen);

platform::WindowOptions main_window_options();
platform::WindowOptions floating_window_options(FloatingPosition position, bool visible);
// The tray item with its menu "显示窗口" (show) and "退出" (quit).
platform::TrayOptions tray_options(GuiApp& gui, std::string icon_path);

// Main window: off the taskbar, hidden; floating window: hidden. Missing
// windows are skipped and errors ignored.
void hide_to_tray(platform::WindowShell& shell);
// Main window: back on the taskbar, shown, focused.
void show_main_window(platform::WindowShell& shell);
// Destroys the floating, then the main window, and asks to exit with 0.
void exit_gui_app(GuiApp& gui);

// The close request of the main window: ignored until the page has enabled
// the close button; then by the saved close behaviour ("ask" when it cannot
// be read): ask the page (window:close_confirm), hide to the tray, or exit.
void on_main_window_close_requested(GuiApp& gui);

enum class TrayButton { Left, Right, Middle };
struct TrayIconEvent {
  TrayButton button = TrayButton::Left;
  bool released = true;  // false: the press
  bool double_click = false;
};
// A left click (at its release) shows the main window; all else is ignored.
void on_tray_icon_event(GuiApp& gui, const TrayIconEvent& event);
// "show" shows the main window, "quit" leaves the app; other ids are ignored.
void on_tray_menu_event(GuiApp& gui, std::string_view id);

// Keeps the floating window out of screen captures; a failure is logged.
void exclude_floating_from_capture(platform::WindowShell& shell, bool at_creation);

namespace commands {

CommandAnswer show_floating_window(CommandContext& ctx, const CommandArgs& args);
CommandAnswer hide_floating_window(CommandContext& ctx, const CommandArgs& args);

}  // namespace commands

}  // namespace torvik::desktop_app
