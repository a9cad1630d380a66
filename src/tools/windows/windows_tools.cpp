#include "tools/windows/windows_tools.h"

#include "tools/windows/windows_click.h"
#include "tools/windows/windows_clipboard.h"
#include "tools/windows/windows_drag.h"
#include "tools/windows/windows_explorer.h"
#include "tools/windows/windows_key.h"
#include "tools/windows/windows_launch.h"
#include "tools/windows/windows_scrape.h"
#include "tools/windows/windows_scroll.h"
#include "tools/windows/windows_state.h"
#include "tools/windows/windows_type.h"
#include "tools/windows/windows_wait.h"
#include "tools/windows/windows_window_manager.h"

namespace torvik::tools::windows {
namespace {

template <class T>
Result<std::shared_ptr<Tool>> as_tool(Result<std::shared_ptr<T>> made) {
  if (!made) return std::unexpected(made.error());
  return std::shared_ptr<Tool>(std::move(*made));
}

template <class T>
Result<std::shared_ptr<Tool>> as_tool(std::shared_ptr<T> made) {
  return std::shared_ptr<Tool>(std::move(made));
}

}  // namespace

std::vector<WindowsToolConstructor> registered_windows_tools(const std::filesystem::path& working_dir) {
  const std::string dir = working_dir.string();
  return {
      {"windows-scrape", [dir] { return as_tool(create_windows_scrape_tool(dir)); }},
      {"windows-clipboard", [] { return as_tool(create_windows_clipboard_tool()); }},
      {"windows-state", [] { return as_tool(create_windows_state_tool()); }},
      {"windows-wait", [] { return as_tool(std::make_shared<WindowsWaitTool>()); }},
      {"windows-launch", [] { return as_tool(create_windows_launch_tool()); }},
      {"windows-window-manager", [] { return as_tool(create_windows_window_manager_tool()); }},
      {"windows-explorer", [] { return as_tool(std::make_shared<WindowsExplorerTool>()); }},
      {"windows-key", [] { return as_tool(create_windows_key_tool()); }},
      {"windows-type", [] { return as_tool(create_windows_type_tool()); }},
      {"windows-drag", [] { return as_tool(create_windows_drag_tool()); }},
      {"windows-scroll", [] { return as_tool(create_windows_scroll_tool()); }},
      {"windows-click", [] { return as_tool(create_windows_click_tool()); }},
  };
}

std::optional<Result<std::shared_ptr<Tool>>> create_worker_windows_tool(
    std::string_view name, const std::filesystem::path& working_dir) {
  if (name == "windows-state") return std::nullopt;
  for (auto& constructor : registered_windows_tools(working_dir)) {
    if (constructor.name == name) return constructor.create();
  }
  return std::nullopt;
}

}  // namespace torvik::tools::windows
