#pragma once

// windows-window-manager: the model's tool for top-level windows: finding a
// window by handle or title, bringing it to the front, changing its show
// state, moving and resizing it, listing all windows, closing it, and tiling
// or arranging several. Every action that changes a window asks the window
// policy first (minimising is allowed for every window); the screen is the
// primary monitor's rectangle, read when the tool is built.
//
// Calls may overlap; the tool holds no state besides its construction-time
// fields.

#include <memory>
#include <string>

#include "tools/tool.h"
#include "tools/windows/window_arrangement.h"
#include "tools/windows/window_policy.h"

namespace torvik::tools::windows {

class WindowsWindowManagerTool final : public Tool {
 public:
  explicit WindowsWindowManagerTool(ArrangementContext context);

  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;
  std::string name() const override { return "windows-window-manager"; }
  std::string description() const override;
  json::Json parameters() const override;

  const ArrangementContext& context() const { return context_; }

 private:
  ArrangementContext context_;
};

// The tool under `policy` over the primary monitor (1920 x 1080 at the
// origin when there is none).
std::shared_ptr<WindowsWindowManagerTool> create_windows_window_manager_tool(
    WindowPolicy policy = WindowPolicy::from_config());

}  // namespace torvik::tools::windows
