#pragma once

// windows-launch: starts an installed application by name. The name is
// looked up in the inventory of desktop entries (cached for five minutes);
// applications the window policy forbids are refused; an application whose
// window is already open (its title or its process named like the
// application) is brought to the front instead of being started again;
// otherwise the entry's command starts on its own, in its own session,
// never ended by this process. When nothing can be started the answer lists
// the names that can.
//
// Calls may overlap; the inventory is shared behind a lock held only for a
// lookup or a scan.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "tools/tool.h"
#include "tools/windows/window_policy.h"
#include "uia/app_scanner.h"
#include "utils/result.h"

namespace torvik::tools::windows {

// The entry of `apps` named `name`: the key equal to the lower-cased name,
// else the first entry whose display name equals it ignoring case.
std::optional<uia::InstalledApp> find_installed_app(const uia::InstalledApps& apps, std::string_view name);

// The program and arguments of a desktop entry file: its Exec line with the
// field codes removed, behind "x-terminal-emulator -e" for a Terminal=true
// entry, and its Path= folder. An error when the file cannot be read or has
// no usable Exec line.
struct DesktopCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> working_directory;
};
Result<DesktopCommand> desktop_entry_command(const std::string& entry_path);

struct LaunchToolOptions {
  WindowPolicy policy;
  // The detached start (default: platform::start_detached).
  std::function<std::expected<std::uint32_t, platform::OsError>(const platform::DetachedStartOptions&)> start;
  // Brings a running window to the front (default: uia::activate_window).
  std::function<void(WindowHandle)> activate;
  // The inventory to begin with; nullopt: a scan when the tool is built.
  std::optional<uia::AppScanner> scanner;
};

class WindowsLaunchTool final : public Tool {
 public:
  explicit WindowsLaunchTool(LaunchToolOptions options);

  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;
  std::string name() const override { return "windows-launch"; }
  std::string description() const override { return "Launch installed applications on Windows"; }
  json::Json parameters() const override;

  // The four well-known names and every inventory name, sorted, without
  // duplicates, at most 1000, joined by ", "; "无法检测到可用应用" when none.
  std::string list_available_apps() const;

 private:
  std::optional<uia::InstalledApp> lookup(std::string_view name) const;
  bool permitted(const uia::InstalledApp& app, std::string& refusal) const;
  std::optional<WindowHandle> probe_running_window(std::string_view lookup_name) const;
  Result<void> launch(std::string_view lookup_name) const;

  LaunchToolOptions options_;
  mutable std::mutex scanner_mutex_;
  mutable uia::AppScanner scanner_;
};

// The tool over a fresh inventory scan; fails ("UIAutomation required") when
// the UI engine cannot be had.
Result<std::shared_ptr<WindowsLaunchTool>> create_windows_launch_tool(
    WindowPolicy policy = WindowPolicy::from_config());

}  // namespace torvik::tools::windows
