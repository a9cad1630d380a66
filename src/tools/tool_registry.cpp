#include "tools/tool_registry.h"

namespace torvik::tools {

ToolRegistry::ToolRegistry(std::filesystem::path working_directory, PageAnalysis page_analysis)
    : working_directory_(std::move(working_directory)), page_analysis_(std::move(page_analysis)) {}

std::shared_ptr<Tool> ToolRegistry::register_tool(std::string name, std::shared_ptr<Tool> tool) {
  if (auto it = index_.find(name); it != index_.end()) {
    auto& slot = entries_[it->second].second;
    std::swap(slot, tool);
    return tool;  // the replaced tool
  }
  index_.emplace(name, entries_.size());
  entries_.emplace_back(std::move(name), std::move(tool));
  return nullptr;
}

std::shared_ptr<Tool> ToolRegistry::get(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return nullptr;
  return entries_[it->second].second;
}

std::vector<std::string> ToolRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out;
}

}  // namespace torvik::tools
