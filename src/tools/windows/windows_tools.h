#pragma once

// The windows-* tools that an application offers and that the sandbox
// worker builds by name, with their constructors.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"
#include "utils/result.h"

namespace torvik::tools::windows {

// What every desktop tool answers inside a sandbox worker: the worker has no
// display and gets none, since X11 keeps no client apart from another (a
// client can read every key and type into any window).
inline constexpr std::string_view kDesktopToolsInSandboxText =
    "桌面工具无法在沙箱策略中使用：沙箱中没有显示器连接（X11 不隔离客户端，连接到显示器的程序可以读取所有按键并向任何窗口输入）";

struct WindowsToolConstructor {
  std::string name;
  std::function<Result<std::shared_ptr<Tool>>()> create;
};

// The registered windows-* tools in registration order. windows-batch and
// windows-shortcut are not among them. `working_dir` is the registry's.
// Those that work only through the display (scrape, clipboard, window
// manager, key, type, drag, scroll, click) answer Unavailable, naming the
// display, when no display can be reached.
std::vector<WindowsToolConstructor> registered_windows_tools(const std::filesystem::path& working_dir);

// The tool `name` as the sandbox worker builds it: for every registered tool
// but windows-state, one that answers every call with Unavailable and
// kDesktopToolsInSandboxText followed by "，<name> 未执行任何操作"; nullopt for any other
// name.
std::optional<Result<std::shared_ptr<Tool>>> create_worker_windows_tool(
    std::string_view name, const std::filesystem::path& working_dir);

}  // namespace torvik::tools::windows
