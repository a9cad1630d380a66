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

struct WindowsToolConstructor {
  std::string name;
  std::function<Result<std::shared_ptr<Tool>>()> create;
};

// The registered windows-* tools in registration order. windows-batch and
// windows-shortcut are not among them. `working_dir` is the registry's.
std::vector<WindowsToolConstructor> registered_windows_tools(const std::filesystem::path& working_dir);

// The tool `name` as the sandbox worker builds it: every registered tool
// but windows-state; nullopt for any other name.
std::optional<Result<std::shared_ptr<Tool>>> create_worker_windows_tool(
    std::string_view name, const std::filesystem::path& working_dir);

}  // namespace torvik::tools::windows
