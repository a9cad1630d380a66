#include "tools/windows/windows_tools.h"

#include <utility>

#include "platform/input.h"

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

// A tool that works only through the display: when no display can be
// reached, a call answers so instead of reporting what it would have done.
class DisplayRequiredTool final : public Tool {
 public:
  explicit DisplayRequiredTool(std::shared_ptr<Tool> tool) : tool_(std::move(tool)) {}

  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override {
    if (auto reached = platform::input_device().cursor_position();
        !reached && reached.error().is(ErrorCode::Unavailable)) {
      return failf(ErrorCode::Unavailable, "无法连接到显示器 ({})，{} 未执行任何操作",
                   reached.error().message(), tool_->name());
    }
    return tool_->execute(params, context);
  }
  std::string name() const override { return tool_->name(); }
  std::string description() const override { return tool_->description(); }
  json::Json parameters() const override { return tool_->parameters(); }
  std::optional<std::string> confirmation_prompt(const json::Json& params) const override {
    return tool_->confirmation_prompt(params);
  }
  Status validate_params(const json::Json& params) const override { return tool_->validate_params(params); }

 private:
  std::shared_ptr<Tool> tool_;
};

template <class T>
Result<std::shared_ptr<Tool>> on_display(T made) {
  JUVO_ASSIGN_OR_RETURN(std::shared_ptr<Tool> tool, as_tool(std::move(made)));
  return std::shared_ptr<Tool>(std::make_shared<DisplayRequiredTool>(std::move(tool)));
}

// What a desktop tool answers inside a sandbox worker, which has no display
// and must not get one.
class DesktopInSandboxTool final : public Tool {
 public:
  explicit DesktopInSandboxTool(std::string name) : name_(std::move(name)) {}

  Result<ToolResult> execute(const json::Json& /*params*/,
                             const ToolCallContext& /*context*/) const override {
    return failf(ErrorCode::Unavailable, "{}，{} 未执行任何操作", kDesktopToolsInSandboxText, name_);
  }
  std::string name() const override { return name_; }
  std::string description() const override { return std::string(kDesktopToolsInSandboxText); }
  json::Json parameters() const override {
    return json::Json{{"type", "object"}, {"properties", json::Json::object()}};
  }

 private:
  std::string name_;
};

}  // namespace

std::vector<WindowsToolConstructor> registered_windows_tools(const std::filesystem::path& working_dir) {
  const std::string dir = working_dir.string();
  return {
      {"windows-scrape", [dir] { return on_display(create_windows_scrape_tool(dir)); }},
      {"windows-clipboard", [] { return on_display(create_windows_clipboard_tool()); }},
      {"windows-state", [] { return as_tool(create_windows_state_tool()); }},
      {"windows-wait", [] { return as_tool(std::make_shared<WindowsWaitTool>()); }},
      {"windows-launch", [] { return as_tool(create_windows_launch_tool()); }},
      {"windows-window-manager", [] { return on_display(create_windows_window_manager_tool()); }},
      {"windows-explorer", [] { return as_tool(std::make_shared<WindowsExplorerTool>()); }},
      {"windows-key", [] { return on_display(create_windows_key_tool()); }},
      {"windows-type", [] { return on_display(create_windows_type_tool()); }},
      {"windows-drag", [] { return on_display(create_windows_drag_tool()); }},
      {"windows-scroll", [] { return on_display(create_windows_scroll_tool()); }},
      {"windows-click", [] { return on_display(create_windows_click_tool()); }},
  };
}

std::optional<Result<std::shared_ptr<Tool>>> create_worker_windows_tool(
    std::string_view name, const std::filesystem::path& working_dir) {
  if (name == "windows-state") return std::nullopt;
  for (auto& constructor : registered_windows_tools(working_dir)) {
    if (constructor.name == name) {
      return Result<std::shared_ptr<Tool>>(std::make_shared<DesktopInSandboxTool>(std::string(name)));
    }
  }
  return std::nullopt;
}

}  // namespace torvik::tools::windows
