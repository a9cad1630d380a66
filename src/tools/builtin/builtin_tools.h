#pragma once

// Filling a new tool registry with the built-in tools: the eleven core tools
// (files, search, shell, background output, web) and the windows-* tools.
// The application builder calls this once, before it adds the MCP tools.
// web_fetch receives the registry's page analysis.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/tool.h"
#include "tools/tool_registry.h"
#include "tools/windows/windows_tools.h"
#include "utils/result.h"

namespace torvik::tools::builtin {

// One windows-* tool: its registered name and its constructor.
using WindowsToolFactory = windows::WindowsToolConstructor;

// The windows-* tools of this build, in registration order; `working_dir` is
// the registry's working directory.
std::vector<WindowsToolFactory> default_windows_tool_factories(const std::filesystem::path& working_dir);

// Registers the core tools in their fixed order, then each windows-* tool from
// `windows_tools`. A core tool that cannot be built stops the registration
// with its error (tools registered before it stay); a windows-* tool that
// cannot be built is logged at error level and skipped. `quiet` suppresses
// the information lines, never the errors.
Status register_builtin_tools(ToolRegistry& registry, bool quiet,
                              const std::vector<WindowsToolFactory>& windows_tools);

// The same with this build's windows-* tools.
Status register_builtin_tools(ToolRegistry& registry, bool quiet);

}  // namespace torvik::tools::builtin
