#include "tools/builtin/builtin_tools.h"

#include "tools/file/find_tool.h"
#include "tools/file/list_files_tool.h"
#include "tools/file/multi_edit_tool.h"
#include "tools/file/read_file_tools.h"
#include "tools/file/write_file_tool.h"
#include "tools/network/web_fetch_tool.h"
#include "tools/network/web_search_tool.h"
#include "tools/system/bash_output_tool.h"
#include "tools/system/shell_tool.h"
#include "utils/log.h"

namespace torvik::tools::builtin {
namespace {

constexpr std::string_view kLogTarget = "torvik::tools::registry";

// Registers `tool` under its own name; a failed constructor's error passes through.
template <class T>
Status add(ToolRegistry& registry, Result<std::shared_ptr<T>> tool) {
  JUVO_ASSIGN_OR_RETURN(std::shared_ptr<Tool> base, std::move(tool));
  std::string name = base->name();
  registry.register_tool(std::move(name), std::move(base));
  return {};
}

template <class T>
Status add(ToolRegistry& registry, std::shared_ptr<T> tool) {
  return add(registry, Result<std::shared_ptr<T>>(std::move(tool)));
}

Status register_core_tools(ToolRegistry& registry) {
  const std::string dir = registry.working_directory().string();
  for (auto step : std::initializer_list<std::function<Status()>>{
           [&] { return add(registry, file::create_read_file_by_lines_tool(dir)); },
           [&] { return add(registry, file::create_read_file_by_bytes_tool(dir)); },
           [&] { return add(registry, file::create_write_file_tool(dir)); },
           [&] { return add(registry, file::create_list_files_tool(dir)); },
           [&] { return add(registry, system::create_shell_tool(registry.working_directory())); },
           [&] { return add(registry, file::create_find_tool(dir)); },
           [&] { return add(registry, file::create_multi_edit_tool(dir)); },
           [&] { return add(registry, system::create_bash_output_tool()); },
           [&] { return add(registry, system::create_kill_bash_tool()); },
           [&] { return add(registry, network::create_web_fetch_tool(registry.page_analysis())); },
           [&] { return add(registry, network::create_web_search_tool()); },
       }) {
    JUVO_TRY(step());
  }
  return {};
}

}  // namespace

std::vector<WindowsToolFactory> default_windows_tool_factories(const std::filesystem::path& working_dir) {
  return windows::registered_windows_tools(working_dir);
}

Status register_builtin_tools(ToolRegistry& registry, bool quiet,
                              const std::vector<WindowsToolFactory>& windows_tools) {
  if (!quiet) log::info(kLogTarget, "注册核心工具（仅main识别的工具）");
  JUVO_TRY(register_core_tools(registry));
  if (!quiet) {
    log::info(kLogTarget, "✅ 已注册文件管理工具: grep_advanced, multi_edit, smart_file_manager");
    log::info(kLogTarget, "✅ 已启用后台Shell工具: bash_output, kill_bash");
    log::info(kLogTarget, "✅ 已启用网络工具: web_fetch, web_search");
  }

  std::size_t windows_count = 0;
  for (const auto& factory : windows_tools) {
    auto tool = factory.create();
    if (!tool) {
      log::error(kLogTarget, "❌ Windows工具注册失败: {} -> {}", factory.name, tool.error().message());
      continue;
    }
    registry.register_tool(factory.name, std::move(*tool));
    ++windows_count;
    if (!quiet) log::info(kLogTarget, "✅ 已按需注册Windows工具: {}", factory.name);
  }
  if (!quiet) {
    log::info(kLogTarget, "🎯 Windows桌面自动化工具注册完成，共按需注册 {} 个工具", windows_count);
    log::info(kLogTarget, "✅ 核心工具注册完成，共注册 {} 个工具", registry.len());
  }
  return {};
}

Status register_builtin_tools(ToolRegistry& registry, bool quiet) {
  return register_builtin_tools(registry, quiet,
                                default_windows_tool_factories(registry.working_directory()));
}

}  // namespace torvik::tools::builtin
